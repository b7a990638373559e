#pragma once

#include "shell/command.h"

namespace kestrovia::media {

// The captures folder's page commands.
void register_commands(shell::CommandTable& table);

}  // namespace kestrovia::media
