#pragma once

#include "page_api/command.h"

namespace kestrovia::capture {

// The page commands of capture targets, screenshots, previews, application icons and the pointer's
// display.
void register_commands(page_api::CommandTable& table);

}  // namespace kestrovia::capture
