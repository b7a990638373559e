#pragma once

#include <string>
#include <vector>

#include "core/app_error.h"
#include "host/app.h"

namespace kestrovia::shell {

// The setup hook: brings up the other subsystems in their fixed order once the event loop runs and
// before any window exists, opens the first window and starts the background work. Runs once, on the
// main thread. An error ends start-up; the states registered before it stay registered.
core::VoidResult setup_app(host::App& app, const std::vector<std::string>& args);

// Step 1: with the desktop's notification service, its categories and the click handler; without one,
// notifications go through the shell's plain route.
void setup_notifications(host::App& app);

// Step 20: no window with "--background" among the arguments (the exact argument), else the home window.
core::VoidResult open_first_window(host::App& app, const std::vector<std::string>& args);

// Stops and joins the threads the shell started (the panel watch, the teleprompter savers), before
// the runtime and the host go away.
void stop_shell_threads(host::App& app);

}  // namespace kestrovia::shell
