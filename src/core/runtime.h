#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrovia::core {

// Names the calling thread; Linux allows 15 bytes, so longer names are cut.
void set_thread_name(std::string_view name);

// The async runtime: a few worker threads for asynchronous commands and timers, a separate blocking pool
// for short work that waits (files, capture calls, system tools), so a slow call never starves the
// command workers, and a pool of its own for long work (downloads and other network transfers), so that
// no number of slow transfers can delay a screenshot.
class Runtime {
 public:
  explicit Runtime(unsigned workers = 4, unsigned blocking = 8, unsigned long_work = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  // Work that may take minutes: a transfer over the network. Each has its own bound (time-outs, a
  // cancel); tasks beyond the pool's threads wait for one of them, never for the blocking pool.
  void spawn_long(std::function<void()> task);
  // Runs task on the blocking pool after delay.
  void after(std::chrono::milliseconds delay, std::function<void()> task);

  // Stops the workers and joins them; queued tasks that have not started are dropped.
  void shutdown();

 private:
  void work_loop();

  // The asio pools live in the .cpp: this header is included by nearly every file, and asio is heavy
  // to compile.
  struct Pools;
  std::unique_ptr<Pools> pools_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kestrovia::core
