#pragma once

#include <filesystem>
#include <string_view>

#include "core/app_error.h"

namespace kestrovia::publish {

enum class StageMode { Create, Append, Commit };

// Writes a piece of a staged file through its ".part" name; the commit flushes it and renames it to
// `name`. Staged files are private to the user (0600).
core::VoidResult publish_stage_write(const std::filesystem::path& folder, std::string_view name, StageMode mode,
                                     std::string_view bytes);

}  // namespace kestrovia::publish
