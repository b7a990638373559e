#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "host/app.h"
#include "scroll/wheel_input.h"
#include "shortcuts/bindings.h"

// Auto-Scroll during a recording: the window under the pointer scrolls by itself, smoothly, while the
// shortcut is held (Hold) or until it is stopped (Toggle). One glide at a time; each has its own thread
// "auto-scroll" that eases in, posts the wheel steps and eases out when told to stop.
namespace kestrovia::scroll {

using shortcuts::AutoScrollMode;

inline constexpr std::string_view kAutoScrollTarget = "kestrovia_lib::autoscroll";
// Holder bit of the shared Escape key.
inline constexpr std::uint8_t kAutoScrollEscapeHolder = 1;

const char* mode_text(AutoScrollMode mode);

// The speed for the stored preference's text: "slow" 60, "medium" 120, "fast" 240 points a second;
// anything else 120.
double scroll_speed_for(const std::optional<std::string>& pref);
// The same, read from the store's answer for the capture preferences.
double scroll_speed_from_prefs(std::string_view store_answer);

// What other subsystems lend Auto-Scroll; set once at start-up, each optional.
struct AutoScrollHooks {
  // A recording runs and is not paused.
  std::function<bool()> recording_running;
  std::function<void(std::uint8_t holder)> escape_hold;
  std::function<void(std::uint8_t holder)> escape_release;
  std::function<void(bool checked)> mark_menu;
  // Tells the user Auto-Scroll needs the right to synthesise input.
  std::function<void()> notify_not_allowed;
  // The speed preference's answer; none when it cannot be read.
  std::function<std::optional<std::string>()> prefs;
};

// Managed state.
class AutoScroll {
 public:
  AutoScrollHooks hooks;
  // The glides' clock; tests use their own.
  Pacer pacer = Pacer::real();

  ~AutoScroll();

  struct Slot {
    std::shared_ptr<std::atomic<bool>> stop;
    std::uint64_t generation = 0;
    AutoScrollMode mode = AutoScrollMode::Hold;
  };
  std::mutex mutex;
  std::optional<Slot> slot;
  std::atomic<std::uint64_t> next_generation{0};

  // Starts a thread for a glide; joins the ones that have ended. False when the thread cannot start.
  bool start_thread(std::function<void()> body);
  // At exit: every glide is told to stop and its thread joined.
  void shutdown();

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mutex_;
  std::vector<Running> threads_;
};

void autoscroll_start(host::App& app, AutoScrollMode mode);
std::optional<AutoScrollMode> autoscroll_mode(host::App& app);
void autoscroll_stop(host::App& app);

// The body of the thread "auto-scroll" without its start and end bookkeeping: eases in, posts wheel
// steps through the pointer's target, and eases out once `stop` is set. Answers the points sent.
std::int64_t autoscroll_glide(platform::Input* input, std::atomic<bool>& stop, double speed, AutoScrollMode mode,
                              const Pacer& pacer);

core::VoidResult autoscroll_setup(host::App& app);
void autoscroll_teardown(host::App& app);

}  // namespace kestrovia::scroll
