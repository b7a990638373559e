#pragma once

#include <string>

#include "core/app_error.h"

namespace kestrovia::platform {

// The program that opens the desktop's settings: $KESTROVIA_SETTINGS_OPENER when it is set and not
// empty, else "xdg-open".
std::string settings_opener_from_environment();

// Runs `program` (looked up in PATH when it names no folder) with `argument` as its one argument, with
// no shell in between, and waits for it on the calling thread. Io when it cannot be started or waited
// for; otherwise whether it exited normally with status 0.
core::Result<bool> run_and_wait(const std::string& program, const std::string& argument);

}  // namespace kestrovia::platform
