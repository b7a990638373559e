#pragma once

#include "page_api/command.h"

namespace kestrovia::overlays {

// The on-screen tools' page commands: shapes drawn in the drawing layers, the teleprompter and the
// camera bubble.
void register_ink_commands(page_api::CommandTable& table);

}  // namespace kestrovia::overlays
