#pragma once

#include <string_view>

#include "host/app.h"

namespace kestrovia::shell {

inline constexpr std::string_view kCloseHintTitle = "Kestrovia is still in the menu bar";
inline constexpr std::string_view kCloseHintBody =
    "Your capture shortcuts keep working. To quit, press \u2325\u2318Q or choose Quit in Kestrovia's menu-bar menu.";
// Present in the settings store once the hint was shown, whatever its value.
inline constexpr std::string_view kCloseHintKey = "kestrovia_cmd_q_explained";

// After the first Close of the application menu, explains once that the application keeps running.
void close_hint(host::App& app);

}  // namespace kestrovia::shell
