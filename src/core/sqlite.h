#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_error.h"

struct sqlite3;
struct sqlite3_stmt;

// A thin owner of SQLite connections and statements. Every failure is an AppError of kind Database
// carrying SQLite's own message. SQL texts are always the caller's fixed texts: values travel only as
// bound parameters.
namespace kestrovia::core::sqlite {

class Statement;

class Connection {
 public:
  // Opens `path` with the given SQLITE_OPEN_* flags. A failed open leaves nothing open.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  VoidResult busy_timeout(int milliseconds);
  // Runs every statement of `sql` in turn; rows they answer are dropped.
  VoidResult exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // SQLite's message for the connection's last failure.
  std::string error_text() const;

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  AppError error() const { return AppError::database(error_text()); }

  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, as in the SQL's ?1, ?2... The text is copied, so it need not outlive the call.
  VoidResult bind_text(int index, std::string_view text);
  VoidResult bind_int64(int index, std::int64_t value);
  VoidResult bind_null(int index);

  // One step: true when a row is ready, false when the statement has run to its end.
  Result<bool> step();
  // Ready to run again, with its parameters cleared.
  void reset();

  // The current row's columns, counted from 0. A text view lives until the next step or reset.
  int column_count() const;
  bool column_is_null(int index) const;
  std::string_view column_text(int index) const;
  std::int64_t column_int64(int index) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL of the current row's value.
  int column_type(int index) const;
  std::string_view column_name(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  VoidResult check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// "BEGIN DEFERRED" now; "ROLLBACK" when it ends without a successful commit, so a failure part-way leaves
// nothing of it behind.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);

  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // "COMMIT"; a failed commit is rolled back.
  VoidResult commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  void rollback();

  Connection* connection_ = nullptr;  // null once committed or rolled back
};

}  // namespace kestrovia::core::sqlite
