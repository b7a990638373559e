#pragma once

#include "shell/command_table.h"

namespace kestrovia::overlays {

// The on-screen tools' page commands: shapes drawn in the drawing layers, the teleprompter and the
// camera bubble.
void register_ink_commands(shell::CommandTable& table);

}  // namespace kestrovia::overlays
