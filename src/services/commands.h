#pragma once

#include "shell/command.h"

namespace kestrovia::services {

using shell::App;

// The settings store's and the analytics queue's page commands.
void register_commands(shell::CommandTable& table);

// The update flow's page commands.
void register_update_commands(shell::CommandTable& table);
// The wallpaper and model catalogues' page commands.
void register_catalogue_commands(shell::CommandTable& table);

}  // namespace kestrovia::services
