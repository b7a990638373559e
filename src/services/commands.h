#pragma once

#include "shell/command.h"

namespace kestrovia::services {

using shell::App;

// The settings store's and the analytics queue's page commands.
void register_commands(shell::CommandTable& table);

}  // namespace kestrovia::services
