#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_state.h"
#include "capture/recording_delegate.h"
#include "capture/request.h"
#include "capture/targets.h"
#include "core/app_error.h"
#include "host/app.h"
#include "media/media_dir.h"
#include "platform/screen.h"

// The start of a recording: refusals, the countdown, then either the camera (its page records, the
// native side keeps the state) or a capture stream writing one MP4 file with pointer telemetry beside it.
namespace kestrovia::capture {

// The output that writes one segment's MP4 file, reporting to the recording's delegate. Invalid "media
// path is not UTF-8" for a path the capture facility cannot be given.
core::Result<std::shared_ptr<platform::RecordingOutput>> capture_recording_output(
    host::App& app, const std::filesystem::path& path, const std::shared_ptr<RecordingDelegate>& delegate);

// The stream configuration of a recording and the scale it ends up recorded at (pixels per point).
struct RecordingConfig {
  platform::StreamConfig config;
  double scale = 1;
};

// What the request asks of the resolved target: standard resolution (one pixel per point, even and at
// least 2 on each side) on a display whose scale is above 1, the frame rate, the sound and the pointer.
// The pointer setting is the request's; the start turns it off while pointer telemetry runs.
RecordingConfig recording_config(const ResolvedTarget& resolved, const RecordingRequest& request);

// A recording must not replace anything in the captures folder: Invalid "a capture with that name
// already exists: {}" naming the first of the recording's files ("{id}.mp4", its telemetry, its joined
// file, its part files) that is already in `folder`.
core::VoidResult recording_names_free(const std::filesystem::path& folder, const RecordingRequest& request);
core::AppError capture_name_taken(std::string_view name);

// The whole start, blocking: answers the status of the new recording.
core::Result<RecordingStatus> capture_start_recording(host::App& app, CaptureState& state, media::MediaDir& dir,
                                                      RecordingRequest request);

// A window of the application was built while a display recording with its own windows runs: the
// stream's filter is rebuilt from the registry so the window shows. Blocks for up to the capture wait;
// run it on the blocking pool. Nothing happens without such a recording.
void recording_let_own_windows_in(host::App& app);

}  // namespace kestrovia::capture
