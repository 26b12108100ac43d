/*
 * Builds trees of errors and searches them. An Error is a handle to a shared node, so copies keep
 * one identity; Wrap, WrapAs and Join make a new node with the given errors as causes, its text
 * fixed at that moment. Is and find walk those causes depth first, which lets IsNotExist and
 * IsExist see the errno that ErrnoError stored, however deeply it is wrapped.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace quarn::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->Message = std::move(message);
}

Error::Error(std::string message, std::vector<Error> causes) : node_(std::make_shared<Node>()) {
  node_->Message = std::move(message);
  node_->Causes = std::move(causes);
}

bool Error::Is(const Error& target) const {
  // Compares nodes, not texts: two errors built separately from the same message do not match.
  if (node_ == target.node_) return true;
  for (const Error& c : node_->Causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

const void* Error::find(const std::type_info& type) const {
  // As<T> casts the returned pointer blindly, so the type must match exactly; a detail is not
  // found under its base class.
  if (node_->Type != nullptr && *node_->Type == type) return node_->Detail.get();
  for (const Error& c : node_->Causes) {
    if (const void* p = c.find(type)) return p;
  }
  return nullptr;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return Error(std::move(text), {cause});
}

Error WrapAs(std::string message, const Error& cause) { return Error(std::move(message), {cause}); }

Error Join(std::vector<Error> errors) {
  // Handing back the single error itself keeps its identity. An empty list still yields an error,
  // with an empty text.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(errors[i].Message());
  }
  return Error(std::move(text), std::move(errors));
}

namespace {

std::string reasonOf(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  // "No such file" becomes "no such file", but a text starting with two capitals keeps them, so an
  // abbreviation stays intact.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

Error ErrnoError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(reasonOf(code));
  return Error::WithDetail(SysErrno{code}, std::move(text));
}

bool IsNotExist(const Error& err) {
  // Only the first SysErrno found decides, even if a later cause carries another code.
  const SysErrno* e = err.As<SysErrno>();
  return e != nullptr && e->Code == ENOENT;
}

bool IsExist(const Error& err) {
  const SysErrno* e = err.As<SysErrno>();
  return e != nullptr && e->Code == EEXIST;
}

}  // namespace quarn::base
