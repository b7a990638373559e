#pragma once

#include <cstdint>
#include <filesystem>

#include "core/app_error.h"

// Copies into the captures and export folders: written under a partial name, then renamed into place.
namespace kestrovia::media {

// Copies `from` into `to` (a new file: whatever stood at that name is removed first, a link is never
// written through) and, when `keep_times`, gives it the source's permissions and modification time.
// Only a regular file is copied: a pipe or a device is refused before anything is written. Answers the
// bytes copied; Io with the system's text on any failure (the half-written file stays).
core::Result<std::uint64_t> copy_file_into(const std::filesystem::path& from, const std::filesystem::path& to,
                                           bool keep_times);

// Renames the partial file onto `to` unless something already stands there: false when the name was
// taken in the meantime (the partial file stays), Io for any other failure.
core::Result<bool> move_into_place(const std::filesystem::path& partial, const std::filesystem::path& to);

}  // namespace kestrovia::media
