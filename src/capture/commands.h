#pragma once

#include "shell/command.h"

namespace kestrovia::capture {

// The page commands of capture targets, screenshots, previews, application icons and the pointer's
// display.
void register_commands(shell::CommandTable& table);

}  // namespace kestrovia::capture
