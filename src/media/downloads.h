#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "host/app.h"
#include "notify/notify.h"
#include "page_api/command.h"

namespace kestrovia::services {
class Store;
}

// The export folder (by default the user's Downloads) and the two writers into it: copies of captures and
// bytes the studio made. Every name is made safe, kept within the file system's limit and never replaces a
// file that is already there.
namespace kestrovia::media {

inline constexpr std::string_view kExportFolderKey = "kestrovia_export_folder";
// The longest file name the file systems take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

class ExportDir {
 public:
  explicit ExportDir(std::filesystem::path folder) : folder_(std::move(folder)) {}

 private:
  friend std::filesystem::path export_dir_current(const ExportDir& dir);
  friend void export_dir_set(ExportDir& dir, std::filesystem::path folder);
  mutable std::shared_mutex mutex_;
  std::filesystem::path folder_;
};

std::filesystem::path export_dir_current(const ExportDir& dir);
void export_dir_set(ExportDir& dir, std::filesystem::path folder);

namespace downloads {

// The files most recently written into the export folder (or through the save panel), oldest first.
class Saved {
 public:
  static constexpr std::size_t kCapacity = 32;

 private:
  friend void saved_remember(Saved& saved, const std::filesystem::path& path);
  friend bool saved_contains(const Saved& saved, const std::filesystem::path& path);
  mutable std::mutex mutex_;
  std::deque<std::filesystem::path> paths_;
};

void saved_remember(Saved& saved, const std::filesystem::path& path);
// Compared as paths, component by component; no canonical form is made here.
bool saved_contains(const Saved& saved, const std::filesystem::path& path);

}  // namespace downloads

// The kinds of saved-file notice, by their index.
enum class SavedFileKind { Video, Frame, Screenshot, Screenshots, Subtitles, SavedRecording, SavedScreenshot };

std::optional<SavedFileKind> saved_kind_from_header(std::string_view value);
std::optional<SavedFileKind> saved_kind_from_announce(std::string_view value);
notify::Notice notify_file_saved(SavedFileKind kind, const std::filesystem::path& path,
                                 std::optional<std::string> origin);

// A safe file name: separators and control characters as "-", white space trimmed, leading dots dropped,
// at most 200 characters and 255 bytes (cut at a character boundary); "kestrovia-download" when nothing is left.
std::string download_file_name(std::string_view suggested);
// "%XX" decoded (a "%" without two hex digits stays); the bytes read as UTF-8, invalid ones as U+FFFD.
std::string percent_decode_name(std::string_view text);
// A path in `folder` where nothing stands: the name, else "stem (2).ext", "stem (3).ext", ... The stem is
// cut where needed so that the name and its partial name stay within 255 bytes. Io when the path would be
// too long for the folder, when the folder cannot be searched, or when no free name is found in 10,000.
core::Result<std::filesystem::path> unique_export_path(const std::filesystem::path& folder, std::string_view name);
// The name a file is written under before it is moved onto `destination`: "clip.mp4.partial",
// "notes.download.partial".
std::filesystem::path export_partial_path(const std::filesystem::path& destination);

// The export folder exists and takes new files, else a Folder error naming it.
core::VoidResult export_folder_check(const ExportDir& dir);
// Moves a finished partial file onto `destination`, or the next free name when another file took it meanwhile;
// answers where it went.
core::Result<std::filesystem::path> export_place(std::filesystem::path partial, std::filesystem::path destination);

// Shows the file (links resolved; a missing file is an Io error) selected in the file manager.
core::VoidResult reveal_in_finder(host::App& app, const std::filesystem::path& path);

// The start-up step: the stored choice when it names a folder, else ~/Downloads.
core::Result<std::shared_ptr<ExportDir>> export_folder_resolve(host::App& app, services::Store* store);

// export_folder, export_folder_use, export_folder_reset, media_export, download_save, download_reveal.
void register_download_commands(page_api::CommandTable& table);

}  // namespace kestrovia::media
