#pragma once

#include <filesystem>

namespace kestrovia::core {

// Renames `from` onto `to` only when nothing is at `to`: 0 on success, EEXIST when the name is taken, else
// the system's errno. On a file system without the atomic form it links and then unlinks, which refuses a
// taken name just as well (for files; a folder cannot take that road and reports the original error).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestrovia::core
