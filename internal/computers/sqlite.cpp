/*
 * Wraps a SQLite connection and its statements so that handles are released on every path and
 * failures come back as results. A statement is prepared, bound, stepped and then read column by
 * column, and the text checks sit at both ends, in BindText and Column. Error texts come from the
 * connection's last message, so Failure has to run before another call on the same connection
 * replaces it.
 */
#include "internal/computers/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"

// Binds a text that the library copies at once, so the caller's buffer may
// change or go away right after the call.
extern "C" int zq_bind_text(sqlite3_stmt* stmt, int index, const char* text, int length) {
  return sqlite3_bind_text(stmt, index, text, length, SQLITE_TRANSIENT);
}

namespace quarn::computers::sqlite {

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far is finalised before the new one is taken over; otherwise it would
    // leak. The source is left null, so its destructor does nothing.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

base::Result<Connection> Connection::Open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Connection conn(db);  // closes whatever the library returned on failure
  // The message is read while conn still owns the handle, since its destructor closes it on
  // return.
  if (rc != SQLITE_OK) return base::Fail(conn.Failure("open"));
  return conn;
}

base::Status Connection::SetBusyTimeout(int milliseconds) {
  if (db_ == nullptr || sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) {
    return base::Fail("SQLite busy timeout failed");
  }
  return base::Ok();
}

base::Status Connection::Close() {
  if (db_ == nullptr) return base::Ok();
  if (sqlite3_close_v2(db_) != SQLITE_OK) return base::Fail(Failure("close"));
  // Cleared only after a successful close, so the destructor does not close the handle again.
  db_ = nullptr;
  return base::Ok();
}

base::Error Connection::Failure(std::string_view word) const {
  if (db_ == nullptr) return ErrClosed;
  return base::Errorf("SQLite {}: {}", word, sqlite3_errmsg(db_));
}

base::Result<Statement> Connection::Prepare(const std::string& sql) const {
  if (db_ == nullptr) return base::Fail(ErrClosed);
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr);
  Statement stmt(raw);  // finalised on the error path too
  // SQL without a statement, such as an empty text or a comment, gives SQLITE_OK with a null
  // handle and is refused too.
  if (rc != SQLITE_OK || raw == nullptr) return base::Fail(Failure("prepare"));
  return stmt;
}

base::Status Connection::Execute(const std::string& sql) const {
  QUARN_ASSIGN_OR_RETURN(Statement stmt, Prepare(sql));
  // A statement that returns a row fails here as well, so queries go through Prepare and StepRow.
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return base::Fail(Failure("execute"));
  return base::Ok();
}

base::Status Connection::BindText(const Statement& stmt, int index, std::string_view text) const {
  if (text.find('\0') != std::string_view::npos || !base::text::ValidUTF8(text)) {
    return base::Fail(ErrInvalidText);
  }
  // The library takes the length as an int, so a larger size would change value in the cast below.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return base::Fail(ErrInvalidText);
  // An empty view may have no data pointer, which the library would bind as NULL.
  const char* data = text.empty() ? "" : text.data();
  if (zq_bind_text(stmt.get(), index, data, static_cast<int>(text.size())) != SQLITE_OK) {
    return base::Fail(Failure("bind"));
  }
  return base::Ok();
}

base::Status Connection::BindInt(const Statement& stmt, int index, std::int32_t value) const {
  if (sqlite3_bind_int(stmt.get(), index, value) != SQLITE_OK) {
    return base::Fail(Failure("bind integer"));
  }
  return base::Ok();
}

base::Result<Step> Connection::StepRow(const Statement& stmt, std::string_view word) const {
  switch (sqlite3_step(stmt.get())) {
    case SQLITE_ROW:
      return Step::kRow;
    case SQLITE_DONE:
      return Step::kDone;
    default:
      return base::Fail(Failure(word));
  }
}

base::Result<std::string> Connection::Column(const Statement& stmt, int index, std::size_t bound) {
  // The size is checked before the text is copied, so an oversized value costs no allocation here.
  // NULL has zero bytes, passes the bound and is caught by the null check below.
  int bytes = sqlite3_column_bytes(stmt.get(), index);
  if (bytes < 0 || static_cast<std::size_t>(bytes) > bound) return base::Fail(ErrTextBounds);
  const unsigned char* text = sqlite3_column_text(stmt.get(), index);
  if (text == nullptr) return std::string();
  std::string out(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
  if (!base::text::ValidUTF8(out)) return base::Fail(ErrInvalidUTF8);
  return out;
}

// Makes no type check: SQLite converts what it finds, and NULL reads as 0.
std::int32_t Connection::ColumnInt(const Statement& stmt, int index) {
  return sqlite3_column_int(stmt.get(), index);
}

}  // namespace quarn::computers::sqlite
