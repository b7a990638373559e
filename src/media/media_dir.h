#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/fs.h"
#include "core/json.h"
#include "host/app.h"

namespace kestrovia::services {
class Store;
}

// The captures folder: where every capture lives as a flat file, named by the pages with a file name
// only. Every path into it is built here, so no page-supplied name can reach outside it.
namespace kestrovia::media {

inline constexpr std::string_view kMediaTarget = "kestrovia_lib::media";
inline constexpr std::string_view kCaptureFolderKey = "kestrovia_capture_folder";
// Starts with "." so that no media file name can ever collide with it.
inline constexpr std::string_view kWriteTestProbe = ".kestrovia-write-test";
inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr std::size_t kMaxMediaNameBytes = 200;

// The application's own captures folder (fixed), the folder in use and the one in use before the last
// switch. The two changing fields have locks of their own and no caller holds both: readers copy a path
// out and work on the copy, so a switch never waits for file work.
class MediaDir {
 public:
  MediaDir(std::filesystem::path own, std::filesystem::path current);

  const std::filesystem::path& own() const { return own_; }

 private:
  friend std::filesystem::path media_dir_current(const MediaDir& dir);
  friend std::optional<std::filesystem::path> media_dir_previous(const MediaDir& dir);
  friend void media_dir_set_current(MediaDir& dir, std::filesystem::path path);
  friend void media_dir_set_previous(MediaDir& dir, std::optional<std::filesystem::path> path);

  const std::filesystem::path own_;
  mutable std::shared_mutex current_mutex_;
  std::filesystem::path current_;
  mutable std::shared_mutex previous_mutex_;
  std::optional<std::filesystem::path> previous_;
};

std::filesystem::path media_dir_current(const MediaDir& dir);
std::optional<std::filesystem::path> media_dir_previous(const MediaDir& dir);
void media_dir_set_current(MediaDir& dir, std::filesystem::path path);
void media_dir_set_previous(MediaDir& dir, std::optional<std::filesystem::path> path);

// 1 to 200 bytes of ASCII letters, digits, ".", "_" and "-", not starting with ".".
bool is_media_file_name(std::string_view name);

// The path a new capture named `name` gets in the current folder; Invalid "not a media file name: {}".
core::Result<std::filesystem::path> media_path(const MediaDir& dir, std::string_view name);
// The path of an existing capture: the current folder's, else the previous folder's when only it holds
// the name, else the current folder's again (the caller meets the missing file). A link at the name is
// refused (Io "<path> is a symbolic link, not a regular file"): a capture is a file of the folder itself,
// and a link there may lead anywhere, a key of the person's or another program's files.
core::Result<std::filesystem::path> media_resolve(const MediaDir& dir, std::string_view name);

// Opens a resolved capture for reading: only a regular file, and never through a link, also one put at the
// name after it was resolved (refused with the type S_IFLNK).
std::expected<core::UniqueFd, core::OpenRefusal> open_capture(const std::filesystem::path& path);

// Creates and removes the probe file; only the creation can fail. Neither creates nor inspects the folder.
core::VoidResult folder_write_test(const std::filesystem::path& folder);
// Creates the folder with its parents and sweeps the ".partial" leftovers of the application's interrupted
// writes: only files under the names it gives them, never another program's.
core::VoidResult media_folder_prepare(const std::filesystem::path& folder);

// Opens the folder and everything below it to the pages; a refusal is logged, never returned.
void media_scope_allow(host::App& app, const std::filesystem::path& folder);
// Closes a captures folder that is no longer current to the pages again; the own folder stays open.
void media_scope_withdraw(host::App& app, const MediaDir& dir, const std::filesystem::path& folder);

// Whether the folder may become the captures folder: not "/", nor one that is or holds the home, data or cache
// folder, nor one inside the data or cache folder other than the own captures folder (links resolved first).
// Opening such a folder to the pages would open the application's secrets or the whole home with it.
bool may_hold_captures(const core::Paths& paths, const std::filesystem::path& folder);

// The start-up build: the own folder prepared, the stored choice taken when it can be prepared.
core::Result<std::shared_ptr<MediaDir>> media_dir_open(host::App& app, services::Store& store);

// Equal component by component: doubled and trailing separators do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A path as the pages get it: every invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whether a new capture can be made now: the current folder exists, is a folder and takes a new file.
// Otherwise Folder with the folder's path (the reason stays here: the page only needs the place).
// Creates nothing and changes nothing.
core::VoidResult resolve_captures_folder(const MediaDir& dir);

struct MediaFolderInfo {
  std::filesystem::path path;
  std::filesystem::path own_path;
  bool is_own = false;

  Json to_json() const;
};

MediaFolderInfo media_folder_info(const MediaDir& dir);

}  // namespace kestrovia::media
