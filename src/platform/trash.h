#pragma once

#include <filesystem>

#include "core/app_error.h"

namespace kestrovia::platform {

// Moves a file (or a link itself, never what it points to) into the user's Trash as the freedesktop Trash
// specification lays it out: the home trash ($XDG_DATA_HOME/Trash) for the home file system, else the
// mount's own top-directory trash ($topdir/.Trash/$uid when that folder is a sticky, unlinked folder, else
// $topdir/.Trash-$uid). The item lands in "files/" under a free name with its ".trashinfo" record (its
// original path and the deletion date) in "info/". Nothing is copied across file systems. Answers the
// item's place in the Trash; the error carries the system's text.
core::Result<std::filesystem::path> move_to_trash(const std::filesystem::path& path);

}  // namespace kestrovia::platform
