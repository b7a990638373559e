#pragma once

#include <atomic>
#include <chrono>

#include "host/app.h"

namespace kestrovia::page_api {

// A boolean that is set once and read without a lock afterwards; a second set keeps the first value.
class SetOnceFlag {
 public:
  // false when the flag had been set before (its value then stays).
  bool set(bool value) {
    int expected = kUnset;
    return state_.compare_exchange_strong(expected, value ? 1 : 0, std::memory_order_acq_rel);
  }
  // Unset reads as false.
  bool get() const { return state_.load(std::memory_order_acquire) == 1; }
  bool is_set() const { return state_.load(std::memory_order_acquire) != kUnset; }

 private:
  static constexpr int kUnset = -1;
  std::atomic<int> state_{kUnset};
};

// The application's life-long switches. One set exists per application; in the program that is per
// process, and tests that build several applications in one process get a fresh set each time.
struct ShellFlags {
  // Set once the application has begun to quit, never cleared: closing windows then never bring
  // back the home window.
  std::atomic<bool> QUITTING{false};
  // From the application menu's Close until a short while after it.
  std::atomic<bool> MENU_CLOSING{false};
  // true: notifications go through the system's notification centre; false or unset: through the
  // shell's notification facility.
  SetOnceFlag NOTIFY_NATIVE;
};

// The fixed delays of the shell. Tests shorten them instead of sleeping through them.
struct ShellTimings {
  // Follow-up work that must see the window set after a window has gone (Dock icon, camera
  // bubble, the end of MENU_CLOSING).
  std::chrono::milliseconds settle{250};
  // How often the floating panels' collection behaviour is checked.
  std::chrono::milliseconds fullscreen_panel_period{5000};
  // How long the teleprompter must rest before its frame is saved.
  std::chrono::milliseconds teleprompter_quiet{300};
};

// The registered ones; an application built without them (a bare test handle) gets defaults that
// are its own for the life of the process.
// The shell's own state of type T, registered at start-up. Before that (or in a bare test app) a
// process-wide default stands in, so callers never need to check.
template <class T>
T& shell_state(host::App& app) {
  if (auto state = app.states.try_get<T>()) return *state;
  static T fallback;
  return fallback;
}

ShellFlags& shell_flags(host::App& app);
ShellTimings shell_timings(host::App& app);

}  // namespace kestrovia::page_api
