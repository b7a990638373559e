#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace kestrovia::core {

// Names the calling thread; Linux allows 15 bytes, so longer names are cut.
void set_thread_name(std::string_view name);

// The async runtime: a few worker threads for asynchronous commands and timers, and a separate
// blocking pool for work that waits (files, capture calls, system tools), so a slow call never starves
// the command workers.
class Runtime {
 public:
  explicit Runtime(unsigned workers = 4, unsigned blocking = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task) { asio::post(io_, std::move(task)); }
  void spawn_blocking(std::function<void()> task) { asio::post(blocking_, std::move(task)); }
  // Runs task on the blocking pool after delay.
  void after(std::chrono::milliseconds delay, std::function<void()> task);

  asio::io_context& io() { return io_; }

  // Stops the workers and joins them; queued tasks that have not started are dropped.
  void shutdown();

 private:
  void work_loop();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kestrovia::core
