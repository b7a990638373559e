#pragma once

#include "host/app.h"

namespace kestrovia::shell {

// Connects the subsystems that call one another through hooks: the menu-bar item and the shortcuts, the
// notification clicks and the file manager, the scrolling capture and the shared Escape key. Runs at
// start-up after the menu-bar item is built and before the shortcuts load their bindings.
void wire_neighbours(host::App& app);

}  // namespace kestrovia::shell
