/*
 * Implements the library's page commands on captures. Names resolve through media_resolve, which
 * applies the name rule, falls back to the previous folder when the current one lacks the name,
 * and refuses links. Listing merges the current folder and then the previous one, hiding repeated
 * names. Copy and trash do their file work on the blocking pool after the names are checked on the
 * calling thread. Delete and trash drop subject masks first, and then forget given names only for
 * captures that are really gone.
 */
#include "media/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "media/downloads.h"
#include "media/edits.h"
#include "media/file_copy.h"
#include "media/media_dir.h"
#include "media/subject.h"
#include "page_api/blocking.h"
#include "platform/desktop_words.h"
#include "platform/trash.h"

namespace kestrovia::media {

namespace {

namespace fs = std::filesystem;

using page_api::AppHandle;
using page_api::Arg;
using page_api::Respond;
using page_api::State;

// Closes the stream from opendir when the scope ends, so every early return closes it; a failed
// open leaves it null and nothing is closed.
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir) ::closedir(dir);
  }
};

// Appends the listable captures of one folder; names already seen (from the current folder) are hidden.
void list_folder(const fs::path& folder, std::unordered_set<std::string>& seen, Json& out) {
  // A folder that cannot be opened adds nothing, so a previous folder that has vanished just
  // contributes no entries.
  DirCloser dir{::opendir(folder.c_str())};
  if (!dir.dir) return;
  int fd = ::dirfd(dir.dir);
  while (auto* entry = ::readdir(dir.dir)) {
    std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    // A name that is not UTF-8 fails the name rule anyway; the rule is checked on the bytes.
    if (raw.size() >= kPartialSuffix.size() && raw.ends_with(kPartialSuffix)) continue;
    if (!is_media_file_name(raw)) continue;
    // The directory entry's type spares a status call for everything that is plainly not a file.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW examines the entry itself: a link to a regular file fails S_ISREG and is
    // left out, matching media_resolve's refusal of links.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string name(raw);
    // Because media_list lists the current folder first, a "clip.mp4" present in both folders
    // shows the current one's size and time, the same file media_resolve would pick.
    if (!seen.insert(name).second) continue;
    Json item = Json::object();
    item["name"] = std::move(name);
    item["bytes"] = static_cast<std::uint64_t>(st.st_size);
    item["modifiedMs"] = modified_ms(st.st_mtim);
    out.push_back(std::move(item));
  }
}

// Answers null when nothing is at the name and the size otherwise; any other stat error is a
// failure.
core::Result<Json> media_stat(const MediaDir& dir, const std::string& name) {
  auto path = media_resolve(dir, name);
  if (!path) return core::fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return Json(nullptr);
    return core::fail(core::AppError::io_errno(errno));
  }
  return Json(static_cast<std::uint64_t>(st.st_size));
}

// Sums every regular file in the current folder, with no name filter, so partial leftovers and
// non-capture files count. Unlike listing, a folder that cannot be opened is an error here.
core::Result<Json> media_usage(const MediaDir& dir) {
  fs::path folder = media_dir_current(dir);
  DirCloser d{::opendir(folder.c_str())};
  if (!d.dir) return core::fail(core::AppError::io_errno(errno));
  std::uint64_t used = 0;
  int fd = ::dirfd(d.dir);
  while (auto* entry = ::readdir(d.dir)) {
    std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      used += static_cast<std::uint64_t>(st.st_size);
    }
  }
  std::uint64_t available = 0;
  struct statvfs vfs {};
  // c_str() would stop at an embedded NUL and measure a different path, so such a folder reports 0
  // available.
  if (folder.native().find('\0') == std::string::npos && ::statvfs(folder.c_str(), &vfs) == 0) {
    // Done in 128 bits so f_bavail times f_frsize cannot wrap, then capped at the largest 64-bit
    // value.
    auto blocks = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    available = blocks > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                   : static_cast<std::uint64_t>(blocks);
  }
  Json out = Json::object();
  out["usedBytes"] = used;
  out["availableBytes"] = available;
  return out;
}

page_api::Deferred media_copy(host::App& app, const MediaDir& dir, const std::string& from, const std::string& to,
                           const host::Responder& respond) {
  // The source may come from the previous folder, but the destination comes from media_path and is
  // always in the current folder. A bad name on either side is answered at once with an empty
  // Deferred.
  auto source = media_resolve(dir, from);
  if (!source) {
    page_api::send_answer(respond, core::Result<Json>(core::fail(source.error())));
    return {};
  }
  auto destination = media_path(dir, to);
  if (!destination) {
    page_api::send_answer(respond, core::Result<Json>(core::fail(destination.error())));
    return {};
  }
  return page_api::on_blocking_pool(
      app, respond, "{}", [source = *source, destination = *destination]() -> core::Result<Json> {
        auto taken = [&] {
          return core::AppError::invalid(fmt::format("{} is already taken", path_text(destination)));
        };
        struct stat st {};
        // This early check only gives a quick refusal; the step that actually decides whether the
        // name is free is move_into_place below.
        if (::stat(destination.c_str(), &st) == 0) return core::fail(taken());
        auto partial = partial_path(destination);
        auto copied = copy_file_into(source, partial, true, true);
        if (!copied) return core::fail(copied.error());
        // A capture made under that name while the copy ran is kept: the copy then stays partial.
        auto placed = move_into_place(partial, destination);
        if (!placed) return core::fail(placed.error());
        // A false result means the copy was not put at the name. The partial is unlinked and the
        // answer is the same "taken" refusal as the early check.
        if (!*placed) {
          ::unlink(partial.c_str());
          return core::fail(taken());
        }
        return Json(*copied);
      });
}

// A capture that is gone takes its given name with it; one still there (the removal failed or never came to
// it) keeps its name.
void forget_names_of_gone(host::App& app, const std::vector<std::string>& names, const std::vector<fs::path>& paths) {
  // Without an EditsDb state, nothing is forgotten. Names and paths are paired by index, and only
  // ENOENT counts as gone, so a stat failing for another reason keeps the name.
  auto db = app.states.try_get<EditsDb>();
  if (!db) return;
  std::vector<std::string> gone;
  for (std::size_t i = 0; i < names.size() && i < paths.size(); ++i) {
    struct stat st {};
    if (::stat(paths[i].c_str(), &st) != 0 && errno == ENOENT) gone.push_back(names[i]);
  }
  capture_names_forget(app, *db, gone);
}

core::Result<Json> media_delete(host::App& app, const MediaDir& dir, const MaskDir& masks,
                                const std::vector<std::string>& names) {
  // Masks are removed for every requested name before any removal, including names that later fail
  // to resolve.
  subject_masks_remove_many(masks.folder(), names);
  std::vector<std::string> resolved_names;
  std::vector<fs::path> paths;
  // Only names that resolve are recorded, together with their path, so resolved_names and paths
  // stay paired index by index for forget_names_of_gone.
  auto removed = remove_named(names, [&](std::string_view name) {
    auto path = media_resolve(dir, name);
    if (path) {
      resolved_names.emplace_back(name);
      paths.push_back(*path);
    }
    return path;
  });
  // This runs before the result is checked, so names of files removed before a failure are still
  // forgotten.
  forget_names_of_gone(app, resolved_names, paths);
  if (!removed) return core::fail(removed.error());
  return Json(*removed);
}

page_api::Deferred media_trash(host::App& app, const MediaDir& dir, const MaskDir& masks,
                            const std::vector<std::string>& names, const host::Responder& respond) {
  // Every name is resolved before anything happens: one bad name refuses the whole request before
  // any mask is removed or any file moves.
  std::vector<fs::path> paths;
  for (const auto& name : names) {
    auto path = media_resolve(dir, name);
    if (!path) {
      page_api::send_answer(respond, core::Result<Json>(core::fail(path.error())));
      return {};
    }
    paths.push_back(std::move(*path));
  }
  subject_masks_remove_many(masks.folder(), names);
  // Because every name resolved, names and paths have equal length here and pair up index by index
  // in forget_names_of_gone.
  return page_api::on_blocking_pool(app, respond, "{}", [&app, names, paths = std::move(paths)]() -> core::Result<Json> {
    std::uint64_t moved = 0;
    for (const auto& path : paths) {
      struct stat st {};
      // A capture already gone is skipped and not counted in the answer.
      if (::stat(path.c_str(), &st) != 0) continue;
      auto trashed = platform::move_to_trash(path);
      if (!trashed) {
        // On a failure, captures trashed earlier in the loop still lose their names before the
        // error is answered.
        forget_names_of_gone(app, names, paths);
        return core::fail(core::AppError::invalid(
            fmt::format("could not move {} to the {}: {}", path_text(path), "Trash", trashed.error().message)));
      }
      ++moved;
    }
    forget_names_of_gone(app, names, paths);
    return Json(moved);
  });
}

// Opens the capture's parent folder to the pages, which may be the previous folder, before
// answering with the path; a missing capture answers null and opens nothing.
core::Result<Json> media_locate(host::App& app, const MediaDir& dir, const std::string& name) {
  auto path = media_resolve(dir, name);
  if (!path) return core::fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return Json(nullptr);
  if (path->has_parent_path()) media_scope_allow(app, path->parent_path());
  return Json(path_text(*path));
}

core::Result<Json> media_reveal(host::App& app, const MediaDir& dir, const std::string& name) {
  auto path = media_resolve(dir, name);
  if (!path) return core::fail(path.error());
  struct stat st {};
  // A missing capture answers false rather than failing; true means the file manager was asked to
  // show it.
  if (::stat(path->c_str(), &st) != 0) return Json(false);
  if (auto shown = reveal_in_finder(app, *path); !shown) {
    return core::fail(core::AppError::invalid(
        fmt::format("show in {}: {}", platform::desktop_words().file_manager, shown.error().message)));
  }
  return Json(true);
}

}  // namespace

std::uint64_t modified_ms(const struct timespec& time) {
  // For example, tv_sec 2 and tv_nsec 999999999 give 2000 + 999 = 2999: the part below one
  // millisecond is dropped.
  if (time.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1000000;
}

Json media_list(const MediaDir& dir) {
  fs::path current = media_dir_current(dir);
  auto previous = media_dir_previous(dir);
  Json out = Json::array();
  std::unordered_set<std::string> seen;
  // The current folder goes first so that its entries win over same-named ones in the previous
  // folder.
  list_folder(current, seen, out);
  if (previous) list_folder(*previous, seen, out);
  return out;
}

// Every library command is registered as async. media_copy and media_trash also take the
// responder, because they answer from the blocking pool.
void register_library_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command(
      "media_list", [](MediaDir& dir) { return media_list(dir); }, State<MediaDir>{}));
  table.add(page_api::async_command(
      "media_stat", [](MediaDir& dir, const std::string& name) { return media_stat(dir, name); }, State<MediaDir>{},
      Arg<std::string>{"name"}));
  table.add(page_api::async_command(
      "media_usage", [](MediaDir& dir) { return media_usage(dir); }, State<MediaDir>{}));
  table.add(page_api::async_command(
      "media_copy",
      [](host::App& app, MediaDir& dir, const std::string& from, const std::string& to, const host::Responder& r) {
        return media_copy(app, dir, from, to, r);
      },
      AppHandle{}, State<MediaDir>{}, Arg<std::string>{"from"}, Arg<std::string>{"to"}, Respond{}));
  table.add(page_api::async_command(
      "media_delete",
      [](host::App& app, MediaDir& dir, MaskDir& masks, const std::vector<std::string>& names) {
        return media_delete(app, dir, masks, names);
      },
      AppHandle{}, State<MediaDir>{}, State<MaskDir>{}, Arg<std::vector<std::string>>{"names"}));
  table.add(page_api::async_command(
      "media_trash",
      [](host::App& app, MediaDir& dir, MaskDir& masks, const std::vector<std::string>& names,
         const host::Responder& r) { return media_trash(app, dir, masks, names, r); },
      AppHandle{}, State<MediaDir>{}, State<MaskDir>{}, Arg<std::vector<std::string>>{"names"}, Respond{}));
  table.add(page_api::async_command(
      "media_locate",
      [](host::App& app, MediaDir& dir, const std::string& name) { return media_locate(app, dir, name); }, AppHandle{},
      State<MediaDir>{}, Arg<std::string>{"name"}));
  table.add(page_api::async_command(
      "media_reveal",
      [](host::App& app, MediaDir& dir, const std::string& name) { return media_reveal(app, dir, name); }, AppHandle{},
      State<MediaDir>{}, Arg<std::string>{"name"}));
}

}  // namespace kestrovia::media
