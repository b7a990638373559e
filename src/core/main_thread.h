#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace kestrovia::core {

// The application's main thread: every window, menu and handler step runs here, one task at a time.
// The thread that calls run() becomes the main thread until run() returns.
class MainThread {
 public:
  using Task = std::function<void()>;

  // How long a waiter looks for the next task or result before it goes to sleep. Main-thread work comes
  // in bursts (a page loading, a script driving the socket) of short steps, and waking a sleeping thread
  // costs tens of microseconds on an idle or virtual machine, several times a short step's own work.
  // Waiters yield while they look, so on a machine with no core to spare the thread they wait for runs.
  static constexpr std::chrono::microseconds kSpinBeforeSleep{50};

  // Queues a task; false when the loop has ended (the task is dropped).
  bool post(Task task);

  // Runs fn on the main thread and returns its result. Runs inline when already there, so a main-thread
  // caller never deadlocks on itself. nullopt (or false) when the loop has ended before fn could run.
  template <class F>
  auto run_sync(F&& fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      if (on_main_thread()) {
        fn();
        return true;
      }
      auto done = std::make_shared<std::promise<void>>();
      auto future = done->get_future();
      if (!post([&fn, done] {
            fn();
            done->set_value();
          })) {
        return false;
      }
      return wait_or_abandoned(future);
    } else {
      if (on_main_thread()) return std::optional<R>(fn());
      auto done = std::make_shared<std::promise<R>>();
      auto future = done->get_future();
      if (!post([&fn, done] { done->set_value(fn()); })) return std::optional<R>();
      if (!wait_or_abandoned(future)) return std::optional<R>();
      return std::optional<R>(future.get());
    }
  }

  bool on_main_thread() const;

  // Runs queued tasks until stop() (tasks already queued at stop are run first).
  void run();
  void stop();
  bool running() const;

  // For an event loop of a toolkit, which then carries the tasks: the calling thread becomes the main
  // thread, and `wake` is called (on any thread) whenever tasks wait, after which the toolkit's loop calls
  // run_queued() on the main thread. detach() ends it the way the end of run() does.
  void attach(std::function<void()> wake);
  // Runs the waiting tasks; false once stop() has been called and nothing is left to run.
  bool run_queued();
  void detach();

 private:
  template <class Fut>
  bool wait_or_abandoned(Fut& future) {
    // A task dropped because the loop ended destroys its promise: broken_promise.
    try {
      // Main-thread steps are short: looking for the result a moment before sleeping spares a wake-up.
      const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
      while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      future.wait();
      if constexpr (std::is_same_v<Fut, std::future<void>>) future.get();
      return true;
    } catch (const std::future_error&) {
      return false;
    }
  }

  // Waits a moment for a task without sleeping.
  void spin_for_task() const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for the loop to watch without the lock
  std::thread::id thread_id_{};
  bool running_ = false;
  bool stopped_ = false;
  std::function<void()> waker_;
};

}  // namespace kestrovia::core
