#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_state.h"
#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"
#include "media/media_dir.h"

// The end of a recording: the running recording becomes a saving one, its telemetry, last segment,
// microphone and stream end, every segment is waited for, the segments are joined, and the outcome is
// described as a RecordingResult.
namespace kestrovia::capture {

struct RecordingResult {
  std::string id;
  std::string name;                           // "{id}.mp4"
  std::optional<std::string> telemetry_name;  // "{id}.telemetry.json" when the telemetry file was written
  std::uint64_t bytes = 0;                    // size of `name`; 0 when it cannot be read
  std::uint64_t duration_ms = 0;              // what was recorded, pauses excluded
  RecordingGeometry geometry;
  bool has_audio = false;
  std::optional<std::string> interrupted;  // the first failure met while the recording was still kept

  // {"id", "name", "telemetryName", "bytes", "durationMs", "geometry", "hasAudio"} and "interrupted" only
  // when there is one.
  Json to_json() const;
};

// 30 seconds plus half of what was recorded, at most 10 minutes: the bound of every wait of the save
// that is not a call of the capture facility.
std::chrono::milliseconds save_timeout(Span recorded);

// Saves a screen recording whose session was taken out of the running recording; the session is used up.
// Blocks for as long as the stream and the segments take (bounded by the save time-out); never on the
// main thread. Files go into `folder`.
core::Result<RecordingResult> capture_stop_and_save(host::App& app, std::unique_ptr<RecordingSession> session,
                                                    const std::string& id, const std::filesystem::path& folder,
                                                    Instant started);

// `recording_stop`: running → saving → idle, the save in between; blocking. Whatever the save answers,
// the state is idle again afterwards.
core::Result<RecordingResult> capture_stop_recording(host::App& app, CaptureState& state, media::MediaDir& dir);

// At the application's final exit: a recording still running is taken out and saved into the current
// captures folder (a camera recording's partial file is moved into place and repaired); a failure is
// logged. No event is sent and the saving slot is not used.
void capture_finalise_on_exit(host::App& app);

}  // namespace kestrovia::capture
