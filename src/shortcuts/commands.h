#pragma once

#include "shell/command.h"

namespace kestrovia::shortcuts {

void register_commands(shell::CommandTable& table);

}  // namespace kestrovia::shortcuts
