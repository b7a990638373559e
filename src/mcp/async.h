#pragma once

// The single-threaded coroutine runtime of kestrovia-mcp: Asio awaitables, a deadline helper and an
// asynchronous lock. Only the server's own sources include this.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrovia::mcp {

using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;

// Waits until `deadline` or until the timer is cancelled; never throws for either.
inline awaitable<void> wait_until(asio::steady_timer& timer, Clock::time_point deadline) {
  timer.expires_at(deadline);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Runs `op` until it completes or `deadline` passes; at the deadline the operation is cancelled (its
// socket operations end) and nothing is answered.
template <class T>
awaitable<std::optional<T>> within(awaitable<T> op, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto result = co_await (std::move(op) || wait_until(timer, deadline));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

// A lock for coroutines of one thread: a waiter is resumed in turn when the holder releases it. A waiter
// cancelled while it waits leaves the queue and never holds the lock.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        m_ = std::exchange(other.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  awaitable<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(waiter);
    co_await wait_until(waiter->timer, Clock::time_point::max());
    if (waiter->granted) co_return Guard(this);
    std::erase(waiters_, waiter);
    throw std::system_error(asio::error::operation_aborted);
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kestrovia::mcp
