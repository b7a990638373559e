/*
 * Work runs on three pools: an io_context served by named worker threads that spin briefly before
 * sleeping, and asio thread pools for blocking and for long work. A work guard keeps run_one from
 * returning while the io_context is idle. shutdown() releases it, stops everything and joins,
 * once, and is also run by the destructor.
 */
#include "core/runtime.h"

#include <pthread.h>

#include <chrono>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "core/main_thread.h"

namespace kestrovia::core {

struct Runtime::Pools {
  Pools(unsigned blocking, unsigned long_work)
      : guard(asio::make_work_guard(io)), blocking(blocking), long_work(long_work) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::thread_pool blocking;
  asio::thread_pool long_work;
};

void set_thread_name(std::string_view name) {
  // Linux holds a thread name in 16 bytes including the terminator, and pthread_setname_np fails
  // on a longer one, so the name is cut to 15 characters.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

Runtime::Runtime(unsigned workers, unsigned blocking, unsigned long_work)
    : pools_(std::make_unique<Pools>(blocking, long_work)) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this, i] {
      set_thread_name("rt-worker-" + std::to_string(i + 1));
      work_loop();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { asio::post(pools_->io, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { asio::post(pools_->blocking, std::move(task)); }

void Runtime::spawn_long(std::function<void()> task) { asio::post(pools_->long_work, std::move(task)); }

// io_context::run, except that a worker that ran out of tasks looks for the next one a moment before
// it sleeps: commands come in bursts, and waking a sleeping worker costs more than a short command.
void Runtime::work_loop() {
  using Clock = std::chrono::steady_clock;
  auto& io = pools_->io;
  while (!io.stopped()) {
    const auto until = Clock::now() + MainThread::kSpinBeforeSleep;
    bool ran = false;
    while (!ran && Clock::now() < until && !io.stopped()) {
      // poll_one runs at most one ready handler without blocking and returns how many it ran.
      ran = io.poll_one() != 0;
      if (!ran) std::this_thread::yield();
    }
    if (!ran) io.run_one();
  }
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(pools_->io, delay);
  // The handler holds the shared timer, keeping it alive until the wait ends. On expiry the task
  // goes to the blocking pool, so it never occupies an io worker; an aborted wait drops the task.
  timer->async_wait([this, timer, task = std::move(task)](const std::error_code& ec) mutable {
    if (!ec) spawn_blocking(std::move(task));
  });
}

void Runtime::shutdown() {
  // exchange makes a second call, such as the destructor's after an explicit one, return at once.
  if (stopped_.exchange(true)) return;
  pools_->guard.reset();
  pools_->io.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  pools_->blocking.stop();
  pools_->long_work.stop();
  pools_->blocking.join();
  pools_->long_work.join();
}

}  // namespace kestrovia::core
