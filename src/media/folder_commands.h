#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "page_api/command.h"

// The page commands that read and change the captures folder, and the move of the captures of an old
// folder into the current one.
namespace kestrovia::media {

inline constexpr std::string_view kMoveProgressEvent = "media://move-progress";

// The one piece of state a folder move has: the page's request to stop it. Set by the cancel command on
// the main thread, read by the move before each file, cleared when a move starts; two moves at once
// share it.
class MediaMove {
 public:
  std::atomic<bool> cancel_requested{false};
};

struct MediaFileEntry {
  std::string name;
  std::uintmax_t bytes = 0;
};

// The captures directly in `folder`, in the order the system lists them: regular files in their own
// right (links and folders are not followed), named by the media file-name rule, not ".partial"
// leftovers. A folder that cannot be listed holds none.
std::vector<MediaFileEntry> media_files_of(const std::filesystem::path& folder);

// The name a capture takes when `name` is already used in the destination: "clip.mp4" becomes
// "clip-2.mp4", "clip-3.mp4"... (`n` >= 2). The number goes before the first ".", so every file of a
// recording ("clip.mp4", "clip.mp4.telemetry.json") keeps its ending; the result is a media file name of
// at most 200 bytes whenever `name` is one.
std::string numbered_media_name(std::string_view name, unsigned n);

// Renames `from` onto `to` only if nothing is at `to`: 0 or the errno (EEXIST when `to` is taken).
// Where the file system cannot refuse a replacement in one step, a hard link stands in for the rename.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The parts of a move that tests replace: the direct rename (to act out a move across volumes) and a
// call as each file begins (to act at a known point of the move).
struct MoveSteps {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename = rename_no_replace;
  std::function<void(std::string_view name)> file_begins;
};

// Moves the captures of `from` into `destination` without ever replacing a file there, reporting
// {moved, total, cancelled} after each file and when it stops on a cancel. Answers the number moved;
// nothing happens when the two folders are the same.
std::uint64_t media_folder_move_files(const std::filesystem::path& from, const std::filesystem::path& destination,
                                      MediaMove& state, const std::function<void(const Json&)>& progress,
                                      const MoveSteps& steps = {});

// media_dir, media_folder, media_folder_use, media_folder_reset, media_folder_previous,
// media_folder_forget_previous, media_folder_writable, media_folder_contents, media_folder_move and
// media_folder_move_cancel.
void register_folder_commands(page_api::CommandTable& table);

}  // namespace kestrovia::media
