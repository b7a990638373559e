/*
 * Keeps the SQLite database of publish jobs and of the published history, and the staging folder
 * beside it. publish_db_open makes the folder and the database files private, switches to WAL,
 * brings the schema up to date through numbered migrations, then sweeps what the last run left
 * behind. The job functions read rows by column name into JobRecord and write them back under
 * db.mutex, which every statement here holds because the connection is opened without SQLite's own
 * mutex. job_write also keeps the published table in step with a finished or deleted job, and
 * bumps history_generation when that table changes.
 */
#include "publish/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/log.h"

namespace kestrovia::publish {
namespace {

constexpr const char* kLogTarget = "kestrovia_lib::publish::commands";
// 604,800,000 ms is seven days: failed jobs not updated for that long are deleted at launch.
constexpr std::int64_t kSweepAge = 604'800'000;

// Migration i runs when user_version is below i + 1 and sets it to i + 1. A new database at
// version 0 runs all three; one at version 1 runs only the second and third. Entries already
// applied are never rerun, so a schema change belongs in a new entry at the end.
constexpr std::array<const char*, 3> kMigrations = {
    R"(CREATE TABLE IF NOT EXISTS jobs (
  id                 TEXT PRIMARY KEY,
  target             TEXT NOT NULL,
  account_id         TEXT NOT NULL,
  file               TEXT NOT NULL,
  bytes_total        INTEGER NOT NULL,
  bytes_done         INTEGER NOT NULL DEFAULT 0,
  needs_query        INTEGER NOT NULL DEFAULT 0,
  mime               TEXT NOT NULL,
  request            TEXT NOT NULL,
  title              TEXT NOT NULL,
  session            TEXT,
  state              TEXT NOT NULL,
  requested_privacy  TEXT NOT NULL,
  privacy_status     TEXT,
  publish_at         TEXT,
  thumb_file         TEXT,
  playlist_id        TEXT,
  thumb_state        TEXT,
  playlist_state     TEXT,
  processing_percent INTEGER,
  video_id           TEXT,
  error_kind         TEXT,
  error_detail       TEXT,
  note               TEXT,
  created_at         INTEGER NOT NULL,
  updated_at         INTEGER NOT NULL,
  poll_until         INTEGER,
  next_poll          INTEGER
) WITHOUT ROWID;)",
    R"(ALTER TABLE jobs ADD COLUMN source TEXT;
ALTER TABLE jobs ADD COLUMN account_name TEXT;
CREATE TABLE IF NOT EXISTS published (
  job_id         TEXT PRIMARY KEY,
  source         TEXT NOT NULL,
  target         TEXT NOT NULL,
  account_id     TEXT NOT NULL,
  account_name   TEXT NOT NULL,
  video_id       TEXT NOT NULL,
  title          TEXT NOT NULL,
  privacy_status TEXT,
  publish_at     TEXT,
  published_at   INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS published_source ON published (source, published_at);)",
    R"(ALTER TABLE published ADD COLUMN media TEXT NOT NULL DEFAULT 'video';)",
};

// Binds NULL for an absent value; the two overloads cover the optional text and integer columns.
core::VoidResult bind_opt(core::sqlite::Statement& stmt, int index, const std::optional<std::string>& value) {
  return value ? stmt.bind_text(index, *value) : stmt.bind_null(index);
}

core::VoidResult bind_opt(core::sqlite::Statement& stmt, int index, const std::optional<std::int64_t>& value) {
  return value ? stmt.bind_int64(index, *value) : stmt.bind_null(index);
}

core::VoidResult migrate(core::sqlite::Connection& conn) {
  auto version_stmt = conn.prepare("PRAGMA user_version");
  if (!version_stmt) return std::unexpected(version_stmt.error());
  auto row = version_stmt->step();
  if (!row) return std::unexpected(row.error());
  // With no row the version counts as 0.
  std::int64_t version = *row ? version_stmt->column_int64(0) : 0;
  for (std::size_t i = 0; i < kMigrations.size(); ++i) {
    auto number = static_cast<std::int64_t>(i + 1);
    if (version >= number) continue;
    auto tx = core::sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // The migration and its user_version bump share one transaction, so a committed migration is
    // not run again on the next open.
    if (auto done = conn.exec(kMigrations[i]); !done) return done;
    if (auto done = conn.exec(fmt::format("PRAGMA user_version = {}", number)); !done) return done;
    if (auto done = tx->commit(); !done) return done;
  }
  return {};
}

// Column index by name for the statement's rows.
class Columns {
 public:
  // Builds the name-to-index map once per statement. The getters are strict about the stored type,
  // so an integer stored as text, or NULL in a non-optional column, is a database error, not a
  // conversion.
  explicit Columns(core::sqlite::Statement& stmt) : stmt_(stmt) {
    for (int i = 0; i < stmt.column_count(); ++i) index_.emplace(std::string(stmt.column_name(i)), i);
  }

  core::Result<std::string> text(std::string_view name) const {
    auto i = find(name);
    if (!i) return std::unexpected(i.error());
    if (stmt_.column_type(*i) != SQLITE_TEXT) return std::unexpected(type_error(name, "a text"));
    return std::string(stmt_.column_text(*i));
  }
  core::Result<std::optional<std::string>> opt_text(std::string_view name) const {
    auto i = find(name);
    if (!i) return std::unexpected(i.error());
    // NULL maps to an empty optional; any other non-text type is an error.
    if (stmt_.column_type(*i) == SQLITE_NULL) return std::optional<std::string>();
    if (stmt_.column_type(*i) != SQLITE_TEXT) return std::unexpected(type_error(name, "a text"));
    return std::optional<std::string>(std::string(stmt_.column_text(*i)));
  }
  core::Result<std::int64_t> integer(std::string_view name) const {
    auto i = find(name);
    if (!i) return std::unexpected(i.error());
    if (stmt_.column_type(*i) != SQLITE_INTEGER) return std::unexpected(type_error(name, "an integer"));
    return stmt_.column_int64(*i);
  }
  core::Result<std::optional<std::int64_t>> opt_integer(std::string_view name) const {
    auto i = find(name);
    if (!i) return std::unexpected(i.error());
    if (stmt_.column_type(*i) == SQLITE_NULL) return std::optional<std::int64_t>();
    if (stmt_.column_type(*i) != SQLITE_INTEGER) return std::unexpected(type_error(name, "an integer"));
    return std::optional<std::int64_t>(stmt_.column_int64(*i));
  }

 private:
  core::Result<int> find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    // An unknown name is reported as a database error that names the column.
    if (it == index_.end()) return std::unexpected(core::AppError::database(fmt::format("no column named {}", name)));
    return it->second;
  }
  static core::AppError type_error(std::string_view name, std::string_view wanted) {
    return core::AppError::database(fmt::format("column {} does not hold {}", name, wanted));
  }

  core::sqlite::Statement& stmt_;
  std::unordered_map<std::string, int> index_;
};

// Moves a successful value into out and passes an error through, so a chain of reads stops at the
// first failure.
template <class T>
core::VoidResult take(core::Result<T> value, T& out) {
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

}  // namespace

// Milliseconds since the Unix epoch from the system clock, clamped to 0 for a clock set before the
// epoch.
std::int64_t system_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : ms.count();
}

// These strings are the stored state values; the SQL in this file and the insert in publish_start
// use the same spellings.
std::string_view job_state_text(JobState state) {
  switch (state) {
    case JobState::Queued: return "queued";
    case JobState::Uploading: return "uploading";
    case JobState::WaitingNetwork: return "waiting_network";
    case JobState::Processing: return "processing";
    case JobState::Done: return "done";
    case JobState::Failed: return "failed";
    case JobState::Cancelled: return "cancelled";
  }
  // Reached only for a value outside the enumerators.
  return "failed";
}

// Inverse of job_state_text. Unknown text reads as Failed, so a corrupt state never counts as
// active.
JobState job_state_from_text(std::string_view text) {
  for (auto s : {JobState::Queued, JobState::Uploading, JobState::WaitingNetwork, JobState::Processing, JobState::Done,
                 JobState::Failed, JobState::Cancelled}) {
    if (job_state_text(s) == text) return s;
  }
  return JobState::Failed;
}

// Active is the uploading states plus processing. Discard refuses any active job, while cancel
// takes only the uploading states.
bool job_state_active(JobState state) {
  return job_state_uploading(state) || state == JobState::Processing;
}

bool job_state_uploading(JobState state) {
  return state == JobState::Queued || state == JobState::Uploading || state == JobState::WaitingNetwork;
}

// Renders the counts for the launch log, e.g. Swept { resumed: 1, discarded: 0, orphans: 2 }.
std::string swept_text(const Swept& swept) {
  return fmt::format("Swept {{ resumed: {}, discarded: {}, orphans: {} }}", swept.resumed, swept.discarded,
                     swept.orphans);
}

namespace {

// Appends the suffix to the file name itself, so publish.sqlite becomes publish.sqlite-wal rather
// than gaining a new path segment.
std::filesystem::path path_with(const std::filesystem::path& file, const char* suffix) {
  auto out = file;
  out += suffix;
  return out;
}

// Mode 0600 for a file of the database; `create` makes the file when it is missing, with that mode from
// the start. A missing file that is not to be made is no failure.
core::VoidResult make_private(const std::filesystem::path& path, bool create) {
  // O_EXCL makes creation and the 0600 mode one step, and O_NOFOLLOW refuses a symlink in the
  // file's place. Only EEXIST falls through to chmod the existing file; other open errors are
  // returned.
  if (create) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    if (errno != EEXIST) return std::unexpected(core::AppError::io_errno(errno));
  }
  // ENOENT is accepted, so a missing -wal or -shm file is no failure.
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) return std::unexpected(core::AppError::io_errno(errno));
  return {};
}

}  // namespace

// A name is 1 to 200 characters of ASCII letters, digits, dot, underscore or hyphen, and must not
// start with a dot. Since a slash is not allowed, it can name only an entry directly inside the
// staging folder, and a name such as .. is refused. abc.mp4.part passes; a/b and .x do not.
core::VoidResult publish_file_name_check(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 200 && name.front() != '.';
  for (char c : name) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  }
  if (!ok) return std::unexpected(core::AppError::invalid(fmt::format("not a publish file name: {}", name)));
  return {};
}

core::Result<std::shared_ptr<PublishDb>> publish_db_open(const std::filesystem::path& data_dir, WallClockMs now_ms) {
  if (data_dir.empty()) return std::unexpected(core::AppError::shell("the application data folder is unknown"));
  auto db = std::make_shared<PublishDb>();
  db->now_ms = std::move(now_ms);
  db->staging = data_dir / "publish";
  std::error_code ec;
  // create_directories also succeeds when the folder already exists, and the chmod that follows
  // narrows an existing folder too.
  std::filesystem::create_directories(db->staging, ec);
  if (ec) return std::unexpected(core::AppError::io(ec));
  // Staged exports are the user's unpublished media: only the user may read them.
  if (::chmod(db->staging.c_str(), 0700) != 0) return std::unexpected(core::AppError::io_errno(errno));

  // The jobs hold titles, descriptions and upload addresses: the database is the user's alone. SQLite gives
  // its -wal and -shm files the mode of the database file, so the file is made (or mended) private first.
  const auto file = data_dir / "publish.sqlite";
  // The file is created or mended before SQLite opens it. The -wal and -shm files are mended both
  // before the open and after WAL mode is switched on, since that switch may create them.
  if (auto made = make_private(file, true); !made) return std::unexpected(made.error());
  for (const char* suffix : {"-wal", "-shm"}) {
    if (auto mended = make_private(path_with(file, suffix), false); !mended) return std::unexpected(mended.error());
  }
  auto conn = core::sqlite::Connection::open(
      file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(conn.error());
  // Extended result codes make SQLite's errors more specific than the primary codes.
  sqlite3_extended_result_codes(conn->handle(), 1);
  if (auto done = conn->exec("PRAGMA journal_mode = WAL"); !done) return std::unexpected(done.error());
  for (const char* suffix : {"-wal", "-shm"}) {
    if (auto mended = make_private(path_with(file, suffix), false); !mended) return std::unexpected(mended.error());
  }
  if (auto done = conn->exec("PRAGMA synchronous = NORMAL"); !done) return std::unexpected(done.error());
  // busy_timeout waits up to 2000 ms for a lock held by another connection before a statement
  // fails.
  if (auto done = conn->busy_timeout(2000); !done) return std::unexpected(done.error());
  if (auto done = migrate(*conn); !done) return std::unexpected(done.error());
  db->connection = std::move(*conn);
  // The sweep runs before the database is handed out, so no caller sees the rows until it is done.
  // A sweep failure is only logged.
  publish_launch_sweep(*db);
  return db;
}

namespace {

// Runs every statement of the launch sweep under one hold of db.mutex, filling the counts, and
// returns the staged file names that must be kept.
core::Result<std::vector<std::string>> sweep_statements(PublishDb& db, Swept& swept) {
  std::lock_guard lock(db.mutex);
  auto& conn = db.connection;
  std::int64_t cutoff = db.now_ms() - kSweepAge;
  // Jobs left in uploading become waiting_network with needs_query set; the number of rows changed
  // is the resumed count.
  if (auto done = conn.exec("UPDATE jobs SET state = 'waiting_network', needs_query = 1 WHERE state = 'uploading'");
      !done) {
    return std::unexpected(done.error());
  }
  swept.resumed = static_cast<std::uint64_t>(conn.changes());
  // Waiting jobs that hold a session also get needs_query, as publish_retry sets for jobs with a
  // session.
  if (auto done = conn.exec("UPDATE jobs SET needs_query = 1 WHERE state = 'waiting_network' AND session IS NOT NULL");
      !done) {
    return std::unexpected(done.error());
  }
  // Failed jobs older than seven days are counted first and then deleted together with every
  // cancelled job; cancelled rows are not counted in discarded.
  auto old = conn.prepare("SELECT id FROM jobs WHERE state = 'failed' AND updated_at < ?1");
  if (!old) return std::unexpected(old.error());
  if (auto b = old->bind_int64(1, cutoff); !b) return std::unexpected(b.error());
  for (;;) {
    auto row = old->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ++swept.discarded;
  }
  auto del = conn.prepare("DELETE FROM jobs WHERE state = 'cancelled' OR (state = 'failed' AND updated_at < ?1)");
  if (!del) return std::unexpected(del.error());
  if (auto b = del->bind_int64(1, cutoff); !b) return std::unexpected(b.error());
  if (auto r = del->step(); !r) return std::unexpected(r.error());
  // The files of every remaining job that is not done are kept. A done job's files are not listed,
  // so the directory pass removes them.
  auto kept_stmt = conn.prepare("SELECT file, thumb_file FROM jobs WHERE state NOT IN ('done')");
  if (!kept_stmt) return std::unexpected(kept_stmt.error());
  std::vector<std::string> kept;
  for (;;) {
    auto row = kept_stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    for (int i = 0; i < 2; ++i) {
      if (!kept_stmt->column_is_null(i)) kept.emplace_back(kept_stmt->column_text(i));
    }
  }
  return kept;
}

}  // namespace

// On a database or folder error the sweep logs and returns what it has counted so far. If the
// statements fail, nothing is removed from the folder.
Swept publish_launch_sweep(PublishDb& db) {
  Swept swept;
  auto kept = sweep_statements(db, swept);
  if (!kept) {
    core::log_error(kLogTarget, "publish: launch sweep failed: {}", kept.error().message);
    return swept;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(db.staging, ec);
  if (ec) {
    core::log_error(kLogTarget, "publish: launch sweep failed: {}", ec.message());
    return swept;
  }
  // Each regular, non-symlink entry not named by a kept job is removed, including .part files of
  // unfinished stages and the files of done jobs.
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (std::find(kept->begin(), kept->end(), name) != kept->end()) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so the extra is_symlink test keeps a link to a regular file
    // from being removed.
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    std::error_code rm_ec;
    std::filesystem::remove(entry.path(), rm_ec);
    ++swept.orphans;
  }
  // Logged only when at least one count is non-zero.
  if (swept.resumed || swept.discarded || swept.orphans) {
    core::log_info(kLogTarget, "publish: launch sweep {}", swept_text(swept));
  }
  return swept;
}

// Reads each column by name, so the table's column order does not matter, and stops at the first
// missing or mistyped column. Negative byte counts become 0, processing_percent is clamped to
// 0..100 (150 reads as 100), and an unknown state reads as failed.
core::Result<JobRecord> job_from_row(core::sqlite::Statement& stmt) {
  Columns c(stmt);
  JobRecord job;
  std::int64_t bytes_total = 0, bytes_done = 0, needs_query = 0;
  std::string state;
  std::optional<std::int64_t> percent;
  core::VoidResult r;
  auto all = [&]() -> core::VoidResult {
    if (auto v = take(c.text("id"), job.id); !v) return v;
    if (auto v = take(c.text("target"), job.target); !v) return v;
    if (auto v = take(c.text("account_id"), job.account_id); !v) return v;
    if (auto v = take(c.text("file"), job.file); !v) return v;
    if (auto v = take(c.integer("bytes_total"), bytes_total); !v) return v;
    if (auto v = take(c.integer("bytes_done"), bytes_done); !v) return v;
    if (auto v = take(c.integer("needs_query"), needs_query); !v) return v;
    if (auto v = take(c.text("mime"), job.mime); !v) return v;
    if (auto v = take(c.text("request"), job.request); !v) return v;
    if (auto v = take(c.text("title"), job.title); !v) return v;
    if (auto v = take(c.opt_text("session"), job.session); !v) return v;
    if (auto v = take(c.text("state"), state); !v) return v;
    if (auto v = take(c.text("requested_privacy"), job.requested_privacy); !v) return v;
    if (auto v = take(c.opt_text("privacy_status"), job.privacy_status); !v) return v;
    if (auto v = take(c.opt_text("publish_at"), job.publish_at); !v) return v;
    if (auto v = take(c.opt_text("thumb_file"), job.thumb_file); !v) return v;
    if (auto v = take(c.opt_text("playlist_id"), job.playlist_id); !v) return v;
    if (auto v = take(c.opt_text("thumb_state"), job.thumb_state); !v) return v;
    if (auto v = take(c.opt_text("playlist_state"), job.playlist_state); !v) return v;
    if (auto v = take(c.opt_integer("processing_percent"), percent); !v) return v;
    if (auto v = take(c.opt_text("video_id"), job.video_id); !v) return v;
    if (auto v = take(c.opt_text("error_kind"), job.error_kind); !v) return v;
    if (auto v = take(c.opt_text("error_detail"), job.error_detail); !v) return v;
    if (auto v = take(c.opt_text("note"), job.note); !v) return v;
    if (auto v = take(c.integer("created_at"), job.created_at); !v) return v;
    if (auto v = take(c.integer("updated_at"), job.updated_at); !v) return v;
    if (auto v = take(c.opt_integer("poll_until"), job.poll_until); !v) return v;
    if (auto v = take(c.opt_integer("next_poll"), job.next_poll); !v) return v;
    if (auto v = take(c.opt_text("source"), job.source); !v) return v;
    return take(c.opt_text("account_name"), job.account_name);
  };
  if (auto v = all(); !v) return std::unexpected(v.error());
  job.bytes_total = bytes_total < 0 ? 0 : static_cast<std::uint64_t>(bytes_total);
  job.bytes_done = bytes_done < 0 ? 0 : static_cast<std::uint64_t>(bytes_done);
  job.needs_query = needs_query != 0;
  job.state = job_state_from_text(state);
  if (percent) job.processing_percent = std::clamp<std::int64_t>(*percent, 0, 100);
  return job;
}

namespace {

// Steps until no row is left; one bad row fails the whole read.
core::Result<std::vector<JobRecord>> read_jobs(core::sqlite::Statement& stmt) {
  std::vector<JobRecord> jobs;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return jobs;
    auto job = job_from_row(stmt);
    if (!job) return std::unexpected(job.error());
    jobs.push_back(std::move(*job));
  }
}

// Holds db.mutex from prepare through the last row; the optional parameter is bound as ?1.
core::Result<std::vector<JobRecord>> query_jobs(PublishDb& db, std::string_view sql,
                                                std::optional<std::int64_t> param = std::nullopt) {
  std::lock_guard lock(db.mutex);
  auto stmt = db.connection.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (param) {
    if (auto b = stmt->bind_int64(1, *param); !b) return std::unexpected(b.error());
  }
  return read_jobs(*stmt);
}

}  // namespace

// A missing id gives an empty optional, not an error; existing_job in the commands turns that into
// one.
core::Result<std::optional<JobRecord>> job_get(PublishDb& db, std::string_view id) {
  std::lock_guard lock(db.mutex);
  auto stmt = db.connection.prepare("SELECT * FROM jobs WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_text(1, id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<JobRecord>();
  auto job = job_from_row(*stmt);
  if (!job) return std::unexpected(job.error());
  return std::optional<JobRecord>(std::move(*job));
}

// Active jobs in creation order, with id breaking ties.
core::Result<std::vector<JobRecord>> jobs_active(PublishDb& db) {
  return query_jobs(db,
                    "SELECT * FROM jobs WHERE state IN ('queued', 'uploading', 'waiting_network', 'processing')\n"
                    "             ORDER BY created_at, id");
}

core::Result<std::vector<JobRecord>> jobs_cancelled(PublishDb& db) {
  return query_jobs(db, "SELECT * FROM jobs WHERE state = 'cancelled'");
}

// Every job that is neither done nor cancelled, plus the ten done jobs updated most recently, all
// ordered by creation time and then id. Older done jobs and cancelled jobs are left out.
core::Result<std::vector<JobRecord>> jobs_for_pages(PublishDb& db) {
  return query_jobs(db,
                    "SELECT * FROM (\n"
                    "               SELECT * FROM jobs WHERE state NOT IN ('done', 'cancelled')\n"
                    "               UNION ALL\n"
                    "               SELECT * FROM (SELECT * FROM jobs WHERE state = 'done' ORDER BY updated_at DESC "
                    "LIMIT ?1)\n"
                    "             ) ORDER BY created_at, id",
                    10);
}

// Deleting an id that has no row is not an error.
core::VoidResult job_delete(PublishDb& db, std::string_view id) {
  std::lock_guard lock(db.mutex);
  auto stmt = db.connection.prepare("DELETE FROM jobs WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_text(1, id); !b) return b;
  if (auto r = stmt->step(); !r) return std::unexpected(r.error());
  return {};
}

// Does nothing for an absent or invalid name, and removal errors are ignored.
void staged_file_remove(PublishDb& db, const std::optional<std::string>& name) {
  if (!name || !publish_file_name_check(*name)) return;
  std::error_code ec;
  std::filesystem::remove(db.staging / *name, ec);
}

// updated_at is stamped before the lock is taken and stored with the row. The job update and any
// history change commit together.
core::VoidResult job_write(PublishDb& db, JobRecord& job) {
  job.updated_at = db.now_ms();
  std::lock_guard lock(db.mutex);
  auto& conn = db.connection;
  auto tx = core::sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  // Writes only the fields that change as a job runs; target, file, mime, request and title stay
  // as publish_start stored them. The WHERE guard keeps a cancelled row cancelled: writing queued,
  // uploading, waiting_network or failed over it changes nothing, while processing, done or
  // cancelled still go through.
  auto update = conn.prepare(
      "UPDATE jobs SET bytes_done = ?2, needs_query = ?3, session = ?4, state = ?5, privacy_status = ?6,\n"
      "               publish_at = ?7, thumb_file = ?8, thumb_state = ?9, playlist_state = ?10, processing_percent = "
      "?11,\n"
      "               video_id = ?12, error_kind = ?13, error_detail = ?14, note = ?15, updated_at = ?16,\n"
      "               poll_until = ?17, next_poll = ?18\n"
      "             WHERE id = ?1 AND (state <> 'cancelled' OR ?5 IN ('processing', 'done', 'cancelled'))");
  if (!update) return std::unexpected(update.error());
  auto& u = *update;
  for (auto b :
       {u.bind_text(1, job.id), u.bind_int64(2, static_cast<std::int64_t>(job.bytes_done)),
        u.bind_int64(3, job.needs_query ? 1 : 0), bind_opt(u, 4, job.session),
        u.bind_text(5, job_state_text(job.state)), bind_opt(u, 6, job.privacy_status), bind_opt(u, 7, job.publish_at),
        bind_opt(u, 8, job.thumb_file), bind_opt(u, 9, job.thumb_state), bind_opt(u, 10, job.playlist_state),
        bind_opt(u, 11, job.processing_percent), bind_opt(u, 12, job.video_id), bind_opt(u, 13, job.error_kind),
        bind_opt(u, 14, job.error_detail), bind_opt(u, 15, job.note), u.bind_int64(16, job.updated_at),
        bind_opt(u, 17, job.poll_until), bind_opt(u, 18, job.next_poll)}) {
    if (!b) return b;
  }
  // A row the guard skips is not an error here; the call still succeeds.
  if (auto r = u.step(); !r) return std::unexpected(r.error());
  bool history_changed = false;
  // Only jobs with a source take part in the published history.
  if (job.source) {
    // A note of deleted removes the history entry; history_changed is set only if a row was
    // actually removed.
    if (job.note && *job.note == "deleted") {
      auto del = conn.prepare("DELETE FROM published WHERE job_id = ?1");
      if (!del) return std::unexpected(del.error());
      if (auto b = del->bind_text(1, job.id); !b) return b;
      if (auto r = del->step(); !r) return std::unexpected(r.error());
      history_changed = conn.changes() > 0;
    } else if (job.state == JobState::Done && job.video_id) {
      // The first write of a done job inserts its entry, with updated_at as published_at. Later
      // writes update privacy_status, publish_at and title only when one of them differs, so
      // changes() counts only real edits.
      auto ins = conn.prepare(
          "INSERT INTO published (job_id, source, target, account_id, account_name, video_id, title,\n"
          "           privacy_status, publish_at, published_at, media)\n"
          "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
          "         ON CONFLICT (job_id) DO UPDATE SET\n"
          "           privacy_status = excluded.privacy_status, publish_at = excluded.publish_at, title = "
          "excluded.title\n"
          "         WHERE privacy_status IS NOT excluded.privacy_status OR publish_at IS NOT excluded.publish_at\n"
          "           OR title IS NOT excluded.title");
      if (!ins) return std::unexpected(ins.error());
      auto& s = *ins;
      // A missing account name is stored as an empty string, since that column is NOT NULL; media
      // is photo or video according to job.is_photo().
      for (auto b : {s.bind_text(1, job.id), s.bind_text(2, *job.source), s.bind_text(3, job.target),
                     s.bind_text(4, job.account_id), s.bind_text(5, job.account_name.value_or("")),
                     s.bind_text(6, *job.video_id), s.bind_text(7, job.title), bind_opt(s, 8, job.privacy_status),
                     bind_opt(s, 9, job.publish_at), s.bind_int64(10, job.updated_at),
                     s.bind_text(11, job.is_photo() ? "photo" : "video")}) {
        if (!b) return b;
      }
      if (auto r = s.step(); !r) return std::unexpected(r.error());
      history_changed = conn.changes() > 0;
    }
  }
  if (auto done = tx->commit(); !done) return done;
  // Bumped only after the commit, so a reader that sees the new generation also sees the committed
  // rows.
  if (history_changed) db.history_generation.fetch_add(1);
  return {};
}

// Cancels in one conditional UPDATE, so a job that has moved past waiting_network is left as it is
// and false is returned. job.updated_at is stamped either way, but job.state changes only when a
// row did.
core::Result<bool> job_cancel_if_uploading(PublishDb& db, JobRecord& job) {
  job.updated_at = db.now_ms();
  std::lock_guard lock(db.mutex);
  auto stmt = db.connection.prepare(
      "UPDATE jobs SET state = 'cancelled', updated_at = ?2 "
      "WHERE id = ?1 AND state IN ('queued', 'uploading', 'waiting_network')");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_text(1, job.id); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind_int64(2, job.updated_at); !b) return std::unexpected(b.error());
  if (auto r = stmt->step(); !r) return std::unexpected(r.error());
  bool cancelled = db.connection.changes() > 0;
  if (cancelled) job.state = JobState::Cancelled;
  return cancelled;
}

}  // namespace kestrovia::publish
