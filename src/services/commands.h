#pragma once

#include "page_api/command.h"

namespace kestrovia::services {

using page_api::App;

// The settings store's and the analytics queue's page commands.
void register_commands(page_api::CommandTable& table);

// The update flow's page commands.
void register_update_commands(page_api::CommandTable& table);
// The wallpaper and model catalogues' page commands.
void register_catalogue_commands(page_api::CommandTable& table);

}  // namespace kestrovia::services
