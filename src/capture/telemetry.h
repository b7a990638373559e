#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "capture/capture_state.h"
#include "capture/telemetry_events.h"
#include "core/app_error.h"
#include "host/app.h"
#include "platform/screen.h"

// The pointer telemetry of a screen recording: a thread that follows the pointer, its clicks and scrolls
// and, when asked and allowed, the times of key presses, and writes them beside the recording when it
// stops, together with the strokes drawn over the screen and the pointer hints an assistant added.
namespace kestrovia::capture {

inline constexpr std::string_view kTelemetryThreadName = "ptr-telemetry";  // 15 bytes at most

// What other subsystems add while a recording's telemetry runs. One per process, present only from
// telemetry_start until its thread ends.
struct TelemetryStore {
  std::vector<Stroke> strokes;
  std::vector<PointerHint> hints;
  std::shared_ptr<RecordingClock> clock;
  platform::CaptureRect frame;  // the recorded frame in global points
};

// Appends a finished stroke (points relative to the recorded frame); nothing when no telemetry runs.
void telemetry_add_stroke(Stroke stroke);

// The recording's active time at `now` in whole milliseconds; none without telemetry, before the clock
// starts and while the recording is paused.
std::optional<std::uint64_t> telemetry_now_ms(Instant now);

// A shape drawn over the screen, in global points, for the recording's marks.
struct DrawnShape {
  std::string tool;
  std::vector<platform::PointF> points;
  std::string color;
  double thickness = 0;
  std::optional<std::uint64_t> start_ms;  // when the pointer went down, on the recording clock
};

// Keeps a shape whose end is `now`: its points moved onto the recorded frame and limited to it. Nothing is
// kept (false) when no telemetry runs, the recording clock has no time now, or no point lies inside the
// frame. One lock covers the clock, the frame and the list, so a shape never lands in a later recording.
bool telemetry_keep_shape(Instant now, const DrawnShape& shape);

enum class HintOutcome {
  NotRecording,  // no telemetry runs, or the recording clock has no time now (not started, paused)
  Outside,       // the position is not inside the recorded frame
  TooSoon,       // neither it nor the last hint is a click, and the last one is less than 50 ms old
  Kept,
};

// An assistant's word on where the pointer is, in global points.
HintOutcome telemetry_add_pointer_hint(platform::PointF where, bool click);
HintOutcome telemetry_add_pointer_hint_at(Instant now, platform::PointF where, bool click);

// The recorded frame, for the drawing layers placed over it; none when no telemetry runs.
std::optional<platform::CaptureRect> telemetry_frame();

// Whether drawing is armed: clicks made meanwhile are marked. Set and cleared by the drawing subsystem;
// cleared when the telemetry thread ends.
void telemetry_set_ink_armed(bool armed);
bool telemetry_ink_armed();

// How the telemetry thread tells time and how long one round of its loop waits for events. The program
// uses the defaults; tests register their own clock as a managed state.
struct TelemetryTimings {
  std::function<Instant()> now;  // none: the monotonic clock
  std::chrono::milliseconds round{20};
};

class TelemetryRunLoop;

// The running thread, kept in the recording's session. Destroying it stops the thread (the file is then
// written all the same).
struct TelemetryHandle {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TelemetryRunLoop> run_loop;
  std::thread thread;
  std::shared_ptr<core::VoidResult> result;  // the file's outcome, set by the thread as it ends

  TelemetryHandle();
  TelemetryHandle(const TelemetryHandle&) = delete;
  TelemetryHandle& operator=(const TelemetryHandle&) = delete;
  ~TelemetryHandle();
};

// Makes the store (replacing any earlier one), starts the thread and waits until its tap runs. Fails with
// the system's error when the thread cannot be started, or with Permission "the pointer could not be
// followed" when no tap can be had.
core::Result<std::shared_ptr<TelemetryHandle>> telemetry_start(host::App& app, platform::CaptureRect frame,
                                                               std::shared_ptr<RecordingClock> clock,
                                                               std::filesystem::path path, bool keyboard_timing,
                                                               double scale);

// Stops the thread and waits for it: whether the file was written. A second stop answers the same.
core::VoidResult telemetry_stop(TelemetryHandle& handle);

}  // namespace kestrovia::capture
