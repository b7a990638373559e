#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovia::platform {

// A question to the person with two buttons, shown outside any window (the assistants' consent and their
// requests to move files to the Trash).
struct ConfirmRequest {
  std::string title;
  std::string message;
  std::string confirm;
  std::string cancel;
  std::chrono::seconds timeout{120};
};

// The one answer of a dialog. The dialog's side gives it once; the asking side waits in short steps so
// that it can stop waiting when the question no longer matters.
class ConfirmAnswer {
 public:
  void give(bool confirmed) {
    {
      std::lock_guard lock(mutex_);
      if (answer_ || gone_) return;
      answer_ = confirmed;
    }
    changed_.notify_all();
  }
  // The dialog ended without an answer (it could not be shown).
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
    }
    changed_.notify_all();
  }
  enum class State { Waiting, Confirmed, Refused, Gone };
  State wait_for(std::chrono::milliseconds step) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, step, [&] { return answer_.has_value() || gone_; });
    if (answer_) return *answer_ ? State::Confirmed : State::Refused;
    return gone_ ? State::Gone : State::Waiting;
  }
  // Set by the asking side when it stops waiting; a dialog still on screen may close itself then.
  void withdraw() {
    {
      std::lock_guard lock(mutex_);
      withdrawn_ = true;
    }
    changed_.notify_all();
  }
  bool withdrawn() {
    std::lock_guard lock(mutex_);
    return withdrawn_;
  }
  bool wait_withdrawn(std::chrono::milliseconds step) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, step, [&] { return withdrawn_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> answer_;
  bool gone_ = false;
  bool withdrawn_ = false;
};

class ConfirmPrompt {
 public:
  virtual ~ConfirmPrompt() = default;
  // Shows the dialog and returns at once; the answer arrives on `answer`. A dialog that cannot be shown
  // abandons the answer.
  virtual void ask(const ConfirmRequest& request, std::shared_ptr<ConfirmAnswer> answer) = 0;
};

}  // namespace kestrovia::platform
