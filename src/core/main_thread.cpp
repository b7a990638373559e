/*
 * A task queue is drained by one thread at a time, either by run()'s own loop or by a toolkit's
 * loop through attach(), run_queued() and detach(). Producers push under the mutex, mirror the
 * size into queued_ and then wake the consumer through both the condition variable and the
 * attached waker. Tasks left when a loop ends are destroyed unrun.
 */
#include "core/main_thread.h"

#include <chrono>

namespace kestrovia::core {

bool MainThread::post(Task task) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // The waker is copied under the lock and called after it is released, so it runs without the
    // mutex held.
    waker = waker_;
  }
  wake_.notify_one();
  if (waker) waker();
  return true;
}

void MainThread::spin_for_task() const {
  const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

bool MainThread::on_main_thread() const {
  std::lock_guard lock(mutex_);
  // running_ is checked too, so after run() or detach() has ended, no thread counts as main, and
  // run_sync posts instead of running inline.
  return running_ && thread_id_ == std::this_thread::get_id();
}

bool MainThread::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void MainThread::run() {
  {
    std::lock_guard lock(mutex_);
    thread_id_ = std::this_thread::get_id();
    running_ = true;
  }
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      // The spin runs without the lock, so producers can post meanwhile; the wait below then
      // sleeps only if nothing arrived.
      if (queue_.empty() && !stopped_) {
        lock.unlock();
        spin_for_task();
        lock.lock();
      }
      wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      // An empty queue here means stopped_ is set; tasks still queued at stop keep running until
      // the queue drains.
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    task();
  }
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    dropped.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
  }
  // Destroyed outside the lock: a dropped run_sync task releases its waiter here.
}

void MainThread::stop() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    waker = waker_;
  }
  wake_.notify_all();
  if (waker) waker();
}

void MainThread::attach(std::function<void()> wake) {
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    thread_id_ = std::this_thread::get_id();
    running_ = true;
    waker_ = wake;
    // A task posted or a stop made before attach found no waker to call, so the toolkit is woken
    // once now.
    waiting = !queue_.empty() || stopped_;
  }
  if (waiting && wake) wake();
}

bool MainThread::run_queued() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return !stopped_;
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    task();
  }
}

void MainThread::detach() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    stopped_ = true;
    waker_ = nullptr;
    // The swapped-out tasks are destroyed on leaving, outside the lock, as at the end of run().
    dropped.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
  }
}

}  // namespace kestrovia::core
