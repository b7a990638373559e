#pragma once

#include <string>

#include "core/app_error.h"
#include "host/app.h"

namespace kestrovia::shell {

// The voice-over takes and the transcription jobs, registered empty.
core::VoidResult voice_setup(host::App& app);
// A window went away: its voice-over take is discarded on the blocking pool, whatever the window, so that
// no microphone records with no control left to stop it.
void voice_over_window_destroyed(host::App& app, const std::string& label);
// The final exit: every take still recording is discarded, one after the other, on the calling thread.
void voice_over_exit(host::App& app);

}  // namespace kestrovia::shell
