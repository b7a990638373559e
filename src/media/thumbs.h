#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/app_error.h"
#include "host/app.h"
#include "page_api/command.h"

// The thumbnail folder in the application cache: JPEG pictures the pages render for the library cards and
// load back by path. The native side never looks inside them.
namespace kestrovia::media {

inline constexpr std::string_view kThumbsTarget = "kestrovia_lib::thumbs";

// Fixed after start-up, so it needs no lock.
class ThumbDir {
 public:
  explicit ThumbDir(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

 private:
  const std::filesystem::path folder_;
};

// A media file name ending in ".jpg", joined to the thumbnail folder: Invalid "not a media file name: {}"
// first, then Invalid "not a thumbnail name: {}". Does not touch the disk.
core::Result<std::filesystem::path> thumb_path(const ThumbDir& dir, std::string_view name);

// The start-up step: the folder created in the application cache and opened to the pages. A folder that
// cannot be made ends start-up; a scope refusal is only logged (the cards then show icons). The caller
// registers the answer as managed state.
core::Result<std::shared_ptr<ThumbDir>> thumbs_init(host::App& app);

// thumb_write, thumb_delete and thumb_missing.
void register_thumb_commands(page_api::CommandTable& table);

}  // namespace kestrovia::media
