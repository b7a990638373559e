#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kestrovia::platform {

// The action a desktop's custom shortcut runs, when its command line starts `self` (by its path, or by a name
// the search path leads to it) with --shortcut ACTION or --shortcut=ACTION; split as the desktops split a
// command line (the shell's rules).
std::optional<std::string> shortcut_action_of(std::string_view command, const std::filesystem::path& self);

// The actions of `self` that GNOME's own custom shortcuts run with keys set (the settings daemon's list of
// custom keybindings), in a GNOME session (XDG_CURRENT_DESKTOP); empty elsewhere, or where the list is missing.
std::set<std::string> gnome_shortcut_actions(const std::filesystem::path& self);

}  // namespace kestrovia::platform
