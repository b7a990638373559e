#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "host/app.h"
#include "host/user_files.h"
#include "page_api/command.h"

// Handing a capture to another application: the share picker and the clipboard. Each hand-over works on
// a copy under the name the page chose, in a private folder of its own in the temporary folder, which a
// later start removes once it is a day old.
namespace kestrovia::media {

inline constexpr std::string_view kShareTarget = "kestrovia_lib::share";
inline constexpr std::string_view kShareFolderPrefix = "kestrovia-share-";
inline constexpr std::chrono::seconds kShareFolderMaxAge{86400};

// A new share folder in `folder` (0700, named with a random UUID) joined with the file name; the file
// itself is not created.
core::Result<std::filesystem::path> share_temp_path(const std::filesystem::path& folder, std::string_view file_name);

// "x,y,w,h" as a rectangle: exactly four finite numbers, the width and height above 0.
std::optional<host::PageRect> parse_anchor(std::string_view text);

// Removes the share folders in `folder` last changed more than a day before `now` (links and files of
// that name are left alone); answers how many went. Failures are logged and skipped.
std::size_t share_sweep(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// The start-up sweep of the temporary folder, on the blocking pool; start-up does not wait for it.
void start_share_sweep(host::App& app);

// share_media, share_file, clipboard_copy_picture, clipboard_copy_media.
void register_share_commands(page_api::CommandTable& table);

}  // namespace kestrovia::media
