#pragma once

#include <string>

#include "core/app_error.h"
#include "host/app.h"

namespace kestrovia::shell {

// The recording engine's states, and what it needs to know of the application's own windows: their
// numbers as the capture facility sees them, so that a display capture can leave them out or let them in.
core::VoidResult capture_setup(host::App& app);
// Ends what capture_setup tied to the host; before the host goes.
void capture_teardown(host::App& app);
// A window went away: the recording engine forgets its number.
void capture_window_destroyed(host::App& app, const std::string& label);
// The home and recorder windows' microphone meters stop with them, on the blocking pool.
void mic_meter_window_destroyed(host::App& app, const std::string& label);

}  // namespace kestrovia::shell
