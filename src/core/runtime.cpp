#include "core/runtime.h"

#include <pthread.h>

namespace kestrovia::core {

void set_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

Runtime::Runtime(unsigned workers, unsigned blocking) : guard_(asio::make_work_guard(io_)), blocking_(blocking) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this, i] {
      set_thread_name("rt-worker-" + std::to_string(i + 1));
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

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
