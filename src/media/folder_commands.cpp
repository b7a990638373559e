#include "media/folder_commands.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "core/fs.h"
#include "core/log.h"
#include "media/media_dir.h"
#include "page_api/blocking.h"

namespace kestrovia::media {

namespace fs = std::filesystem;

namespace {

using page_api::AppHandle;
using page_api::Arg;
using page_api::Respond;
using page_api::State;

// Enough for any real pile of same-named captures; past it the file stays where it is.
constexpr unsigned kMaxNumberedNames = 10'000;
constexpr std::size_t kCopyChunk = 1 << 20;

// ---- listing ------------------------------------------------------------------------------------

class DirHandle {
 public:
  explicit DirHandle(const fs::path& folder) : dir_(::opendir(folder.c_str())) {}
  ~DirHandle() {
    if (dir_) ::closedir(dir_);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

using Fd = core::UniqueFd;

// ---- placing a file without replacing one -------------------------------------------------------

using RenameFn = std::function<int(const fs::path&, const fs::path&)>;

// Puts `from` into `folder` under `name`, or under the first numbered name that is free. Answers 0, or
// the errno of the attempt that was not a taken name.
int place_without_replacing(const RenameFn& rename, const fs::path& from, const fs::path& folder,
                            std::string_view name) {
  for (unsigned n = 1; n <= kMaxNumberedNames; ++n) {
    int err = rename(from, folder / (n == 1 ? std::string(name) : numbered_media_name(name, n)));
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Copies the whole of `in` into `out`: the bytes copied, or the errno of the failed read or write.
std::expected<std::uintmax_t, int> copy_bytes(int in, int out) {
  auto buffer = std::make_unique<char[]>(kCopyChunk);
  std::uintmax_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in, buffer.get(), kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return copied;
    if (int err = write_all(out, buffer.get(), static_cast<std::size_t>(n)); err != 0) return std::unexpected(err);
    copied += static_cast<std::uintmax_t>(n);
  }
}

void sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// The move across volumes. The copy grows under a hidden ".partial" name in the destination, so a copy
// cut short never shows under a capture's name and the next preparation of the folder sweeps it; it is
// flushed before the source goes, since the source is the only other copy. Only a complete copy is
// published, onto a free name, and only a published copy lets the source be removed.
core::VoidResult copy_then_remove(const fs::path& source, const fs::path& destination, std::string_view name) {
  // A pipe or a device put at the name since the listing is refused, not waited on.
  auto opened = core::open_regular_file(source, O_RDONLY | O_NOFOLLOW);
  if (!opened) return core::fail(opened.error().error(source));
  Fd in = std::move(*opened);
  struct stat source_status {};
  if (::fstat(in.get(), &source_status) != 0) return core::fail(core::AppError::io_errno(errno));

  std::string temp = (destination / ".kestrovia-move-XXXXXX.partial").native();
  Fd out(::mkostemps(temp.data(), static_cast<int>(kPartialSuffix.size()), O_CLOEXEC));
  if (out.get() < 0) return core::fail(core::AppError::io_errno(errno));
  auto discard = [&](core::AppError error) -> core::VoidResult {
    out.reset();
    ::unlink(temp.c_str());
    return core::fail(std::move(error));
  };

  auto copied = copy_bytes(in.get(), out.get());
  if (!copied) return discard(core::AppError::io_errno(copied.error()));
  struct stat now {};
  if (::stat(source.c_str(), &now) != 0) return discard(core::AppError::io_errno(errno));
  const auto size = static_cast<std::uintmax_t>(now.st_size);
  if (*copied != size) {
    return discard(
        core::AppError::invalid(fmt::format("{} copied as {} of {} bytes", path_text(source), *copied, size)));
  }
  // The copy keeps the capture's permissions, as a rename would have.
  if (::fchmod(out.get(), source_status.st_mode & 07777) != 0) return discard(core::AppError::io_errno(errno));
  if (::fsync(out.get()) != 0) return discard(core::AppError::io_errno(errno));
  if (int err = out.reset(); err != 0) return discard(core::AppError::io_errno(err));

  if (int err = place_without_replacing(rename_no_replace, temp, destination, name); err != 0) {
    return discard(core::AppError::io_errno(err));
  }
  sync_folder(destination);
  // Both copies stay when the source cannot go: a duplicate is harmless, a loss is not.
  if (::unlink(source.c_str()) != 0) return core::fail(core::AppError::io_errno(errno));
  return {};
}

core::VoidResult move_one(const fs::path& from, const fs::path& destination, std::string_view name,
                          const MoveSteps& steps) {
  const auto source = from / name;
  if (place_without_replacing(steps.rename, source, destination, name) == 0) return {};
  return copy_then_remove(source, destination, name);
}

Json progress_json(std::uint64_t moved, std::uint64_t total, bool cancelled) {
  Json out = Json::object();
  out["moved"] = moved;
  out["total"] = total;
  out["cancelled"] = cancelled;
  return out;
}

// ---- commands -----------------------------------------------------------------------------------

// Makes `folder` current; the folder it replaces becomes the fallback for look-ups, unless it is the
// same folder, which must not keep an older one as a fallback. The replaced folder is closed to the pages
// again: only the current captures folder (and the own one) stays open to them.
Json switch_to(host::App& app, MediaDir& dir, const fs::path& folder) {
  auto before = media_dir_current(dir);
  media_dir_set_current(dir, folder);
  auto after = media_dir_current(dir);
  if (same_path(before, after)) {
    media_dir_set_previous(dir, std::nullopt);
  } else {
    media_scope_withdraw(app, dir, before);
    media_dir_set_previous(dir, std::move(before));
  }
  return media_folder_info(dir).to_json();
}

constexpr std::string_view kChosenInSettings = "The captures folder is chosen in Settings.";

core::Result<Json> media_folder_use(host::App& app, const std::string& path, const page_api::CallingWindow& window,
                                    MediaDir& dir) {
  // The folder is opened to the pages and swept: only the person, through Settings, chooses it.
  if (window.label != "settings") return core::fail(core::AppError::invalid(std::string(kChosenInSettings)));
  if (path.empty() || path.front() != '/') {
    return core::fail(core::AppError::invalid(fmt::format("not a full path: {}", common::quoted(path))));
  }
  // Nothing there is fine (preparing creates it); a file or other non-folder is the user's mistake.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return core::fail(core::AppError::invalid(fmt::format("not a folder: {}", common::quoted(path))));
  }
  const fs::path folder(path);
  if (!may_hold_captures(app.paths, folder)) {
    return core::fail(core::AppError::invalid(fmt::format("not a folder for captures: {}", common::quoted(path))));
  }
  if (auto prepared = media_folder_prepare(folder); !prepared) return core::fail(prepared.error());
  if (auto tested = folder_write_test(folder); !tested) return core::fail(tested.error());
  media_scope_allow(app, folder);
  // Only here does MediaDir change, so every refusal above leaves the captures where they were.
  return switch_to(app, dir, folder);
}

core::Result<Json> media_folder_reset(host::App& app, MediaDir& dir) {
  // The own folder is always open to the pages and was proven at start-up: no scope or write test.
  if (auto prepared = media_folder_prepare(dir.own()); !prepared) return core::fail(prepared.error());
  return switch_to(app, dir, dir.own());
}

Json media_folder_previous(MediaDir& dir) {
  auto previous = media_dir_previous(dir);
  return previous ? Json(path_text(*previous)) : Json(nullptr);
}

Json media_folder_contents(const std::string& path) {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto& file : media_files_of(path)) {
    ++files;
    bytes += file.bytes;
  }
  Json out = Json::object();
  out["files"] = files;
  out["bytes"] = bytes;
  return out;
}

page_api::Deferred media_folder_move(host::App& app, MediaDir& dir, MediaMove&, std::string from,
                                  host::Responder& respond) {
  // The destination is fixed now: a switch during the move does not redirect it.
  auto destination = media_dir_current(dir);
  return page_api::on_blocking_pool(
      app, respond, "the captures could not be moved: {}",
      [&app, from = fs::path(std::move(from)), destination = std::move(destination)]() -> Json {
        auto state = app.states.try_get<MediaMove>();
        return media_folder_move_files(from, destination, *state, [&app](const Json& progress) {
          app.events().emit(kMoveProgressEvent, progress);
        });
      });
}

}  // namespace

std::vector<MediaFileEntry> media_files_of(const fs::path& folder) {
  std::vector<MediaFileEntry> files;
  DirHandle dir(folder);
  if (!dir.get()) return files;
  const int fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.ends_with(kPartialSuffix) || !is_media_file_name(name)) continue;
    // The entry itself, not what a link points to: a link's target may lie anywhere.
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({std::string(name), static_cast<std::uintmax_t>(st.st_size)});
  }
  return files;
}

std::string numbered_media_name(std::string_view name, unsigned n) {
  const std::string suffix = fmt::format("-{}", n);
  const auto dot = name.find('.');
  std::string_view stem = name.substr(0, dot);
  std::string_view ending = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (stem.size() + suffix.size() + ending.size() > kMaxMediaNameBytes) {
    if (suffix.size() + ending.size() < kMaxMediaNameBytes) {
      stem = stem.substr(0, kMaxMediaNameBytes - suffix.size() - ending.size());
    } else {
      // An ending too long to keep: the number goes at the end of the shortened name.
      stem = name.substr(0, kMaxMediaNameBytes - suffix.size());
      ending = {};
    }
  }
  std::string out;
  out.reserve(stem.size() + suffix.size() + ending.size());
  out.append(stem).append(suffix).append(ending);
  return out;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // This file system cannot refuse a replacement in a rename; a hard link can (EEXIST), and the old name
  // goes only once the new one holds the file.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int unlink_err = errno;
    ::unlink(to.c_str());
    return unlink_err;
  }
  return 0;
}

std::uint64_t media_folder_move_files(const fs::path& from, const fs::path& destination, MediaMove& state,
                                      const std::function<void(const Json&)>& progress, const MoveSteps& steps) {
  if (same_path(from, destination)) return 0;
  // A cancel left from an earlier move (or sent while none ran) is not meant for this one.
  state.cancel_requested.store(false);
  const auto files = media_files_of(from);
  const std::uint64_t total = files.size();
  std::uint64_t moved = 0;
  for (const auto& file : files) {
    if (state.cancel_requested.load()) {
      progress(progress_json(moved, total, true));
      return moved;
    }
    if (steps.file_begins) steps.file_begins(file.name);
    if (auto done = move_one(from, destination, file.name, steps); done) {
      ++moved;
    } else {
      core::log_error(kMediaTarget, "captures folder: {} stayed put: {}", file.name, done.error().message);
    }
    progress(progress_json(moved, total, false));
  }
  return moved;
}

void register_folder_commands(page_api::CommandTable& table) {
  table.add(page_api::sync_command(
      "media_dir", [](MediaDir& dir) -> Json { return path_text(media_dir_current(dir)); }, State<MediaDir>{}));
  table.add(page_api::sync_command(
      "media_folder", [](MediaDir& dir) -> Json { return media_folder_info(dir).to_json(); }, State<MediaDir>{}));
  table.add(page_api::sync_command("media_folder_use", media_folder_use, AppHandle{}, Arg<std::string>{"path"},
                                   page_api::Window{}, State<MediaDir>{}));
  table.add(page_api::sync_command("media_folder_reset", media_folder_reset, AppHandle{}, State<MediaDir>{}));
  table.add(page_api::sync_command("media_folder_previous", media_folder_previous, State<MediaDir>{}));
  table.add(page_api::sync_command(
      "media_folder_forget_previous", [](MediaDir& dir) { media_dir_set_previous(dir, std::nullopt); },
      State<MediaDir>{}));
  table.add(page_api::sync_command("media_folder_writable", resolve_captures_folder, State<MediaDir>{}));
  table.add(page_api::sync_command("media_folder_contents", media_folder_contents, Arg<std::string>{"path"}));
  table.add(page_api::async_command("media_folder_move", media_folder_move, AppHandle{}, State<MediaDir>{},
                                 State<MediaMove>{}, Arg<std::string>{"from"}, Respond{}));
  table.add(page_api::sync_command(
      "media_folder_move_cancel", [](MediaMove& state) { state.cancel_requested.store(true); }, State<MediaMove>{}));
}

}  // namespace kestrovia::media
