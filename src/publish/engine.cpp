/*
 * Runs the publish jobs stored in the job database on one background thread. kick() starts or
 * wakes the thread, and each pass() picks at most one due job and hands it to its platform's
 * upload or follow-up step. The platforms report back through retry_backoff, job_fail, job_save
 * and the poll helpers, which write the row and notify the observer. Retry timing, cached tokens,
 * per-job transfer abort flags and the last broadcast summaries each live in memory behind their
 * own mutex. stop() sets the shared abort flag used by the engine's HTTP client and joins the
 * thread.
 */
#include "publish/engine.h"
#include "publish/endpoints.h"

#include <algorithm>
#include <limits>

#include "core/log.h"
#include "core/runtime.h"
#include "publish/accounts.h"

namespace kestrovia::publish {
namespace {

constexpr const char* kLogTarget = "kestrovia_lib::publish::engine";
constexpr std::chrono::milliseconds kLongestWait{3'600'000};

// Multiplies without overflowing: when unit × factor would pass the largest millisecond count, the
// result is clamped to that count. Callers pass factors of at least 1.
std::chrono::milliseconds scaled(std::chrono::milliseconds unit, std::uint64_t factor) {
  auto max = std::numeric_limits<std::chrono::milliseconds::rep>::max();
  if (unit.count() > 0 && static_cast<std::uint64_t>(unit.count()) > static_cast<std::uint64_t>(max) / factor) {
    return std::chrono::milliseconds(max);
  }
  return unit * static_cast<std::chrono::milliseconds::rep>(factor);
}

}  // namespace

core::VoidResult PublishPlatform::cancel_job(PublishDb& db, JobRecord& job) const {
  auto cancelled = job_cancel_if_uploading(db, job);
  if (!cancelled) return std::unexpected(cancelled.error());
  if (!*cancelled) return std::unexpected(core::AppError::invalid(already_published_text()));
  return {};
}

// Rounds down: 50 of 200 bytes gives 0 × 100 + 50 × 100 / 200 = 25, and bytes_done past
// bytes_total counts as 100.
std::uint64_t upload_percent(const JobRecord& job) {
  if (job.bytes_total == 0) return 0;
  auto done = std::min(job.bytes_done, job.bytes_total);
  // Split to stay clear of overflow for files past 2^57 bytes.
  return done / job.bytes_total * 100 + (done % job.bytes_total) * 100 / job.bytes_total;
}

// Classifies by the text before the first colon: "quota_api:daily" gives "quota_api". A kind
// without a colon is compared whole, and any head outside the list gives "unknown".
std::string error_class(const JobRecord& job) {
  if (!job.error_kind) return "unknown";
  std::string head = job.error_kind->substr(0, job.error_kind->find(':'));
  for (const char* known : {"refused", "rejected", "reconnect", "quota_api", "file_gone", "processing", "permission",
                            "bad_session", "quota_uploads", "finalization_unknown"}) {
    if (head == known) return head;
  }
  return "unknown";
}

PublishEngine::PublishEngine(std::shared_ptr<PublishDb> db, std::vector<std::shared_ptr<PublishPlatform>> platforms,
                             std::shared_ptr<PublishAccountStore> accounts, PublishObserver observer,
                             EngineConfig config)
    : db_(std::move(db)),
      platforms_(std::move(platforms)),
      accounts_(std::move(accounts)),
      observer_(std::move(observer)),
      config_(std::move(config)),
      http_([this] {
        // The lambda reads config_ and stop_abort_, so both must be constructed before http_,
        // which depends on member declaration order. Replacing the abort flag lets stop() abort
        // every request made through http_.
        auto options = config_.http;
        options.abort = stop_abort_;
        return options;
      }()) {}

core::http::Options EngineConfig::default_http_options() {
  core::http::Options o;
  o.connect_timeout = std::chrono::seconds(20);
  o.total_timeout = std::chrono::seconds(300);
  o.follow_redirects = false;
  o.ca_file = endpoints::extra_ca_file();
  return o;
}

PublishEngine::~PublishEngine() {
  stop();
}

std::shared_ptr<PublishPlatform> PublishEngine::platform(std::string_view name) const {
  for (const auto& p : platforms_) {
    if (p->name() == name) return p;
  }
  return nullptr;
}

void PublishEngine::observe(PublishSignal signal) const {
  if (observer_) observer_(std::move(signal));
}

// Setting work_ even while the thread is busy makes thread_main run another pass instead of
// sleeping, so a kick during a pass is not lost.
void PublishEngine::kick() {
  std::lock_guard lock(run_mutex_);
  if (stop_) return;
  work_ = true;
  if (!running_ && config_.threaded) {
    // A thread that ended by itself has cleared `running_` and is on its way out.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    try {
      thread_ = std::thread([this] {
        core::set_thread_name("publish-engine");
        thread_main();
      });
    } catch (const std::exception& e) {
      core::log_error(kLogTarget, "publish: the engine thread did not start: {}", e.what());
      running_ = false;
    }
  }
  run_changed_.notify_all();
}

void PublishEngine::stop() {
  {
    std::lock_guard lock(run_mutex_);
    stop_ = true;
  }
  stop_abort_->store(true, std::memory_order_release);
  run_changed_.notify_all();
  // The engine thread may call stop() itself, and it cannot join its own thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::uint64_t PublishEngine::transfer_watch(const std::string& job_id, core::http::AbortFlag abort) {
  std::lock_guard lock(transfers_mutex_);
  // Ids come from an increasing counter, so one job can have several transfers registered at once.
  transfers_.emplace(++next_transfer_, std::pair{job_id, std::move(abort)});
  return next_transfer_;
}

void PublishEngine::transfer_unwatch(std::uint64_t id) {
  std::lock_guard lock(transfers_mutex_);
  transfers_.erase(id);
}

// Sets the abort flag of every transfer registered for the job.
void PublishEngine::transfers_abort(const std::string& job_id) {
  std::lock_guard lock(transfers_mutex_);
  for (const auto& [id, entry] : transfers_) {
    if (entry.first == job_id) entry.second->store(true, std::memory_order_release);
  }
}

bool PublishEngine::stopping() const {
  std::lock_guard lock(run_mutex_);
  return stop_;
}

void PublishEngine::wait_until_stopping() {
  std::unique_lock lock(run_mutex_);
  run_changed_.wait(lock, [this] { return stop_; });
}

bool PublishEngine::thread_running() const {
  std::lock_guard lock(run_mutex_);
  return running_;
}

// After a Ran pass, or when work_ is set, the loop runs again at once. A Wait pass sleeps for up
// to outcome.wait or until a kick or stop. An Idle pass with no pending work ends the thread, and
// the next kick starts a new one.
void PublishEngine::thread_main() {
  for (;;) {
    auto outcome = pass();
    std::unique_lock lock(run_mutex_);
    if (stop_) break;
    if (outcome.kind == PassKind::Wait && !work_) {
      run_changed_.wait_for(lock, outcome.wait, [this] { return work_ || stop_; });
      if (stop_) break;
    } else if (outcome.kind == PassKind::Idle && !work_) {
      break;
    }
    work_ = false;
  }
  std::lock_guard lock(run_mutex_);
  running_ = false;
  run_changed_.notify_all();
}

// Processing jobs are served before uploads, and at most one step runs per pass. Cancelled jobs
// lose their staged files and rows here. If nothing is due, the result is the shortest remaining
// wait, capped at one hour.
PassOutcome PublishEngine::pass() {
  auto active = jobs_active(*db_);
  if (!active) {
    core::log_error(kLogTarget, "publish: jobs unreadable: {}", active.error().message);
    // With the jobs unreadable, the thread stops until the next kick rather than retrying in a
    // loop.
    return {PassKind::Idle, {}};
  }
  if (auto cancelled = jobs_cancelled(*db_)) {
    for (const auto& job : *cancelled) {
      staged_file_remove(*db_, job.file);
      staged_file_remove(*db_, job.thumb_file);
      (void)job_delete(*db_, job.id);
      retry_forget(job.id);
    }
  }
  if (active->empty()) return {PassKind::Idle, {}};
  std::int64_t now = db_->now_ms();
  auto best = kLongestWait;
  for (const auto& job : *active) {
    if (job.state != JobState::Processing) continue;
    auto wait = retry_wait(job.id);
    if (!wait) {
      bool due =
          job.thumb_state == "pending" || job.playlist_state == "pending" || !job.next_poll || *job.next_poll <= now;
      if (due) {
        run_job(job, true);
        return {PassKind::Ran, {}};
      }
      // next_poll is set here because due was false, and it lies in the future: a next_poll of now
      // + 30000 gives a 30000 ms wait.
      wait = std::chrono::milliseconds(*job.next_poll - now);
    }
    best = std::min(best, *wait);
  }
  for (const auto& job : *active) {
    if (!job_state_uploading(job.state)) continue;
    auto wait = retry_wait(job.id);
    if (!wait) {
      run_job(job, false);
      return {PassKind::Ran, {}};
    }
    best = std::min(best, *wait);
  }
  return {PassKind::Wait, best};
}

void PublishEngine::run_job(const JobRecord& job, bool follow_up) {
  auto p = platform(job.target);
  if (!p) {
    // job_fail needs a mutable record, so a copy is failed.
    JobRecord copy = job;
    job_fail(copy, "refused", "unknown platform");
    return;
  }
  if (follow_up) {
    p->follow_up_step(*this, job);
  } else {
    p->upload_step(*this, job);
  }
}

std::optional<std::chrono::milliseconds> PublishEngine::retry_wait(const std::string& id) {
  std::lock_guard lock(retry_mutex_);
  // Looks up with operator[], so the job gets an empty entry if it had none.
  auto& entry = retry_map_[id];
  if (!entry.not_before) return std::nullopt;
  auto left = *entry.not_before - config_.monotonic();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  // Rounds up so that 0.2 ms left becomes a 1 ms wait rather than 0, which would make the thread
  // spin.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

RetryEntry PublishEngine::retry_entry(const std::string& id) {
  std::lock_guard lock(retry_mutex_);
  auto it = retry_map_.find(id);
  return it == retry_map_.end() ? RetryEntry{} : it->second;
}

void PublishEngine::retry_forget(const std::string& id) {
  std::lock_guard lock(retry_mutex_);
  retry_map_.erase(id);
}

void PublishEngine::mark_progress(const std::string& id) {
  std::lock_guard lock(retry_mutex_);
  // Clears attempts, refusals and any hold, so backoff starts again from the base delay.
  retry_map_[id] = RetryEntry{};
}

void PublishEngine::retry_hold(const std::string& id) {
  std::lock_guard lock(retry_mutex_);
  // Holds the job for the full backoff_cap, measured on the monotonic clock.
  retry_map_[id].not_before = config_.monotonic() + config_.backoff_cap;
}

void PublishEngine::retry_backoff(JobRecord& job, const StepError& error) {
  switch (error.kind) {
    case StepError::Kind::Transient: {
      // At exit the failure is most likely the exit's own abort: the job stays as it is and the next
      // start resumes it.
      if (stopping()) return;
      std::uint32_t attempts = 0;
      {
        std::lock_guard lock(retry_mutex_);
        attempts = ++retry_map_[job.id].attempts;
      }
      // Attempt n waits backoff_base × 2^(n−1), with the exponent stopping at 16 and the result
      // capped at backoff_cap. With a 1 s base, the third attempt waits 4 s.
      std::uint32_t e = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 16);
      auto delay = std::min(scaled(config_.backoff_base, std::uint64_t{1} << e), config_.backoff_cap);
      {
        std::lock_guard lock(retry_mutex_);
        retry_map_[job.id].not_before = config_.monotonic() + delay;
      }
      if (job.session) job.needs_query = true;
      // A second consecutive transient failure shows the uploading job as waiting for the network.
      if (attempts >= 2 && job_state_uploading(job.state)) job.state = JobState::WaitingNetwork;
      job_save(job);
      return;
    }
    case StepError::Kind::Unauthorized: {
      // The cached token is dropped so the next step fetches a fresh one. A second refusal without
      // progress in between fails the job as "reconnect".
      token_forget(job.account_id);
      std::uint32_t refusals = 0;
      {
        std::lock_guard lock(retry_mutex_);
        refusals = ++retry_map_[job.id].refusals;
      }
      if (refusals >= 2) {
        job_fail(job, "reconnect", std::nullopt);
        return;
      }
      if (job.session) job.needs_query = true;
      job_save(job);
      return;
    }
    case StepError::Kind::SessionGone:
      // Without a session the upload starts again from byte zero.
      job.session.reset();
      job.bytes_done = 0;
      job.needs_query = false;
      job_save(job);
      return;
    case StepError::Kind::Failed:
      // A "reconnect" failure also flags the account, when there is an account store.
      if (error.failed_kind == "reconnect" && accounts_) accounts_->mark_reconnect(job.account_id);
      job_fail(job, error.failed_kind, error.detail);
      return;
  }
}

void PublishEngine::job_fail(JobRecord& job, std::string kind, std::optional<std::string> detail) {
  job.state = JobState::Failed;
  job.error_kind = std::move(kind);
  job.error_detail = std::move(detail);
  retry_forget(job.id);
  job_save(job);
  if (auto p = platform(job.target)) {
    if (auto notice = p->failure_notice(job)) {
      notice->alert = true;
      observe(NoticeSignal{std::move(*notice)});
    }
  }
}

void PublishEngine::job_save(JobRecord& job) {
  // Reads the stored state before writing, so usage signals fire only on a real state change. A
  // job with no earlier row sends none.
  auto stored = job_get(*db_, job.id);
  std::optional<JobState> before;
  if (stored && *stored) before = (*stored)->state;
  // A failed write is only logged, and no broadcast follows.
  if (auto written = job_write(*db_, job); !written) {
    core::log_error(kLogTarget, "publish: job {} not saved: {}", job.id, written.error().message);
    return;
  }
  if (before && *before != job.state) {
    if (job.state == JobState::Done) {
      observe(UsageSignal{"publish_completed", job.target, std::nullopt});
    } else if (job.state == JobState::Failed) {
      usage_send("publish_failed", job);
    }
  }
  jobs_broadcast();
}

std::chrono::milliseconds PublishEngine::poll_interval(std::int64_t elapsed_ms) const {
  // Under 2 minutes elapsed, polls are 15 units apart; under 10 minutes, 30 units; after that, 60.
  // With a 1000 ms unit, 300000 ms elapsed gives 30 s.
  std::uint64_t factor = elapsed_ms < 120'000 ? 15 : elapsed_ms < 600'000 ? 30 : 60;
  return scaled(config_.poll_unit, factor);
}

void PublishEngine::poll_postpone(JobRecord& job) {
  // Uses the wall clock, since next_poll is compared with now_ms() in pass().
  job.next_poll = db_->now_ms() + config_.backoff_cap.count();
  job_save(job);
}

void PublishEngine::job_still_processing(JobRecord& job) {
  // Ends polling: the job counts as done, with a note, and clearing next_poll drops it from
  // further follow-ups.
  job.state = JobState::Done;
  job.note = "still_processing";
  job.next_poll.reset();
  job_save(job);
}

void PublishEngine::token_forget(const std::string& account_id) {
  std::lock_guard lock(token_mutex_);
  token_cache_.erase(account_id);
}

std::optional<TokenCacheEntry> PublishEngine::token_cached(const std::string& account_id) {
  std::lock_guard lock(token_mutex_);
  auto it = token_cache_.find(account_id);
  if (it == token_cache_.end()) return std::nullopt;
  return it->second;
}

void PublishEngine::token_store(const std::string& account_id, TokenCacheEntry entry) {
  std::lock_guard lock(token_mutex_);
  token_cache_[account_id] = std::move(entry);
}

void PublishEngine::jobs_broadcast() {
  auto generation = db_->history_generation.load();
  // exchange makes a single history_generation change produce one HistorySignal, however many
  // saves follow.
  if (last_history_generation_.exchange(generation) != generation) observe(HistorySignal{});
  auto jobs = jobs_for_pages(*db_);
  if (!jobs) return;
  std::vector<Summary> summaries;
  summaries.reserve(jobs->size());
  for (const auto& job : *jobs) {
    summaries.push_back({job.id, job.state, upload_percent(job), job.processing_percent, job.thumb_state,
                         job.playlist_state, job.note});
  }
  {
    std::lock_guard lock(summaries_mutex_);
    // JobsSignal is sent only when some summary field differs from the last one sent.
    if (summaries == summaries_) return;
    summaries_ = std::move(summaries);
  }
  observe(JobsSignal{std::move(*jobs)});
}

void PublishEngine::usage_send(const std::string& name, const JobRecord& job) {
  std::optional<std::string> reason;
  if (name == "publish_failed") reason = error_class(job);
  observe(UsageSignal{name, job.target, std::move(reason)});
}

}  // namespace kestrovia::publish
