#pragma once

#include <array>
#include <atomic>
#include <string_view>

#include "host/app.h"

namespace kestrovia::shell {

// The labels of the regular windows, in the order they are looked for. Only these carry the Dock
// icon; panels, overlays and the menu-bar item never bring it back.
inline constexpr std::array<std::string_view, 8> kRegularLabels = {
    "home", "settings", "studio", "recorder", "permissions", "camera", "update", "about",
};

bool is_regular_label(std::string_view label);

// What was last asked of the shell for the Dock icon. At start the icon is taken to be shown.
struct DockState {
  std::atomic<bool> shown{true};
};

// Shows or hides the Dock icon. Callable from any thread; the shell is asked only when the wish
// changes, and a refused change is forgotten so that the next call tries again.
void dock_show(host::App& app, bool visible);

// Whether a window with one of the regular labels is open.
bool regular_window_open(host::App& app);

// Re-evaluates the Dock icon once the window set has settled after a regular window went.
void dock_recheck_later(host::App& app);

}  // namespace kestrovia::shell
