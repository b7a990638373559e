#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"

// The wallpaper catalogue: the fixed set of wallpaper files the pages can offer, each known by its
// download name, and the folder the downloaded files live in.
namespace kestrovia::services {

inline constexpr std::string_view kWallpapersTarget = "kestrovia_lib::wallpapers";

// Managed state: where downloaded wallpaper files are stored. The `media` scheme serves them from here.
struct Wallpapers {
  std::filesystem::path folder;
};

// One wallpaper of the catalogue.
struct WallpaperEntry {
  std::string download;  // the name the pages know it by and the service serves it under

  // The file's name in the wallpapers folder: stored under the name it was downloaded as.
  const std::string& local_file_name() const { return download; }
};

// The catalogue's download names, in catalogue order (the pictures, then the gradients).
std::span<const std::string_view> wallpaper_download_names();

// The entry whose download name is exactly `name`; Invalid "not a Kestrovia wallpaper: {}" otherwise.
// Touches no file.
core::Result<WallpaperEntry> wallpaper_lookup(std::string_view name);

}  // namespace kestrovia::services
