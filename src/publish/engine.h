#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "notify/notify.h"
#include "publish/db.h"
#include "publish/signal.h"

namespace kestrovia::publish {

class PublishAccountStore;
class PublishEngine;
class YouTubeApi;

// How a platform step reports a failure to the engine.
struct StepError {
  enum class Kind { Transient, Unauthorized, SessionGone, Failed } kind = Kind::Transient;
  std::string failed_kind;  // for Failed: one of the stored error kinds
  std::optional<std::string> detail;

  static StepError transient() { return {Kind::Transient, {}, {}}; }
  static StepError unauthorized() { return {Kind::Unauthorized, {}, {}}; }
  static StepError session_gone() { return {Kind::SessionGone, {}, {}}; }
  static StepError failed(std::string kind, std::optional<std::string> detail = std::nullopt) {
    return {Kind::Failed, std::move(kind), std::move(detail)};
  }
};

// A publish target. Steps run one at a time on the engine's thread; each owns its copy of the job and
// records every outcome itself through the engine (save, fail, back off). A step may block on the network;
// a long wait should end when `engine.stopping()` turns true.
class PublishPlatform {
 public:
  virtual ~PublishPlatform() = default;
  virtual std::string name() const = 0;
  virtual void upload_step(PublishEngine& engine, JobRecord job) = 0;
  virtual void follow_up_step(PublishEngine& engine, JobRecord job) = 0;
  virtual std::optional<std::string> cancel_refusal(const JobRecord&) const { return std::nullopt; }
  virtual std::string already_published_text() const = 0;
  // Stores the cancel. The default cancels only a job whose upload has not finished, so a step that
  // completed meanwhile keeps its published job; it then answers the already-published sentence.
  virtual core::VoidResult cancel_job(PublishDb& db, JobRecord& job) const;
  virtual std::optional<std::string> retry_refusal(const JobRecord&) const { return std::nullopt; }
  virtual notify::Notice done_notice(const JobRecord& job) const = 0;
  virtual std::optional<notify::Notice> failure_notice(const JobRecord& job) const = 0;
  // The YouTube endpoints object, for the token refresh and the channel lists; none for other targets.
  virtual const YouTubeApi* youtube_api() const { return nullptr; }
};

enum class PassKind { Ran, Wait, Idle };
struct PassOutcome {
  PassKind kind = PassKind::Idle;
  std::chrono::milliseconds wait{0};
};

struct EngineConfig {
  std::uint64_t chunk_size = 8'388'608;
  std::chrono::milliseconds backoff_base{1000};
  std::chrono::milliseconds backoff_cap{60'000};
  std::chrono::milliseconds poll_unit{1000};
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  // False in tests that drive passes themselves: a kick then only marks work.
  bool threaded = true;
  // The one client every publish request goes through; redirects are never followed.
  core::http::Options http = default_http_options();

  static core::http::Options default_http_options();
};

struct RetryEntry {
  std::optional<std::chrono::steady_clock::time_point> not_before;
  std::uint32_t attempts = 0;
  std::uint32_t refusals = 0;
};

struct TokenCacheEntry {
  std::string access_token;
  std::string scope;
  std::chrono::steady_clock::time_point expires;
};

// Upload percent of a job: min(done, total) * 100 / total, 0 for an empty file.
std::uint64_t upload_percent(const JobRecord& job);
// The error class sent with "publish_failed".
std::string error_class(const JobRecord& job);

class PublishEngine : public std::enable_shared_from_this<PublishEngine> {
 public:
  PublishEngine(std::shared_ptr<PublishDb> db, std::vector<std::shared_ptr<PublishPlatform>> platforms,
                std::shared_ptr<PublishAccountStore> accounts, PublishObserver observer, EngineConfig config = {});
  ~PublishEngine();

  PublishDb& db() { return *db_; }
  const std::shared_ptr<PublishDb>& db_ptr() const { return db_; }
  PublishAccountStore* accounts() const { return accounts_.get(); }
  const EngineConfig& config() const { return config_; }
  const core::http::Client& http() const { return http_; }
  const std::vector<std::shared_ptr<PublishPlatform>>& platforms() const { return platforms_; }
  std::shared_ptr<PublishPlatform> platform(std::string_view name) const;
  void observe(PublishSignal signal) const;

  // Starts or wakes the engine thread.
  void kick();
  // Ends the engine thread and waits for it; later kicks do nothing. Called once at exit. Requests of the
  // engine's client that are under way end at once, so an upload never holds up the exit.
  void stop();
  bool stopping() const;
  // Blocks until stop(); for steps that must wait out something only the user or a restart ends.
  void wait_until_stopping();
  bool thread_running() const;

  PassOutcome pass();

  void retry_backoff(JobRecord& job, const StepError& error);
  void job_fail(JobRecord& job, std::string kind, std::optional<std::string> detail);
  void job_save(JobRecord& job);
  void retry_forget(const std::string& id);
  std::optional<std::chrono::milliseconds> retry_wait(const std::string& id);
  RetryEntry retry_entry(const std::string& id);
  // After an upload made progress: the job's back-off starts over.
  void mark_progress(const std::string& id);
  // Holds a job for backoff_cap without touching its counters.
  void retry_hold(const std::string& id);
  std::chrono::milliseconds poll_interval(std::int64_t elapsed_ms) const;
  void poll_postpone(JobRecord& job);
  void job_still_processing(JobRecord& job);
  void token_forget(const std::string& account_id);
  std::optional<TokenCacheEntry> token_cached(const std::string& account_id);
  void token_store(const std::string& account_id, TokenCacheEntry entry);

  void jobs_broadcast();
  void usage_send(const std::string& name, const JobRecord& job);

  // A transfer that a cancel of its job abandons: its abort is set as soon as the job is cancelled.
  // Registered for as long as the transfer runs; `transfers_abort` is called after the cancel is stored.
  std::uint64_t transfer_watch(const std::string& job_id, core::http::AbortFlag abort);
  void transfer_unwatch(std::uint64_t id);
  void transfers_abort(const std::string& job_id);

 private:
  void thread_main();
  void run_job(const JobRecord& job, bool follow_up);

  std::shared_ptr<PublishDb> db_;
  std::vector<std::shared_ptr<PublishPlatform>> platforms_;
  std::shared_ptr<PublishAccountStore> accounts_;
  PublishObserver observer_;
  EngineConfig config_;
  // Set by stop(): every request of `http_` ends with it.
  core::http::AbortFlag stop_abort_ = core::http::make_abort_flag();
  core::http::Client http_;

  std::mutex transfers_mutex_;
  std::uint64_t next_transfer_ = 0;
  std::map<std::uint64_t, std::pair<std::string, core::http::AbortFlag>> transfers_;

  std::mutex retry_mutex_;
  std::map<std::string, RetryEntry> retry_map_;
  std::mutex token_mutex_;
  std::map<std::string, TokenCacheEntry> token_cache_;
  struct Summary {
    std::string id;
    JobState state;
    std::uint64_t percent;
    std::optional<std::int64_t> processing;
    std::optional<std::string> thumb_state, playlist_state, note;
    bool operator==(const Summary&) const = default;
  };
  std::mutex summaries_mutex_;
  std::vector<Summary> summaries_;
  std::atomic<std::uint64_t> last_history_generation_{0};

  mutable std::mutex run_mutex_;
  std::condition_variable run_changed_;
  bool running_ = false;
  bool work_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kestrovia::publish
