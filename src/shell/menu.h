#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "host/app.h"

namespace kestrovia::shell {

// Where the Help menu leads.
inline constexpr std::string_view kWebsiteUrl = "https://kestrovia.app/";
inline constexpr std::string_view kHowToVideosUrl = "https://www.youtube.com/@kestrovia/playlists";

// Whether a text is an accelerator of the shell's syntax: modifiers and one key joined by "+"
// ("CmdOrCtrl+,", "Alt+CmdOrCtrl+Q").
bool valid_accelerator(std::string_view text);

// One enabled plain item; an accelerator that does not parse leaves the item without a key.
host::MenuItem menu_item(std::string id, std::string title, std::optional<std::string_view> accelerator = std::nullopt);

// The five menus of the application menu bar, in order.
std::vector<host::MenuItem> app_menus();

// Installs the application menu and its handler. Fails with the shell's error.
core::VoidResult build_app_menu(host::App& app);

// Carries out the application menu's items ("app." ids); every other id is someone else's.
void on_app_menu_event(host::App& app, std::string_view id);

// Closes every open regular window (the way their close buttons do), except the studio while it must
// stay open and the camera window while the camera is in use.
void close_regular_windows(host::App& app, bool studio_stays, bool camera_stays);

}  // namespace kestrovia::shell
