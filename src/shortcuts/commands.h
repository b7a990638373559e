/*
 * Adds the shortcut commands to the page command table.
 */
#pragma once

#include "page_api/command.h"

namespace kestrovia::shortcuts {

void register_commands(page_api::CommandTable& table);

}  // namespace kestrovia::shortcuts
