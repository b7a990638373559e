#pragma once

#include "shell/command.h"

namespace kestrovia::shell {

// The shell's own page commands.
void register_commands(CommandTable& table);

}  // namespace kestrovia::shell
