/*
 * Wraps SQLite's C handles in move-only owners. Connection opens and closes a sqlite3 handle and
 * prepares Statements that borrow that handle to read error messages; Transaction brackets work on
 * a Connection with BEGIN DEFERRED and then either COMMIT or ROLLBACK. Every failure becomes an
 * AppError::database built from the connection's message, or from the result code's generic text
 * when there is no handle. A Statement holds its connection's raw handle and a Transaction holds
 * the Connection's address, so each must end before the Connection it came from.
 */
#include "core/sqlite.h"

#include <limits>
#include <utility>

#include <sqlite3.h>

namespace kestrovia::core::sqlite {

namespace {

// For SQL whose length cannot fit the int that sqlite3_prepare_v2 takes; no connection is
// involved, so the code's generic text is used.
AppError text_too_long() {
  return AppError::database(sqlite3_errstr(SQLITE_TOOBIG));
}

}  // namespace

// ---- Connection ---------------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a connection even when the open fails, to carry the message; it is closed here.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Closing a null handle is harmless, so the case where SQLite handed back nothing needs no
    // test.
    sqlite3_close_v2(db);
    return fail(AppError::database(std::move(message)));
  }
  // From here the returned Connection owns the handle, and its destructor closes it.
  return Connection(db);
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

// The moved-from connection is left null, so its destructor closes nothing and is_open() answers
// false.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Self-move is skipped above, so a connection never closes the handle it is about to keep.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

VoidResult Connection::busy_timeout(int milliseconds) {
  // A positive value makes SQLite retry a locked database for up to that many milliseconds before
  // answering SQLITE_BUSY; zero or less turns the wait off.
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(error());
  return {};
}

VoidResult Connection::exec(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec reads up to the terminating zero
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // SQLite allocates the message, and sqlite3_free accepts null; without a message, the code's
  // generic text is used.
  std::string why = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(AppError::database(std::move(why)));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // A text of 3 GB would wrap to a negative int in the cast below, so it is refused first.
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return fail(text_too_long());
  sqlite3_stmt* stmt = nullptr;
  // Passing the byte count lets a view that is not zero-terminated be compiled; only the first
  // statement is compiled, and any text after it is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // Finalizing a null statement is a no-op.
    sqlite3_finalize(stmt);
    return fail(error());
  }
  // SQL with only spaces or comments prepares with SQLITE_OK but gives no statement; refusing it
  // means a returned Statement always holds a handle.
  if (!stmt) return fail(AppError::database("the statement is empty"));
  return Statement(db_, stmt);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::string Connection::error_text() const {
  // A default or moved-from connection has no handle, so the generic SQLITE_MISUSE text is
  // answered.
  return db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(SQLITE_MISUSE);
}

// ---- Statement ----------------------------------------------------------------------------------

Statement::~Statement() {
  // A default or moved-from Statement holds null, which finalize ignores.
  sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

VoidResult Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(AppError::database(sqlite3_errmsg(db_)));
}

VoidResult Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning; the 64-bit length avoids the
  // int limit.
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

VoidResult Statement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

VoidResult Statement::bind_null(int index) {
  return check(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY or a constraint failure, is reported with the connection's
  // latest message.
  return fail(AppError::database(sqlite3_errmsg(db_)));
}

void Statement::reset() {
  // Its answer repeats the last step's failure, which that step has already reported.
  sqlite3_reset(stmt_);
  // Every parameter goes back to NULL, so a reused statement never carries a value bound for an
  // earlier run.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::string_view Statement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // A NULL value gives a null pointer and an empty view here, the same as an empty text;
  // column_is_null tells them apart.
  if (!text) return {};
  // The length is read after the text so that it counts the UTF-8 form just fetched.
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::int64_t Statement::column_int64(int index) const {
  // A NULL value reads as 0.
  return sqlite3_column_int64(stmt_, index);
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? std::string_view(name) : std::string_view();
}

// ---- Transaction --------------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection) {
  // DEFERRED takes no lock until the first read or write, so beginning does not wait on other
  // connections.
  if (auto begun = connection.exec("BEGIN DEFERRED"); !begun) return fail(begun.error());
  // Only the Connection's address is kept, so the Connection must stay in place and outlive the
  // transaction.
  return Transaction(connection);
}

Transaction::~Transaction() {
  // After a commit or a move, connection_ is null, so this does nothing.
  rollback();
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

VoidResult Transaction::commit() {
  if (!connection_) return fail(AppError::database("the transaction has already ended"));
  auto committed = connection_->exec("COMMIT");
  if (!committed) {
    // A COMMIT that fails with SQLITE_BUSY leaves the transaction open; rolling back here ends it,
    // so the connection is not left inside it.
    rollback();
    return committed;
  }
  // Null marks the transaction as ended, so the destructor's rollback does nothing.
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  // A failed rollback leaves nothing more to do: SQLite has then ended the transaction by itself.
  if (auto* connection = std::exchange(connection_, nullptr)) (void)connection->exec("ROLLBACK");
}

}  // namespace kestrovia::core::sqlite
