#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/request.h"
#include "core/app_error.h"
#include "host/app.h"
#include "platform/audio.h"
#include "page_api/display_frames.h"

// The three seconds before a recording begins: a small window over the recorded display counts 3, 2, 1
// with a tick sound at each count, and Escape cancels the start.
namespace kestrovia::capture {

inline constexpr std::string_view kCountdownTickEvent = "countdown://tick";
inline constexpr std::string_view kCountdownLabel = "countdown";
inline constexpr int kCountdownCounts = 3;
inline constexpr double kCountdownWindowSize = 260;  // points, square

// The countdown's delays and its sound. The program uses the defaults; tests register a shorter set as a
// managed state instead of sleeping through seconds.
struct CountdownTimings {
  std::chrono::milliseconds tick{1000};          // between two counts
  std::chrono::milliseconds visible_wait{5000};  // at most, for the window to show before the first count
  std::chrono::milliseconds sound_warmup{300};   // after the sound output has started
  std::chrono::milliseconds settle{40};          // after the window is gone, before the capture starts
  std::optional<std::string> sound;              // a WAV file in place of the built-in tick
};

CountdownTimings countdown_timings(host::App& app);

// The tick played at each count: a WAV file of about 60 ms, made here rather than read from the system.
const std::string& tick_sound_wav();

// The sound decoded and checked: not empty and shorter than one second, so that each tick has finished
// before the next one. Errors are the warning's texts.
core::Result<std::shared_ptr<const platform::SoundClip>> tick_clip(std::string_view wav);

// Where the countdown window goes: centred on the display that holds `centre`, else on the first display,
// else on `stand_in` (the target's own frame when no display is known); none when there is nothing.
std::optional<host::Position> countdown_place(const std::vector<page_api::DisplayFrame>& displays,
                                              std::optional<platform::PointF> centre, std::optional<Rect> stand_in);

// The window's place for a target: over the display of the target's centre (a display's region counts,
// a camera is where its window is); none when the target's frame is not found.
std::optional<host::Position> countdown_position(host::App& app, const TargetRef& target);

// "n=3&tickMs=1000", then "&x=&y=&w=260&h=260" when there is a position, numbers in their shortest form.
std::string countdown_query(std::optional<host::Position> where, std::chrono::milliseconds tick);

// Opens the countdown window, holds Escape, counts 3, 2, 1 on the blocking pool with `countdown://tick`
// and the tick sound, then releases Escape, destroys the window and waits a moment so that it is off the
// screen. Blocks its caller (a runtime task, never the main thread). Answers whether all three counts ran
// with no cancel: Escape and a stop request both set `cancel`.
bool capture_countdown(host::App& app, const TargetRef& target, std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace kestrovia::capture
