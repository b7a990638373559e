#pragma once

#include "shell/command.h"

namespace kestrovia::scroll {

// The page commands of the scrolling capture: start, stop, Auto-Scroll and the live preview.
void register_commands(shell::CommandTable& table);

}  // namespace kestrovia::scroll
