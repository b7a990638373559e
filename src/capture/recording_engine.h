#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "capture/capture_state.h"
#include "capture/request.h"
#include "core/app_error.h"
#include "host/app.h"
#include "platform/screen.h"

namespace kestrovia::notify {
struct Notice;
}

// What the recording engine asks of the rest of the application, in one place, and the few waits of
// its own that are not the capture facility's.
namespace kestrovia::capture {

// The recording states the menu-bar menu shows.
enum class TrayRecordingState { Idle, Recording, Paused, Saving };

// Every call the engine makes into another subsystem. The countdown, the pointer telemetry, the
// notifications and the stop request are wired to their implementations. The members of subsystems
// that do not exist yet (the update flow, the camera bubble, the menu-bar menu, the drawing layers, the
// repair of fragmented MP4 files) do nothing until their owners set them at start-up, before the first
// recording.
struct RecordingNeighbours {
  // ---- subsystems not built yet: no-ops until their owners fill them in ----
  // The update flow: a recording is starting (a running download waits), and no recording is busy any
  // more (a held-back download or check may go on).
  std::function<void(host::App&)> updates_recording_started = [](host::App&) {};
  std::function<void(host::App&)> updates_after_recording = [](host::App&) {};
  // The camera bubble: re-evaluate whether it shows; move it onto the recorded display (runs on the
  // blocking pool, nobody waits for it); put it back where it was.
  std::function<void(host::App&)> bubble_refresh = [](host::App&) {};
  std::function<void(host::App&, TargetKind, std::uint32_t id)> bubble_to_recorded_display =
      [](host::App&, TargetKind, std::uint32_t) {};
  std::function<void(host::App&)> bubble_put_back = [](host::App&) {};
  // The menu-bar menu's recording items and tooltip.
  std::function<void(host::App&, TrayRecordingState)> tray_show_recording_state = [](host::App&,
                                                                                      TrayRecordingState) {};
  // The drawing layers and the while-recording shortcuts: on while recording, off while paused or after.
  std::function<void(host::App&, bool on)> ink_follow_recording = [](host::App&, bool) {};
  // The duration repair of a fragmented MP4 that a camera recording left when the application quit.
  std::function<core::VoidResult(const std::filesystem::path&)> fmp4_repair_durations =
      [](const std::filesystem::path&) -> core::VoidResult { return {}; };

  // ---- built ----
  // Blocks for the three counts; true when they ran to their end.
  std::function<bool(host::App&, const TargetRef&, std::shared_ptr<std::atomic<bool>> cancel)> countdown;
  std::function<core::Result<std::shared_ptr<TelemetryHandle>>(
      host::App&, platform::CaptureRect frame, std::shared_ptr<RecordingClock> clock, std::filesystem::path path,
      bool keyboard_timing, double scale)>
      telemetry_start;
  // Ends the telemetry thread; the result is the outcome of writing its file.
  std::function<core::VoidResult(TelemetryHandle&)> telemetry_stop;
  std::function<void(host::App&, const notify::Notice&)> notify_show;
  std::function<void(host::App&)> request_recording_stop;

  RecordingNeighbours();
};

struct RecordingTimings {
  // Replaces the save time-out that the recording's length gives (tests of a segment that never ends).
  std::optional<std::chrono::milliseconds> save_timeout;
  // After the microphone is turned off the stream runs this long before it is stopped, so the last
  // sound reaches the file.
  std::chrono::milliseconds microphone_settle{300};
};

// A managed state, registered at start-up; absent, the engine uses the defaults.
struct RecordingEngine {
  RecordingNeighbours neighbours;
  RecordingTimings timings;
};

RecordingEngine& recording_engine(host::App& app);

// The instant as the capture state reads it (tests give the state a clock of their own).
Instant engine_now(host::App& app);

}  // namespace kestrovia::capture
