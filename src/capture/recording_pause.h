#pragma once

#include "capture/capture_state.h"
#include "core/app_error.h"
#include "host/app.h"
#include "media/media_dir.h"

// Pausing a screen recording ends its current segment; resuming starts the next segment file while the
// stream runs on. A camera recording only stops and restarts its status clock.
namespace kestrovia::capture {

// Invalid "no recording is running to pause or resume" without a running recording; a recording already
// paused answers its status again.
core::Result<RecordingStatus> capture_pause(host::App& app, CaptureState& state);

// The next segment goes into the current captures folder as "{id}.part{k}.mp4". A recording that is not
// paused answers its status again (the folder is still checked).
core::Result<RecordingStatus> capture_resume(host::App& app, CaptureState& state, media::MediaDir& dir);

// The "pause" action of the shortcuts and the menu-bar menu: pauses a recording that records, resumes
// one that is paused, on the blocking pool; returns at once. Nothing happens without a running recording.
void recording_toggle_pause(host::App& app);

}  // namespace kestrovia::capture
