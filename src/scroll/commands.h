#pragma once

#include "page_api/command.h"

namespace kestrovia::scroll {

// The page commands of the scrolling capture: start, stop, Auto-Scroll and the live preview.
void register_commands(page_api::CommandTable& table);

}  // namespace kestrovia::scroll
