#include "platform/virtual/answer_thread.h"

#include <pthread.h>

namespace kestrovia::platform {

void AnswerThread::post(std::function<void()> task, Clock::duration delay) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stopping) return;  // the task (and its completion) is destroyed here, unanswered
  s.tasks.emplace(std::pair{Clock::now() + delay, s.next_seq++}, std::move(task));
  if (!thread_.joinable()) thread_ = std::thread(&AnswerThread::run, state_);
  s.wake.notify_one();
}

void AnswerThread::stop() {
  auto& s = *state_;
  std::thread thread;
  decltype(s.tasks) dropped;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    thread = std::move(thread_);
    dropped.swap(s.tasks);
    s.wake.notify_all();
  }
  if (thread.joinable()) {
    // The last owner may let go of the facility from inside one of its own answers.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // `dropped` goes out of scope here, outside the lock: completions may do anything when destroyed.
}

void AnswerThread::run(std::shared_ptr<State> state) {
  pthread_setname_np(pthread_self(), "capture-answers");
  auto& s = *state;
  std::unique_lock lock(s.mutex);
  while (!s.stopping) {
    if (s.tasks.empty()) {
      s.wake.wait(lock);
      continue;
    }
    auto due = s.tasks.begin()->first.first;
    if (Clock::now() < due) {
      s.wake.wait_until(lock, due);
      continue;
    }
    auto task = std::move(s.tasks.begin()->second);
    s.tasks.erase(s.tasks.begin());
    lock.unlock();
    task();
    task = nullptr;  // what the task held (a completion it did not call) is let go on this thread
    lock.lock();
  }
}

}  // namespace kestrovia::platform
