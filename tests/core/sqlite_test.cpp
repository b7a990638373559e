/*
 * Tests the sqlite wrapper: Connection opens a file and runs or prepares SQL, statements bind,
 * step and read columns, and Transaction rolls back unless committed. Every failure becomes an
 * AppError of kind Database carrying SQLite's own message. Each test gets a fresh database in a
 * temporary folder with one table t (id TEXT PRIMARY KEY, v TEXT, n INTEGER).
 */
#include "core/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/test_app.h"

namespace kestrovia::core::sqlite {
namespace {

// Open for reading and writing, creating the file if it does not exist.
constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

class SqliteTest : public ::testing::Test {
 protected:
  SqliteTest() {
    auto opened = Connection::open(tmp_.path() / "t.sqlite", kFlags);
    EXPECT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    EXPECT_TRUE(db_.exec("CREATE TABLE t (id TEXT PRIMARY KEY, v TEXT, n INTEGER);"));
  }

  // Counts the rows of t, so the tests can see whether a transaction left anything behind.
  std::int64_t count() {
    auto stmt = db_.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_int64(0);
  }

  testing::TempDir tmp_;
  Connection db_;
};

TEST_F(SqliteTest, BindsStepsAndReadsColumns) {
  auto insert = db_.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(insert);
  // Texts are copied at binding time and may hold any byte, zero included.
  std::string text("a\0b", 3);
  ASSERT_TRUE(insert->bind_text(1, std::string("x")));
  ASSERT_TRUE(insert->bind_text(2, text));
  // Changing the string after binding must not change what is stored, which the select below
  // confirms.
  text = "changed";
  ASSERT_TRUE(insert->bind_int64(3, -5));
  // An INSERT yields no row, so step() returns false rather than an error.
  EXPECT_EQ(insert->step(), false);
  EXPECT_EQ(db_.changes(), 1);

  // reset() makes the statement ready to run again; the new bindings replace the old ones.
  insert->reset();
  ASSERT_TRUE(insert->bind_text(1, "y"));
  ASSERT_TRUE(insert->bind_null(2));
  ASSERT_TRUE(insert->bind_int64(3, INT64_MAX));
  EXPECT_EQ(insert->step(), false);

  auto select = db_.prepare("SELECT id, v, n FROM t ORDER BY id");
  ASSERT_TRUE(select);
  EXPECT_EQ(select->column_count(), 3);
  ASSERT_EQ(select->step(), true);
  // The expected view is built with length 3, so the embedded zero is compared too.
  EXPECT_EQ(select->column_text(1), std::string_view("a\0b", 3));
  EXPECT_FALSE(select->column_is_null(1));
  EXPECT_EQ(select->column_int64(2), -5);
  ASSERT_EQ(select->step(), true);
  EXPECT_EQ(select->column_text(0), "y");
  EXPECT_TRUE(select->column_is_null(1));
  EXPECT_EQ(select->column_int64(2), INT64_MAX);
  EXPECT_EQ(select->step(), false);
}

TEST_F(SqliteTest, FailuresAreDatabaseErrorsWithSqlitesMessage) {
  auto bad = db_.prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), AppError::database("no such column: nope"));

  // The second INSERT repeats the primary key 'x', so exec fails partway through.
  auto exec = db_.exec("INSERT INTO t VALUES ('x', NULL, 1); INSERT INTO t VALUES ('x', NULL, 2);");
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error(), AppError::database("UNIQUE constraint failed: t.id"));

  auto insert = db_.prepare("INSERT INTO t VALUES (?1, NULL, 3)");
  ASSERT_TRUE(insert && insert->bind_text(1, "x"));
  auto step = insert->step();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().kind, ErrorKind::Database);
  EXPECT_EQ(step.error().message, "UNIQUE constraint failed: t.id");
  // The statement has one parameter, so index 9 is out of range and the bind fails.
  EXPECT_FALSE(insert->bind_text(9, "out of range"));

  // SQLITE_OPEN_CREATE creates the file but not the missing folders, so the open fails.
  auto missing = Connection::open(tmp_.path() / "no" / "such" / "t.sqlite", kFlags);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Database);
}

TEST_F(SqliteTest, ATransactionEndedWithoutCommitLeavesNothing) {
  {
    // The transaction ends at the close of this scope without commit, which undoes the insert.
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_.exec("INSERT INTO t VALUES ('gone', NULL, 1)"));
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_.exec("INSERT INTO t VALUES ('kept', NULL, 1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
  // The connection is free for the next transaction either way.
  auto tx = Transaction::begin(db_);
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tx->commit());
}

}  // namespace
}  // namespace kestrovia::core::sqlite
