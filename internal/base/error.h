// Error values: plain messages, sentinels compared by identity, typed details
// that callers act on, wrapping with context and joining.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quarn::base {

class Error {
 public:
  // A new error whose text is `message`. Each call makes a distinct identity,
  // so an Error kept in a constant serves as a sentinel for Is.
  explicit Error(std::string message);

  // The full text, with the texts of wrapped errors as they were built in.
  const std::string& Message() const { return node_->Message; }

  // An error that carries a typed detail which As<T> finds again. The text is
  // `message`; `causes` stay reachable for Is and As.
  template <class T>
  static Error WithDetail(T detail, std::string message, std::vector<Error> causes = {}) {
    Error e(std::move(message), std::move(causes));
    e.node_->Detail = std::make_shared<const T>(std::move(detail));
    e.node_->Type = &typeid(T);
    return e;
  }

  // An error made from a detail type that knows its own text (T::Message()).
  template <class T>
  static Error Typed(T detail) {
    std::string text = detail.Message();
    return WithDetail(std::move(detail), std::move(text));
  }

  // The first detail of type T in this error or anything it wraps or joins,
  // depth first in the order the errors were wrapped; nullptr when none.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(find(typeid(T)));
  }

  // True when `target` is this error or is wrapped or joined anywhere inside it.
  bool Is(const Error& target) const;

  const std::vector<Error>& Causes() const { return node_->Causes; }

 private:
  struct Node {
    std::string Message;
    std::vector<Error> Causes;
    std::shared_ptr<const void> Detail;
    const std::type_info* Type = nullptr;
  };

  Error(std::string message, std::vector<Error> causes);
  const void* find(const std::type_info& type) const;

  std::shared_ptr<Node> node_;

  friend Error Wrap(const Error&, std::string_view);
  friend Error WrapAs(std::string, const Error&);
  friend Error Join(std::vector<Error>);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

// Formats like fmt::format and makes a new error of the result.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// "context: cause", keeping the cause reachable.
Error Wrap(const Error& cause, std::string_view context);
// An error with the whole text `message` that keeps `cause` reachable; for
// texts where the cause does not stand at the end.
Error WrapAs(std::string message, const Error& cause);
// All errors as one, their texts joined by line feeds. One error is returned
// as it is.
Error Join(std::vector<Error> errors);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <class T>
const T* As(const Error& err) {
  return err.As<T>();
}

// Errors from the operating system carry their errno.
struct SysErrno {
  int Code = 0;
};
// "op path: reason" in lower case as the system prints it, or "op: reason"
// when the path is empty.
Error ErrnoError(std::string_view op, std::string_view path, int code);
// True when the error carries ENOENT.
bool IsNotExist(const Error& err);
// True when the error carries EEXIST.
bool IsExist(const Error& err);

// Sentinels shared by streams, channels and readers.
inline const Error ErrEOF{"EOF"};
inline const Error ErrUnexpectedEOF{"unexpected EOF"};
inline const Error ErrShortWrite{"short write"};
inline const Error ErrClosed{"use of closed network connection"};
inline const Error ErrTimeout{"i/o timeout"};
inline const Error ErrCanceled{"context canceled"};
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};
inline const Error ErrChanClosed{"channel closed"};

}  // namespace quarn::base

template <>
struct fmt::formatter<quarn::base::Error> : fmt::formatter<std::string_view> {
  auto format(const quarn::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

#define QUARN_CONCAT_INNER(a, b) a##b
#define QUARN_CONCAT(a, b) QUARN_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the calling function.
#define QUARN_RETURN_IF_ERROR(expr)                               \
  do {                                                            \
    auto quarn_status_ = (expr);                                  \
    if (!quarn_status_) {                                         \
      return ::std::unexpected(std::move(quarn_status_).error()); \
    }                                                             \
  } while (0)

// `QUARN_ASSIGN_OR_RETURN(auto x, f())`: x gets the value, or the function returns the error.
// Several statements: never the body of an unbraced if, else or loop.
#define QUARN_ASSIGN_OR_RETURN(lhs, expr) \
  QUARN_ASSIGN_OR_RETURN_IMPL(QUARN_CONCAT(quarn_result_, __LINE__), lhs, expr)
#define QUARN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)           \
  auto tmp = (expr);                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
