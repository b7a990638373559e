#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/sqlite.h"

// The publish job database, `publish.sqlite`, and the staging folder beside it.
namespace kestrovia::publish {

enum class JobState { Queued, Uploading, WaitingNetwork, Processing, Done, Failed, Cancelled };

std::string_view job_state_text(JobState state);
// Any text other than the seven states reads as failed.
JobState job_state_from_text(std::string_view text);
bool job_state_active(JobState state);
bool job_state_uploading(JobState state);  // queued, uploading or waiting_network

struct JobRecord {
  std::string id;
  std::string target;
  std::string account_id;
  std::string file;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  bool needs_query = false;
  std::string mime;
  std::string request;
  std::string title;
  std::optional<std::string> session;
  JobState state = JobState::Queued;
  std::string requested_privacy;
  std::optional<std::string> privacy_status;
  std::optional<std::string> publish_at;
  std::optional<std::string> thumb_file;
  std::optional<std::string> playlist_id;
  std::optional<std::string> thumb_state;
  std::optional<std::string> playlist_state;
  std::optional<std::int64_t> processing_percent;
  std::optional<std::string> video_id;
  std::optional<std::string> error_kind;
  std::optional<std::string> error_detail;
  std::optional<std::string> note;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> poll_until;
  std::optional<std::int64_t> next_poll;
  std::optional<std::string> source;
  std::optional<std::string> account_name;

  bool is_photo() const { return mime.starts_with("image/"); }
};

// Wall-clock milliseconds since the Unix epoch; 0 before it.
using WallClockMs = std::function<std::int64_t()>;
std::int64_t system_now_ms();

// The connection is opened without SQLite's own mutex: `mutex` serialises every statement on it.
struct PublishDb {
  std::filesystem::path staging;
  std::mutex mutex;
  core::sqlite::Connection connection;
  std::atomic<std::uint64_t> history_generation{0};
  WallClockMs now_ms = system_now_ms;
};

struct Swept {
  std::uint64_t resumed = 0;
  std::uint64_t discarded = 0;
  std::uint64_t orphans = 0;
};
std::string swept_text(const Swept& swept);

// The staged-file name rule.
core::VoidResult publish_file_name_check(std::string_view name);

// Creates the staging folder, opens and migrates the database and sweeps what an earlier run left.
core::Result<std::shared_ptr<PublishDb>> publish_db_open(const std::filesystem::path& data_dir,
                                                         WallClockMs now_ms = system_now_ms);
// The launch sweep; its failure is logged, not returned.
Swept publish_launch_sweep(PublishDb& db);

core::Result<std::optional<JobRecord>> job_get(PublishDb& db, std::string_view id);
// Stamps `job.updated_at` first; the job's row and its history row change together or not at all. A row
// already cancelled stays cancelled unless the save says the upload has finished (processing or done):
// a step that was running when the user cancelled must not bring the job back to life, while an upload
// that completed is published whatever the cancel said.
core::VoidResult job_write(PublishDb& db, JobRecord& job);
core::Result<std::vector<JobRecord>> jobs_active(PublishDb& db);
core::Result<std::vector<JobRecord>> jobs_cancelled(PublishDb& db);
core::VoidResult job_delete(PublishDb& db, std::string_view id);
void staged_file_remove(PublishDb& db, const std::optional<std::string>& name);
// Every job that is neither done nor cancelled, and the ten done jobs written last, by creation time.
core::Result<std::vector<JobRecord>> jobs_for_pages(PublishDb& db);
// Cancels a job only while its upload has not finished; false when it had moved on.
core::Result<bool> job_cancel_if_uploading(PublishDb& db, JobRecord& job);

// Internal to the folder: a whole row read by column name.
core::Result<JobRecord> job_from_row(core::sqlite::Statement& stmt);

}  // namespace kestrovia::publish
