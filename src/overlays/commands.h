#pragma once

#include "page_api/command.h"

namespace kestrovia::overlays {

// The page commands of the window and area pickers and of the window outline.
void register_commands(page_api::CommandTable& table);

}  // namespace kestrovia::overlays
