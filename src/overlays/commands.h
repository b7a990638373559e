#pragma once

#include "shell/command.h"

namespace kestrovia::overlays {

// The page commands of the window and area pickers and of the window outline.
void register_commands(shell::CommandTable& table);

}  // namespace kestrovia::overlays
