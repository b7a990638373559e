#pragma once

#include <filesystem>

#include "host/app.h"

namespace kestrovia::shell {

// Whether `path` lies inside `folder`, comparing whole path components ("/tmpfoo" is not inside "/tmp").
// Both are taken as written; an empty folder holds nothing.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether the program runs from a place a login item may keep pointing at: not inside the temporary
// folder `temp_dir`, "/tmp" or "/private/tmp".
bool lasting_place(const std::filesystem::path& program, const std::filesystem::path& temp_dir);

// Keeps an enabled login item pointed at the running copy: when the item is on and the program runs from
// a lasting place, the entry is written again unless it already names this program with "--background".
// Never touches the entry while the item is off. Failures before the rewrite stop silently; a failed
// rewrite is logged. Called once at start, before the first window.
void login_item_repoint(host::App& app);

}  // namespace kestrovia::shell
