#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/app_error.h"
#include "platform/capture_dialog.h"
#include "platform/screen.h"

// Bounded waits for the system's capture facility. Its calls answer later on threads of their own; a
// caller waits for the answer on a one-shot channel until a monotonic deadline, and a late answer is
// dropped. The capture facility can hang for minutes after a system update or a permission change, so
// no caller may wait on it without this.
namespace kestrovia::capture {

inline constexpr std::string_view kCaptureTarget = "kestrovia_lib::capture";
inline constexpr std::string_view kCaptureSystemTarget = "kestrovia_lib::capture::macos";

// Said when the capture facility does not answer in time (U+2019 apostrophes).
inline constexpr std::string_view kNotResponding =
    "macOS\u2019s screen capture isn\u2019t responding right now. It usually comes back within a minute or two.";
// The same sentence naming the desktop in use.
std::string capture_not_responding();
// The text of an answer that carries neither a value nor an error.
inline constexpr std::string_view kNoReason = "ScreenCaptureKit gave no reason";

// How long the capture facility and the main thread are waited for. Process-wide; tests shorten them
// (through ScopedCaptureWaits) so that a hang is seen without waiting ten seconds.
struct CaptureWaits {
  std::chrono::milliseconds answer{10'000};       // every call of the capture facility
  std::chrono::milliseconds screen_names{2'000};  // the screen names read on the main thread
};

CaptureWaits capture_waits();
void set_capture_waits(CaptureWaits waits);

class ScopedCaptureWaits {
 public:
  explicit ScopedCaptureWaits(CaptureWaits waits) : saved_(capture_waits()) { set_capture_waits(waits); }
  ~ScopedCaptureWaits() { set_capture_waits(saved_); }
  ScopedCaptureWaits(const ScopedCaptureWaits&) = delete;
  ScopedCaptureWaits& operator=(const ScopedCaptureWaits&) = delete;

 private:
  CaptureWaits saved_;
};

// Permission when the text (any case) holds "declined", "permission" or "not authorized"; Capture
// otherwise. The text is kept as it stands.
core::AppError capture_error_from_text(std::string_view text);

// The error of a call that did not answer in time: logs "capture: {} did not answer in {}s" and answers
// Service with the not-responding sentence.
core::AppError capture_timed_out(std::string_view label, std::chrono::milliseconds waited);

// A one-shot channel for one answer of the capture facility. `completion()` is handed to the call; the
// caller then waits. When the completion is dropped without being called, the wait ends at once as
// unanswered.
template <class T>
class AnswerChannel {
 public:
  AnswerChannel() : shared_(std::make_shared<Shared>()) {}

  platform::CaptureCompletion<T> completion() {
    auto sender = std::make_shared<Sender>(shared_);
    return [sender](std::optional<T> value, std::optional<std::string> error) {
      sender->send(std::move(value), std::move(error));
    };
  }

  struct Received {
    bool answered = false;
    std::optional<T> value;
    std::optional<std::string> error;
  };

  // Waits at most `timeout`, and longer while the desktop's sharing dialog is open: the person may take
  // minutes there, and the full wait starts anew once the dialog has gone.
  Received receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool asking = false;
    while (!shared_->closed) {
      const auto now = std::chrono::steady_clock::now();
      const bool open = platform::capture_dialog_open();
      if (open || asking) deadline = std::max(deadline, now + timeout);
      asking = open;
      if (!open && now >= deadline) break;
      // The dialog's state is looked at again now and then: it opens and closes on other threads.
      shared_->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)),
                             [&] { return shared_->closed; });
    }
    Received out;
    if (shared_->answered) {
      out.answered = true;
      out.value = std::move(shared_->value);
      out.error = std::move(shared_->error);
    }
    // Whatever comes later has nobody to receive it.
    shared_->closed = true;
    return out;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
    bool answered = false;
    std::optional<T> value;
    std::optional<std::string> error;
  };

  // Owned by the completion: its last copy going away without an answer closes the channel.
  struct Sender {
    explicit Sender(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    ~Sender() {
      std::lock_guard lock(shared->mutex);
      if (!shared->closed) {
        shared->closed = true;
        shared->cv.notify_all();
      }
    }
    void send(std::optional<T> value, std::optional<std::string> error) {
      std::lock_guard lock(shared->mutex);
      if (shared->closed) return;  // late, or a second answer
      shared->closed = true;
      shared->answered = true;
      shared->value = std::move(value);
      shared->error = std::move(error);
      shared->cv.notify_all();
    }
    std::shared_ptr<Shared> shared;
  };

  std::shared_ptr<Shared> shared_;
};

// Waits for a call that answers a value: the value, the error's kind by its text, Capture "ScreenCaptureKit
// gave no reason" for an answer with neither, or the time-out.
template <class T>
core::Result<T> capture_wait_value(AnswerChannel<T>& channel, std::string_view label) {
  auto waited = capture_waits().answer;
  auto got = channel.receive(waited);
  if (!got.answered) return core::fail(capture_timed_out(label, waited));
  if (got.value) return std::move(*got.value);
  return core::fail(capture_error_from_text(got.error ? *got.error : std::string(kNoReason)));
}

// For calls whose completion reports only an optional error (starting and stopping a stream, updating
// its filter): no error is success.
using ErrorChannel = AnswerChannel<std::monostate>;
core::VoidResult capture_wait_answer(ErrorChannel& channel, std::string_view label);

}  // namespace kestrovia::capture
