#include "core/main_thread.h"

namespace kestrovia::core {

bool MainThread::post(Task task) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(task));
    waker = waker_;
  }
  wake_.notify_one();
  if (waker) waker();
  return true;
}

bool MainThread::on_main_thread() const {
  std::lock_guard lock(mutex_);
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
      wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    dropped.swap(queue_);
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
    dropped.swap(queue_);
  }
}

}  // namespace kestrovia::core
