#pragma once

#include "host/app.h"
#include "page_api/windows.h"

namespace kestrovia::shell {

using namespace page_api;

// The window factory places the camera window, the camera bubble and the teleprompter where the user last
// left them: the on-screen tools read those places from the settings store.
void set_window_place_hooks(host::App& app, WindowHooks& hooks);

}  // namespace kestrovia::shell
