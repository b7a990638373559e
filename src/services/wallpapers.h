#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "host/app.h"
#include "host/page_call.h"
#include "services/downloads.h"

// The wallpaper catalogue: the fixed set of wallpaper files the pages can offer, each known by its
// download name, the folder the downloaded files live in, and their verified downloads.
namespace kestrovia::services {

inline constexpr std::string_view kWallpapersTarget = "kestrovia_lib::wallpapers";
inline constexpr std::string_view kWallpapersPath = "/api/desktop/wallpapers";

// Download name -> entry, in no order the pages rely on.
using WallpaperCatalogue = std::map<std::string, Entry, std::less<>>;

// Managed state: where downloaded wallpaper files are stored (the `media` scheme serves them from here),
// where they come from, and the downloads running now, one per file, with every page call waiting on it.
struct Wallpapers {
  std::filesystem::path folder;
  DownloadSource source;
  std::shared_ptr<const WallpaperCatalogue> catalogue;
  std::chrono::milliseconds progress_interval{250};
  // Set at exit: every running download ends at once.
  core::http::AbortFlag stopping = core::http::make_abort_flag();

  std::mutex mutex;
  std::map<std::string, std::vector<host::Responder>, std::less<>> in_flight;
};

// The catalogue built from the lists the application carries (the pictures, then the gradients).
const WallpaperCatalogue& embedded_wallpaper_catalogue();

// The catalogue's download names, in catalogue order (the pictures, then the gradients).
std::span<const std::string_view> wallpaper_download_names();

// The entry whose download name is exactly `name`; Invalid "not a Kestrovia wallpaper: {}" otherwise.
// Touches no file.
core::Result<Entry> wallpaper_lookup(const WallpaperCatalogue& catalogue, std::string_view name);
core::Result<Entry> wallpaper_lookup(std::string_view name);

// Creates the wallpapers folder in the application data folder, sweeps part files that an interrupted
// download left there and makes the state. The catalogue is the embedded one, unless the environment
// names lists of another web service's copies (KESTROVIA_WALLPAPER_LISTS, a file holding one JSON array).
core::Result<std::shared_ptr<Wallpapers>> wallpapers_open(host::App& app, std::string_view service);

// The download names whose file is complete in the folder.
Json wallpaper_list(const Wallpapers& wallpapers);

// Answers null once the file is in the folder; joins a download of that file already running.
void wallpaper_fetch(host::App& app, const std::shared_ptr<Wallpapers>& wallpapers, const std::string& file,
                     const host::Responder& respond);

// At exit: running downloads end (their part files are removed) instead of holding the exit up.
void wallpapers_shutdown(host::App& app);

}  // namespace kestrovia::services
