/*
 * A bounded queue hands assistant jobs to the worker one at a time, each with its own channel back
 * to the waiting connection. enqueue numbers a job, appends it to waiting_ and calls the worker
 * hook outside the lock. The worker calls take_next to hold the first waiting job, progress while
 * it works, and finish, which replies and offers the next job to the hook. fail_waiting_jobs
 * closes the queue and answers every job with Off. Dropping a job's JobSender closes its channel,
 * so a receiver whose job leaves without an outcome reads Closed.
 */
#include "ai_bridge/job_queue.h"

#include <algorithm>
#include <map>
#include <thread>

#include "ai_bridge/identity.h"

namespace kestrovia::ai_bridge {

// Every name passes through a std::map, which orders keys by byte comparison, and nested objects
// are sorted recursively. Arrays keep their element order, and scalars come back unchanged.
Json sorted_members(const Json& value) {
  if (value.is_object()) {
    std::map<std::string, const Json*> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace(it.key(), &it.value());
    Json out = Json::object();
    for (const auto& [name, member] : members) out[name] = sorted_members(*member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(sorted_members(element));
    return out;
  }
  return value;
}

Json worker_job_json(const WorkerJob& job) {
  Json client = Json::object();
  client["client"] = job.client.client;
  // Optional client fields that are absent are left out of the object, not written as null.
  if (job.client.session) client["session"] = *job.client.session;
  if (job.client.client_title) client["clientTitle"] = *job.client.client_title;
  if (job.client.client_version) client["clientVersion"] = *job.client.client_version;
  Json out = Json::object();
  out["id"] = job.id;
  out["tool"] = job.tool;
  out["args"] = sorted_members(job.args);
  out["client"] = std::move(client);
  out["assistant"] = job.assistant;
  return out;
}

void JobChannel::send(JobOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
  }
  ready_.notify_all();
}

void JobChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::variant<std::monostate, JobOutcome, JobChannel::Closed> JobChannel::receive(std::chrono::milliseconds timeout) {
  // A worker that answers at once is met without putting this thread to sleep: waking a sleeping thread
  // costs more than the answer itself on a busy machine.
  auto spin_until = std::chrono::steady_clock::now() + std::min<std::chrono::microseconds>(timeout, kSpin);
  std::unique_lock lock(mutex_);
  // The lock is released on each yield so that a sender on another thread can push in the
  // meantime.
  while (outcomes_.empty() && !closed_ && std::chrono::steady_clock::now() < spin_until) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  // The wait_for runs for the full timeout after the spin, so a receive can last up to timeout
  // plus kSpin.
  ready_.wait_for(lock, timeout, [&] { return !outcomes_.empty() || closed_; });
  // Outcomes are drained before Closed is reported, so a final outcome sent just before the sender
  // was dropped still arrives.
  if (!outcomes_.empty()) {
    JobOutcome outcome = std::move(outcomes_.front());
    outcomes_.pop_front();
    return outcome;
  }
  if (closed_) return Closed{};
  return std::monostate{};
}

void JobQueue::set_worker_hook(WorkerHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::expected<Enqueued, Failure> JobQueue::enqueue(const common::Job& job, const ClientInfo& client) {
  auto channel = std::make_shared<JobChannel>();
  WorkerJob worker;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return std::unexpected(Failure{FailureKind::Off, ""});
    // The held job counts toward capacity. With kQueueCapacity 8, one held job and seven waiting
    // give 7 + 1 > 7, which is Busy, so at most eight jobs exist at once.
    if (waiting_.size() + (held_ ? 1 : 0) > kQueueCapacity - 1) {
      return std::unexpected(Failure{FailureKind::Busy, "Kestrovia's assistant queue is full. Try again shortly."});
    }
    ++job_counter_;
    worker =
        WorkerJob{std::to_string(job_counter_), job.tool, job.args, client, consent_client_kind(client.client).name};
    waiting_.push_back(QueuedJob{std::make_shared<JobSender>(channel), worker, 0});
  }
  // The hook runs without the queue lock because remove_queued takes that lock again.
  if (auto h = hook()) {
    if (auto failure = h(worker)) {
      remove_queued(worker.id);
      return std::unexpected(*failure);
    }
  }
  return Enqueued{std::move(channel), worker.id};
}

void JobQueue::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
}

void JobQueue::fail_waiting_jobs() {
  std::deque<QueuedJob> taken;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    // Swapping the jobs out lets the replies be sent after the lock is released. The held job is
    // answered last.
    taken.swap(waiting_);
    if (held_) {
      taken.push_back(std::move(*held_));
      held_.reset();
    }
  }
  for (auto& job : taken) job.reply->send(Failure{FailureKind::Off, ""});
}

void JobQueue::remove_queued(std::string_view number) {
  std::deque<QueuedJob> removed;
  {
    std::lock_guard lock(mutex_);
    auto it =
        std::stable_partition(waiting_.begin(), waiting_.end(), [&](const QueuedJob& q) { return q.job.id != number; });
    std::move(it, waiting_.end(), std::back_inserter(removed));
    waiting_.erase(it, waiting_.end());
  }
}

void JobQueue::fail_queued(std::string_view number, const Failure& failure) {
  std::optional<QueuedJob> found;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const QueuedJob& q) { return q.job.id == number; });
    if (it == waiting_.end()) return;
    found = std::move(*it);
    waiting_.erase(it);
  }
  found->reply->send(failure);
}

std::optional<WorkerJob> JobQueue::held_job(std::string_view number) {
  std::lock_guard lock(mutex_);
  if (!held_ || held_->job.id != number) return std::nullopt;
  return held_->job;
}

std::optional<WorkerJob> JobQueue::take_next() {
  std::lock_guard lock(mutex_);
  // Only one job is held at a time, and a closed queue hands out nothing.
  if (!open_ || held_ || waiting_.empty()) return std::nullopt;
  held_ = std::move(waiting_.front());
  waiting_.pop_front();
  return held_->job;
}

std::optional<Failure> JobQueue::finish(std::string_view number, JobOutcome outcome) {
  std::optional<QueuedJob> taken;
  std::optional<WorkerJob> next;
  WorkerHook h;
  {
    std::lock_guard lock(mutex_);
    if (!held_ || held_->job.id != number) {
      return Failure{FailureKind::Invalid, "That assistant job is no longer active."};
    }
    taken = std::move(held_);
    held_.reset();
    // The next job is only copied here; it stays waiting until take_next.
    if (!waiting_.empty()) next = waiting_.front().job;
    h = hook_;
  }
  taken->reply->send(std::move(outcome));
  // Dropping the sender closes the channel right after the final outcome has been queued.
  taken.reset();
  if (next && h) {
    // If the hook fails, the next job is removed and its channel closes unanswered. That failure
    // goes to the caller of finish, not to the job's client.
    if (auto failure = h(*next)) {
      remove_queued(next->id);
      return failure;
    }
  }
  return std::nullopt;
}

bool JobQueue::progress(std::string_view number, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!held_ || held_->job.id != number) return false;
  // Past kProgressLimit (64), progress texts are dropped but the call still returns true. Each
  // send happens under the queue lock.
  if (held_->progress_sent < kProgressLimit) {
    ++held_->progress_sent;
    held_->reply->send(JobProgress{text});
  }
  return true;
}

bool JobQueue::idle() {
  std::lock_guard lock(mutex_);
  return !held_ && waiting_.empty();
}

bool JobQueue::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace kestrovia::ai_bridge
