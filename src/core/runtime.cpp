#include "core/runtime.h"

#include <pthread.h>

#include <chrono>

#include "core/main_thread.h"

namespace kestrovia::core {

void set_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

Runtime::Runtime(unsigned workers, unsigned blocking) : guard_(asio::make_work_guard(io_)), blocking_(blocking) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this, i] {
      set_thread_name("rt-worker-" + std::to_string(i + 1));
      work_loop();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

// io_context::run, except that a worker that ran out of tasks looks for the next one a moment before
// it sleeps: commands come in bursts, and waking a sleeping worker costs more than a short command.
void Runtime::work_loop() {
  using Clock = std::chrono::steady_clock;
  while (!io_.stopped()) {
    const auto until = Clock::now() + MainThread::kSpinBeforeSleep;
    bool ran = false;
    while (!ran && Clock::now() < until && !io_.stopped()) {
      ran = io_.poll_one() != 0;
      if (!ran) std::this_thread::yield();
    }
    if (!ran) io_.run_one();
  }
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timer->async_wait([this, timer, task = std::move(task)](const std::error_code& ec) mutable {
    if (!ec) spawn_blocking(std::move(task));
  });
}

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace kestrovia::core
