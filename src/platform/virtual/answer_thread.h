#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrovia::platform {

// The virtual capture facility's own thread: it answers asynchronous calls later, in the order they fall
// due, and never on the caller's thread, as a real facility answers on its own queues. A task that has
// not run when the thread stops is destroyed without running (its completion goes unanswered).
class AnswerThread {
 public:
  using Clock = std::chrono::steady_clock;

  AnswerThread() : state_(std::make_shared<State>()) {}
  ~AnswerThread() { stop(); }
  AnswerThread(const AnswerThread&) = delete;
  AnswerThread& operator=(const AnswerThread&) = delete;

  // Runs `task` on the thread once `delay` has passed; the thread starts with the first task.
  void post(std::function<void()> task, Clock::duration delay = Clock::duration::zero());
  // Ends the thread and drops what has not run. Safe to call from a task itself.
  void stop();

 private:
  // Shared with the thread, which may outlive this object when it was let go from one of its own tasks.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> tasks;
    std::uint64_t next_seq = 0;
    bool stopping = false;
  };
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;  // guarded by state_->mutex
};

}  // namespace kestrovia::platform
