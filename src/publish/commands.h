#pragma once

#include "shell/command.h"

namespace kestrovia::publish {

void register_commands(shell::CommandTable& table);

}  // namespace kestrovia::publish
