#pragma once

#include "shell/command.h"

namespace kestrovia::overlays {

// The page commands of the window and area pickers and of the window outline.
#include "shell/command_table.h"

namespace kestrovia::overlays {

// The on-screen tools' page commands: shapes drawn in the drawing layers, the teleprompter and the
// camera bubble.
void register_commands(shell::CommandTable& table);

}  // namespace kestrovia::overlays
