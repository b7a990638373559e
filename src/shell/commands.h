#pragma once

#include "page_api/command.h"

namespace kestrovia::shell {

using namespace page_api;

// The shell's own page commands.
void register_commands(CommandTable& table);

}  // namespace kestrovia::shell
