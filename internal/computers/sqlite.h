// A small RAII layer over the SQLite C interface: one connection, prepared
// statements that are always finalised, texts checked on the way in and out,
// and errors worded the way the computers store reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quarn::computers::sqlite {

// The longest text value a column read accepts unless the caller says otherwise.
inline constexpr std::size_t kMaxText = 65536;

inline const base::Error ErrClosed{"computer database is closed"};
inline const base::Error ErrInvalidText{"invalid stored text"};
inline const base::Error ErrTextBounds{"stored text exceeds bounds"};
inline const base::Error ErrInvalidUTF8{"invalid stored UTF-8"};
// Whether a read failed on the stored text itself (too long, not UTF-8):
// the file holds a damaged value, rather than failing just then.
inline bool DamagedText(const base::Error& err) {
  return err.Is(ErrTextBounds) || err.Is(ErrInvalidUTF8);
}

// A prepared statement, finalised when destroyed.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

enum class Step { kRow, kDone };

// One connection. It is not locked here: the owner runs one statement at a
// time, so the library's error message belongs to the call that failed.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens or creates the file read-write in the serialised threading mode.
  static base::Result<Connection> Open(const std::filesystem::path& path);

  bool IsOpen() const { return db_ != nullptr; }
  base::Status SetBusyTimeout(int milliseconds);
  // Closes the connection; on failure it stays open. Closing a closed one succeeds.
  base::Status Close();

  // "SQLite <word>: <library message>", or ErrClosed without a connection.
  base::Error Failure(std::string_view word) const;

  // Prepares one statement ("prepare" on failure).
  base::Result<Statement> Prepare(const std::string& sql) const;
  // Prepares one statement and binds the arguments to ?1, ?2, ... in order:
  // 32-bit integers with BindInt, texts with BindText. The first failure is
  // returned.
  template <class... Args>
  base::Result<Statement> Prepare(const std::string& sql, const Args&... args) const;
  // Prepares, binds as above and steps once: the statement must complete
  // without a row, anything else is Failure(word).
  template <class... Args>
  base::Status Run(std::string_view word, const std::string& sql, const Args&... args) const;
  // Prepares, steps once to completion and finalises ("execute" on failure).
  base::Status Execute(const std::string& sql) const;

  // Binds a text that is valid UTF-8 without NUL (else ErrInvalidText); the
  // library copies it. "bind" on a library failure.
  base::Status BindText(const Statement& stmt, int index, std::string_view text) const;
  // "bind integer" on a library failure.
  base::Status BindInt(const Statement& stmt, int index, std::int32_t value) const;
  // A row or the end; anything else is Failure(word).
  base::Result<Step> StepRow(const Statement& stmt, std::string_view word) const;

  // A text column of at most `bound` bytes (ErrTextBounds) that is valid UTF-8
  // (ErrInvalidUTF8); NULL reads as the empty text.
  static base::Result<std::string> Column(const Statement& stmt, int index,
                                          std::size_t bound = kMaxText);
  static std::int32_t ColumnInt(const Statement& stmt, int index);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  template <class T>
  base::Status bindArg(const Statement& stmt, int index, const T& value) const;

  sqlite3* db_ = nullptr;
};

template <class T>
base::Status Connection::bindArg(const Statement& stmt, int index, const T& value) const {
  if constexpr (std::is_same_v<T, std::int32_t>) {
    return BindInt(stmt, index, value);
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>,
                  "statement arguments are 32-bit integers or texts");
    return BindText(stmt, index, value);
  }
}

template <class... Args>
base::Result<Statement> Connection::Prepare(const std::string& sql, const Args&... args) const {
  QUARN_ASSIGN_OR_RETURN(Statement stmt, Prepare(sql));
  base::Status st = base::Ok();
  int index = 0;
  // Stops at the first failure.
  (void)((st = bindArg(stmt, ++index, args)) && ...);
  if (!st) return base::Fail(st.error());
  return stmt;
}

template <class... Args>
base::Status Connection::Run(std::string_view word, const std::string& sql,
                             const Args&... args) const {
  QUARN_ASSIGN_OR_RETURN(Statement stmt, Prepare(sql, args...));
  QUARN_ASSIGN_OR_RETURN(Step step, StepRow(stmt, word));
  if (step != Step::kDone) return base::Fail(Failure(word));
  return base::Ok();
}

}  // namespace quarn::computers::sqlite
