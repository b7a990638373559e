/*
 * Tests the publish database layer and the helpers around it, each test building its own DbFixture
 * over a temporary folder. The areas covered are schema migration, file permissions, the launch
 * sweep of jobs and staged files, lenient row reading, and the history row that job_write keeps in
 * step with each job. The rest covers the page list, RFC 3339 parsing, local-time formatting, and
 * credentials and grants read from the stored secrets. The fixture's clock, reached through
 * `*f.now`, is in milliseconds, as the week arithmetic in the sweep test shows.
 */
#include <sys/stat.h>

#include <set>

#include "fixture.h"
#include "publish/time_text.h"

namespace kestrovia::publish::testing {
namespace {

// A fresh file is created at version 3 with all three tables; a file rolled back to version 2 must
// be migrated by adding only the media column, with the old row kept and given 'video'.
TEST(PublishDb, NewFileIsMigratedToVersionThreeAndAVersionTwoFileGetsOnlyTheMediaColumn) {
  DbFixture f;
  EXPECT_EQ(f.count("PRAGMA user_version"), 3);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('jobs', 'published', 'published_source')"), 3);
  // Back to version 2: an old history row without the media column.
  f.exec(
      "DROP TABLE published; CREATE TABLE published (job_id TEXT PRIMARY KEY, source TEXT NOT NULL, target TEXT "
      "NOT NULL, account_id TEXT NOT NULL, account_name TEXT NOT NULL, video_id TEXT NOT NULL, title TEXT NOT NULL, "
      "privacy_status TEXT, publish_at TEXT, published_at INTEGER NOT NULL) WITHOUT ROWID; "
      "INSERT INTO published VALUES ('j', 'rec', 'youtube', 'youtube:a', '', 'v', 't', NULL, NULL, 5); "
      "PRAGMA user_version = 2;");
  // Reopening is what runs the migration, so the version-2 row has to exist before this call.
  f.reopen();
  EXPECT_EQ(f.count("PRAGMA user_version"), 3);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM published WHERE media = 'video'"), 1);
}

TEST(PublishDb, StagingFolderAndDatabaseArePrivate) {
  DbFixture f;
  auto mode = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Only the permission bits are compared; the file-type bits in st_mode would make 0700 and
    // 0600 never match.
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(f.staging()), 0700u);
  const auto file = f.dir.path() / "publish.sqlite";
  // The -wal and -shm side files must exist as well, since the stat inside `mode` is expected to
  // succeed for each of them.
  const std::vector<std::filesystem::path> files = {file, file.string() + "-wal", file.string() + "-shm"};
  for (const auto& path : files) EXPECT_EQ(mode(path), 0600u) << path;
  // Files an earlier version left readable by everyone are mended at the next opening.
  for (const auto& path : files) ASSERT_EQ(::chmod(path.c_str(), 0644), 0) << path;
  // Reopening has to narrow every one of the three files back to 0600, not only the main database.
  f.reopen();
  for (const auto& path : files) EXPECT_EQ(mode(path), 0600u) << path;
}

TEST(PublishDb, LaunchSweepResumesUploadsAndRemovesWhatNoJobNeeds) {
  DbFixture f;
  // One week in milliseconds: 7 × 24 × 3600 × 1000.
  const std::int64_t week = 604'800'000;
  f.insert("up", "uploading");
  f.insert("waitsess", "waiting_network");
  f.insert("waitbare", "waiting_network");
  f.exec("UPDATE jobs SET session = 's' WHERE id = 'waitsess'");
  f.insert("oldfail", "failed");
  f.insert("keepfail", "failed");
  f.insert("cancel", "cancelled");
  f.insert("done", "done");
  // One millisecond older than a week, so this failed job is old enough to be discarded.
  f.exec("UPDATE jobs SET updated_at = " + std::to_string(*f.now - week - 1) + " WHERE id = 'oldfail'");
  // Exactly one week old; the job is kept, which shows that the cut-off is strictly older than a
  // week.
  f.exec("UPDATE jobs SET updated_at = " + std::to_string(*f.now - week) + " WHERE id = 'keepfail'");
  for (auto name :
       {"up.mp4", "waitsess.mp4", "oldfail.mp4", "keepfail.mp4", "cancel.mp4", "done.mp4", "x.mp4.part", "stray.txt"}) {
    f.stage(name);
  }
  std::filesystem::create_directory(f.staging() / "sub");
  std::filesystem::create_symlink("/nonexistent", f.staging() / "link");
  // Of the eight staged names, five have no job that needs them: oldfail.mp4 and cancel.mp4 lose
  // their jobs, done.mp4 belongs to a finished job, and x.mp4.part and stray.txt match no job. The
  // directory and the symlink are left alone and are not counted.
  Swept swept = publish_launch_sweep(*f.db);
  // The one resumed job is the uploading one. Both oldfail and cancel leave the table, yet only
  // one of them is counted as discarded.
  EXPECT_EQ(swept_text(swept), "Swept { resumed: 1, discarded: 1, orphans: 5 }");
  auto up = f.job("up");
  EXPECT_EQ(up.state, JobState::WaitingNetwork);
  // An interrupted upload is moved to waiting_network and must ask where its session stands before
  // it sends more.
  EXPECT_TRUE(up.needs_query);
  EXPECT_TRUE(f.job("waitsess").needs_query);
  // A waiting job without a session has nothing to query, so its flag stays false.
  EXPECT_FALSE(f.job("waitbare").needs_query);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM jobs WHERE id IN ('oldfail', 'cancel')"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM jobs WHERE id = 'keepfail'"), 1);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(f.staging())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"up.mp4", "waitsess.mp4", "keepfail.mp4", "sub", "link"}));
  // A second sweep finds nothing left to do, so running the sweep twice changes nothing.
  EXPECT_EQ(swept_text(publish_launch_sweep(*f.db)), "Swept { resumed: 0, discarded: 0, orphans: 0 }");
}

// Out-of-range values are corrected when read: an unknown state becomes Failed, a percent is
// clamped to 0..100 (250 reads as 100, -5 as 0), and a negative byte count reads as 0. A
// non-numeric timestamp, however, makes the whole read fail with a Database error.
TEST(PublishDb, RowsReadLeniently) {
  DbFixture f;
  f.insert("a");
  f.exec("UPDATE jobs SET state = 'paused', processing_percent = 250, bytes_done = -4 WHERE id = 'a'");
  auto a = f.job("a");
  EXPECT_EQ(a.state, JobState::Failed);
  EXPECT_EQ(a.processing_percent, 100);
  EXPECT_EQ(a.bytes_done, 0u);
  f.exec("UPDATE jobs SET processing_percent = -5 WHERE id = 'a'");
  EXPECT_EQ(f.job("a").processing_percent, 0);
  f.exec("UPDATE jobs SET created_at = 'soon' WHERE id = 'a'");
  auto broken = job_get(*f.db, "a");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, core::ErrorKind::Database);
}

// A Done job with a video id and a source gets a history row in `published`. Job "p" has image/png
// media, so its row is a photo, and "nosrc" has no source, so it gets no row at all.
TEST(PublishDb, JobWriteKeepsTheHistoryRow) {
  DbFixture f;
  f.insert("a", "processing", 1, "youtube", "rec1");
  f.insert("p", "processing", 2, "facebook", "rec1", "image/png");
  f.insert("nosrc", "processing", 3);
  auto a = f.job("a");
  a.state = JobState::Done;
  a.video_id = "vid";
  ASSERT_TRUE(job_write(*f.db, a));
  // history_generation goes up once for each write that changes the history, and it is how callers
  // can notice a change.
  EXPECT_EQ(f.db->history_generation.load(), 1u);
  // On the first write, published_at is taken from the job's updated_at.
  EXPECT_EQ(f.count("SELECT published_at FROM published WHERE job_id = 'a'"), a.updated_at);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM published WHERE job_id = 'a' AND account_name = '' AND media = 'video'"), 1);
  std::int64_t first = a.updated_at;
  *f.now += 1000;
  ASSERT_TRUE(job_write(*f.db, a));  // unchanged: no history change
  EXPECT_EQ(f.db->history_generation.load(), 1u);
  a.privacy_status = "unlisted";
  ASSERT_TRUE(job_write(*f.db, a));
  EXPECT_EQ(f.db->history_generation.load(), 2u);
  // Updating the row keeps the published_at of the first write, even though the clock moved on by
  // 1000 ms.
  EXPECT_EQ(f.count("SELECT published_at FROM published WHERE job_id = 'a' AND privacy_status = 'unlisted'"), first);
  a.note = "deleted";
  ASSERT_TRUE(job_write(*f.db, a));
  // The "deleted" note removes the history row rather than updating it.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM published WHERE job_id = 'a'"), 0);

  auto p = f.job("p");
  p.state = JobState::Done;
  p.video_id = "123";
  ASSERT_TRUE(job_write(*f.db, p));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM published WHERE job_id = 'p' AND media = 'photo'"), 1);
  auto n = f.job("nosrc");
  n.state = JobState::Done;
  n.video_id = "v";
  ASSERT_TRUE(job_write(*f.db, n));
  // Only p's row remains: a's row was deleted and nosrc never had one.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM published"), 1);
  JobRecord gone = n;
  gone.id = "gone";
  // Writing a job id that has no row is still reported as success.
  EXPECT_TRUE(job_write(*f.db, gone));
}

TEST(PublishDb, PageListHoldsUnfinishedJobsAndTheTenLatestDone) {
  DbFixture f;
  for (int i = 0; i < 15; ++i) {
    // The third insert argument orders the list. The done jobs get 100 - i, so d14 = 86 up to d05
    // = 95, which places them between q1 (50) and q2 (200).
    f.insert(fmt::format("d{:02}", i), "done", 100 - i);
    // updated_at = i makes d05..d14 the ten latest done jobs, so d00..d04 drop out of the list.
    f.exec(fmt::format("UPDATE jobs SET updated_at = {} WHERE id = 'd{:02}'", i, i));
  }
  f.insert("q1", "queued", 50);
  f.insert("q2", "queued", 200);
  auto jobs = jobs_for_pages(*f.db);
  ASSERT_TRUE(jobs);
  std::vector<std::string> ids;
  for (const auto& j : *jobs) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"q1", "d14", "d13", "d12", "d11", "d10", "d09", "d08", "d07", "d06", "d05",
                                           "q2"}));
}

TEST(PublishTimeText, Rfc3339) {
  // Results are Unix seconds. These cases show that leap days follow the century rule (2000 is a
  // leap year, 1900 and 2023 are not), that a +01:00 offset names the same instant as 23:00Z the
  // evening before, that lower-case t/z are accepted, and that fractions are dropped but may not
  // be empty. A zone is required, a space may not replace T, and hour 24 is rejected. A four-digit
  // offset is read as 5 h 30 = 19'800 s wherever its colon sits, but a two-digit or unpadded
  // offset is rejected, as is an over-long text.
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2024-02-29T12:00:00Z", 1'709'208'000},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00+01:00", 1'704'063'600},
      {"2023-12-31T23:00:00Z", 1'704'063'600},
      {"2024-01-01t00:00:00z", 1'704'067'200},
      {"2024-01-01T00:00:00.123456Z", 1'704'067'200},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00.", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00+0530", 1'704'067'200 - 19'800},
      {"2024-01-01T00:00:00+053:0", 1'704'067'200 - 19'800},
      {"2024-01-01T00:00:00+05", std::nullopt},
      {"2024-01-01T00:00:00+5:30", std::nullopt},
      {"2024-01-01T00:00:00.00000000000000000000Z", std::nullopt},  // 41 bytes
      {"2000-02-29T00:00:00Z", 951'782'400},
      {"1900-02-29T00:00:00Z", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339(text), want) << text;
}

TEST(PublishTimeText, FormatsInLocalTime) {
  const char* saved = std::getenv("TZ");
  std::string restore = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(format_publish_time("2025-03-04T09:05:00Z"), "4 Mar, 09:05");
  // A plain "YYYY-MM-DD HH:MM" text is accepted alongside RFC 3339, but a date without zero
  // padding is not.
  EXPECT_EQ(format_publish_time("2025-03-04 09:05"), "4 Mar, 09:05");
  EXPECT_EQ(format_publish_time("2025-3-4"), std::nullopt);
  if (saved)
    ::setenv("TZ", restore.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(PublishAccounts, CredentialsAndGrantsComeFromTheSecrets) {
  Json secrets = Json::parse(R"({"credentials":{"youtube":{"clientId":"cid","clientSecret":"cs"},
    "plain":{"clientId":"p","clientSecret":"q"},"facebook":{"appId":"app1"}},
    "refresh":{"youtube:chan":"rt","plain":"rt2",
      "facebook:123":"{\"userToken\":\"u\",\"pageToken\":\"p\",\"appId\":\"app1\"}",
      "facebook:456":"[\"u\",\"p\",\"other\"]"}})");
  // The reader answers only the secrets key and returns a JSON null for anything else; no writer
  // is given, so the store is read-only here.
  PublishAccountStore store(
      [&](std::string_view key) -> std::optional<Json> { return key == kSecretsKey ? secrets : Json(nullptr); },
      nullptr);
  // The platform part before the colon picks the client credentials, while the whole account id
  // picks the refresh token. "plain", which has no colon, works the same way, and "youtube:other"
  // fails because it has no refresh entry.
  auto yt = store.credentials("youtube:chan");
  ASSERT_TRUE(yt);
  EXPECT_EQ(yt->client_id, "cid");
  EXPECT_EQ(yt->refresh_token, "rt");
  EXPECT_TRUE(store.credentials("plain"));
  EXPECT_FALSE(store.credentials("youtube:other"));
  auto grant = store.facebook_grant("facebook:123");
  ASSERT_TRUE(grant);
  EXPECT_EQ(facebook_grant_text(*grant), R"({"userToken":"u","pageToken":"p","appId":"app1"})");
  EXPECT_FALSE(store.facebook_grant("facebook:456"));  // another app's grant
  // A grant with a repeated key is refused, while an unknown extra key is ignored.
  EXPECT_FALSE(facebook_grant_read(R"({"userToken":"u","userToken":"v","pageToken":"p","appId":"a"})"));
  EXPECT_TRUE(facebook_grant_read(R"({"userToken":"u","pageToken":"p","appId":"a","x":1})"));
}

}  // namespace
}  // namespace kestrovia::publish::testing
