/*
 * Turns the capture facility's answers into application errors and holds the process-wide wait
 * lengths. The lengths live in two atomics that capture_waits reads and set_capture_waits writes.
 * capture_wait_answer reads them at each call and waits on the channel. A missing answer becomes
 * the time-out error, and an error text becomes Permission or Capture by its wording.
 */
#include "capture/watchdog.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/desktop_words.h"

namespace kestrovia::capture {

namespace {

// Millisecond counts, atomic so that a wait on any thread reads the current length; they start at
// the same 10 s and 2 s as CaptureWaits.
std::atomic<std::chrono::milliseconds::rep> g_answer_ms{10'000};
std::atomic<std::chrono::milliseconds::rep> g_names_ms{2'000};

bool contains_ignoring_case(std::string_view text, std::string_view phrase) {
  auto it = std::search(text.begin(), text.end(), phrase.begin(), phrase.end(), [](char a, char b) {
    // Each byte goes through unsigned char, since std::tolower is undefined for negative values
    // other than EOF.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

}  // namespace

CaptureWaits capture_waits() {
  return {std::chrono::milliseconds(g_answer_ms.load()), std::chrono::milliseconds(g_names_ms.load())};
}

void set_capture_waits(CaptureWaits waits) {
  g_answer_ms.store(waits.answer.count());
  g_names_ms.store(waits.screen_names.count());
}

core::AppError capture_error_from_text(std::string_view text) {
  for (std::string_view phrase : {"declined", "permission", "not authorized"}) {
    if (contains_ignoring_case(text, phrase)) return core::AppError::permission(std::string(text));
  }
  return core::AppError::capture(std::string(text));
}

std::string capture_not_responding() {
  return fmt::format(
      "{}\u2019s screen capture isn\u2019t responding right now. It usually comes back within a minute or two.",
      platform::desktop_words().system_start);
}

core::AppError capture_timed_out(std::string_view label, std::chrono::milliseconds waited) {
  // Whole seconds, as the sentence is read by people; a shortened wait (tests) reads as a fraction.
  auto seconds = std::chrono::duration<double>(waited).count();
  core::log_warn(kCaptureSystemTarget, "capture: {} did not answer in {}s", label, seconds);
  return core::AppError::service(capture_not_responding());
}

core::VoidResult capture_wait_answer(ErrorChannel& channel, std::string_view label) {
  auto waited = capture_waits().answer;
  auto got = channel.receive(waited);
  if (!got.answered) return core::fail(capture_timed_out(label, waited));
  if (got.error) return core::fail(capture_error_from_text(*got.error));
  return {};
}

}  // namespace kestrovia::capture
