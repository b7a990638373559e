#pragma once

#include "shell/command.h"

namespace kestrovia::media {

// Every page command of the library and media files.
void register_commands(shell::CommandTable& table);

}  // namespace kestrovia::media
