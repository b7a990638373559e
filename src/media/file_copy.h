#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

// Files of the captures, thumbnail and export folders: written under a partial name, then renamed into place;
// removed by name.
namespace kestrovia::media {

// Copies `from` into `to` (a new file: whatever stood at that name is removed first, a link is never
// written through) and, when `keep_times`, gives it the source's permissions and modification time.
// Only a regular file is copied: a pipe or a device is refused before anything is written. Answers the
// bytes copied; Io with the system's text on any failure (the half-written file stays). A capture is copied
// with `from_capture`: `from` is then never opened through a link.
core::Result<std::uint64_t> copy_file_into(const std::filesystem::path& from, const std::filesystem::path& to,
                                           bool keep_times, bool from_capture = false);

// Renames the partial file onto `to` unless something already stands there: false when the name was
// taken in the meantime (the partial file stays), Io for any other failure.
core::Result<bool> move_into_place(const std::filesystem::path& partial, const std::filesystem::path& to);

// Where a file is written before it is renamed onto `path`: the same name with ".partial" added.
std::filesystem::path partial_path(const std::filesystem::path& path);

// Removes the file each name resolves to and answers how many were removed (one already gone is not
// counted). Stops at the first name that does not resolve (its error) or file that cannot be removed (Io);
// what was removed before it stays removed.
core::Result<std::uint64_t> remove_named(
    const std::vector<std::string>& names,
    const std::function<core::Result<std::filesystem::path>(std::string_view)>& resolve);

}  // namespace kestrovia::media
