#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/wire.h"
#include "core/json.h"

// The hand-over between assistant connections and the hidden worker window: a small bounded queue, and
// for each job a channel on which its progress and final outcome travel back to the waiting connection.
namespace kestrovia::ai_bridge {

using common::ClientInfo;
using common::Failure;
using common::FailureKind;

inline constexpr std::size_t kQueueCapacity = 8;
inline constexpr std::uint64_t kProgressLimit = 64;

struct WorkerJob {
  std::string id;  // the queue's job number, not the assistant's own id
  std::string tool;
  Json args;
  ClientInfo client;
  std::string assistant;  // the display name of the client
};

// The value with the members of every object in byte order of their names, as the bridge writes JSON of
// no order of its own.
Json sorted_members(const Json& value);

// The job as the worker page receives it, every object of `args` with its members in byte order.
Json worker_job_json(const WorkerJob& job);

struct JobProgress {
  std::string text;
};
struct JobDone {
  Json result;
  std::optional<std::string> image;  // base64
};
using JobOutcome = std::variant<JobProgress, Failure, JobDone>;

// One job's outcome channel: any number of sends that never block, one receiver. It reads as closed once
// its sender has gone without a final outcome.
class JobChannel {
 public:
  void send(JobOutcome outcome);
  void close();
  // The next outcome; nothing when `timeout` passes first; Closed when the sender has gone and nothing is left.
  struct Closed {};
  std::variant<std::monostate, JobOutcome, Closed> receive(std::chrono::milliseconds timeout);

 private:
  static constexpr std::chrono::microseconds kSpin{50};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<JobOutcome> outcomes_;
  bool closed_ = false;
};

// The sending end, held by the queue; dropping it closes the channel.
class JobSender {
 public:
  explicit JobSender(std::shared_ptr<JobChannel> channel) : channel_(std::move(channel)) {}
  JobSender(JobSender&&) = default;
  JobSender& operator=(JobSender&&) = default;
  ~JobSender() {
    if (channel_) channel_->close();
  }
  void send(JobOutcome outcome) const { channel_->send(std::move(outcome)); }

 private:
  std::shared_ptr<JobChannel> channel_;
};

struct QueuedJob {
  std::shared_ptr<JobSender> reply;
  WorkerJob job;
  std::uint64_t progress_sent = 0;
};

// Brings the worker window up and tells it a job waits; a Failure when that cannot be asked for.
using WorkerHook = std::function<std::optional<Failure>(const WorkerJob&)>;

struct Enqueued {
  std::shared_ptr<JobChannel> channel;
  std::string number;
};

class JobQueue {
 public:
  explicit JobQueue(WorkerHook hook = {}) : hook_(std::move(hook)) {}
  void set_worker_hook(WorkerHook hook);

  std::expected<Enqueued, Failure> enqueue(const common::Job& job, const ClientInfo& client);
  void open();
  // Closes the queue and answers every waiting job, then the held one, with "off".
  void fail_waiting_jobs();
  void remove_queued(std::string_view number);
  // Removes a waiting job of that number and sends it the failure.
  void fail_queued(std::string_view number, const Failure& failure);
  std::optional<WorkerJob> held_job(std::string_view number);
  // Moves the first waiting job into the worker's hands when the worker holds none.
  std::optional<WorkerJob> take_next();
  // Hands the held job's final outcome over and offers the next waiting job to the worker.
  std::optional<Failure> finish(std::string_view number, JobOutcome outcome);
  // Forwards a progress text of the held job; false when that job is not held.
  bool progress(std::string_view number, const std::string& text);
  bool idle();
  bool is_open();

 private:
  WorkerHook hook() {
    std::lock_guard lock(mutex_);
    return hook_;
  }

  std::mutex mutex_;
  WorkerHook hook_;
  std::optional<QueuedJob> held_;
  std::deque<QueuedJob> waiting_;
  std::uint64_t job_counter_ = 0;
  bool open_ = false;
};

}  // namespace kestrovia::ai_bridge
