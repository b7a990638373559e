/*
 * Shared support for the publish tests. DbFixture opens a PublishDb in a temporary folder whose
 * wall clock reads a shared counter the test can move, and its helpers insert, change, count and
 * read job rows while holding the database mutex. FakePlatform is a PublishPlatform whose upload
 * and follow-up steps record their order and either run a function the test sets or move the job
 * to Processing and then to Done.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "publish/accounts.h"
#include "publish/db.h"
#include "publish/engine.h"
#include "support/test_app.h"

namespace kestrovia::publish::testing {

// A platform whose steps are whatever the test says; by default an upload step sends the whole file and a
// follow-up step ends the job done.
class FakePlatform : public PublishPlatform {
 public:
  // Named youtube unless told otherwise, so it can stand in for that platform.
  explicit FakePlatform(std::string name = "youtube") : name_(std::move(name)) {}
  std::function<void(PublishEngine&, JobRecord)> upload;
  std::function<void(PublishEngine&, JobRecord)> follow_up;
  std::vector<std::string> steps;  // "upload:<id>" or "follow:<id>", in order

  std::string name() const override { return name_; }
  // Without a custom upload the job is marked Processing with all bytes done and video id
  // "v-<id>", leaving the follow-up to finish it.
  void upload_step(PublishEngine& engine, JobRecord job) override {
    steps.push_back("upload:" + job.id);
    // A custom step takes over entirely; whatever it saves is the result.
    if (upload) return upload(engine, std::move(job));
    job.bytes_done = job.bytes_total;
    job.state = JobState::Processing;
    job.video_id = "v-" + job.id;
    engine.job_save(job);
  }
  void follow_up_step(PublishEngine& engine, JobRecord job) override {
    steps.push_back("follow:" + job.id);
    if (follow_up) return follow_up(engine, std::move(job));
    job.state = JobState::Done;
    engine.job_save(job);
  }
  std::string already_published_text() const override {
    return "it is on YouTube already; remove it in YouTube Studio";
  }
  notify::Notice done_notice(const JobRecord& job) const override { return {"Done", job.title}; }
  std::optional<notify::Notice> failure_notice(const JobRecord& job) const override {
    return notify::Notice{"Failed", job.title};
  }

 private:
  std::string name_;
};

// A database in a temporary folder with a settable wall clock.
struct DbFixture {
  kestrovia::testing::TempDir dir;
  // Shared with the database's clock lambda, so changing *now moves the time the database stamps;
  // reopen captures the same pointer again.
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'700'000'000'000);
  std::shared_ptr<PublishDb> db;

  DbFixture() { reopen(); }
  void reopen() {
    // The fixture's handle is dropped before the same folder is opened again.
    db.reset();
    auto opened = publish_db_open(dir.path(), [now = now] { return *now; });
    // A failed open throws, which fails the test during construction.
    if (!opened) throw std::runtime_error(opened.error().message);
    db = *opened;
  }
  std::filesystem::path staging() const { return dir.path() / "publish"; }
  void stage(const std::string& name, std::size_t size = 100) {
    std::ofstream(staging() / name, std::ios::binary) << std::string(size, 'x');
  }
  // Inserts a job row directly, with the columns a start would give it.
  void insert(const std::string& id, const std::string& state = "queued", std::int64_t created = 1,
              const std::string& target = "youtube", std::optional<std::string> source = std::nullopt,
              const std::string& mime = "video/mp4") {
    // Holds the database mutex for the whole statement, as exec and count do.
    std::lock_guard lock(db->mutex);
    auto stmt = db->connection.prepare(
        "INSERT INTO jobs (id, target, account_id, file, bytes_total, mime, request, title, state, requested_privacy, "
        "created_at, updated_at, source) VALUES (?1, ?2, ?3, ?4, 100, ?5, '{}', ?6, ?7, 'public', ?8, ?9, ?10)");
    ASSERT_TRUE(stmt);
    // Only image/png gets .png; any other mime is filed as .mp4.
    std::string ext = mime == "image/png" ? "png" : "mp4";
    stmt->bind_text(1, id);
    stmt->bind_text(2, target);
    stmt->bind_text(3, target + ":acc");
    stmt->bind_text(4, id + "." + ext);
    stmt->bind_text(5, mime);
    stmt->bind_text(6, "Title " + id);
    stmt->bind_text(7, state);
    stmt->bind_int64(8, created);
    stmt->bind_int64(9, *now);
    if (source)
      stmt->bind_text(10, *source);
    else
      stmt->bind_null(10);
    ASSERT_TRUE(stmt->step());
  }
  void exec(const std::string& sql) {
    std::lock_guard lock(db->mutex);
    ASSERT_TRUE(db->connection.exec(sql)) << sql;
  }
  std::int64_t count(const std::string& sql) {
    std::lock_guard lock(db->mutex);
    auto stmt = db->connection.prepare(sql);
    // -1 when the statement fails to prepare or yields no row, which a test can tell apart from a
    // count of 0.
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->column_int64(0);
  }
  // A missing job fails the expectation but returns a default record, so the calling test keeps
  // running.
  JobRecord job(const std::string& id) {
    auto j = job_get(*db, id);
    EXPECT_TRUE(j && *j) << id;
    return j && *j ? **j : JobRecord{};
  }
};

}  // namespace kestrovia::publish::testing
