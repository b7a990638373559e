/*
 * Keeps folders named by an assistant inside the person's home, and copies files into them.
 * fence_home_path turns "~", "~/..." or an absolute path into parts, refuses "..", and resolves
 * the longest existing prefix through symlinks. It then checks that the result lies under the real
 * home, outside hidden folders, a top-level Library and the data folder. job_save_folder applies
 * that rule to a job's `save_to`, and save_copy_file copies a file into the folder under the first
 * free name. save_job_copy ties these together for a held job, taking its source from the captures
 * folder or from a file the export just saved.
 */
#include "ai_bridge/save_copy.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "ai_bridge/fences.h"
#include "common/text.h"
#include "core/fs.h"
#include "host/app.h"
#include "media/media_dir.h"

namespace kestrovia::ai_bridge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutsideHome =
    "Kestrovia can only save into a folder in the person's home folder — not in Library, a hidden folder or "
    "Kestrovia's own data.";

// Gives nothing for a path that does not exist or cannot be resolved, instead of throwing.
std::optional<fs::path> real(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// Compares whole path components, not text. So "/home/ab" is not inside "/home/a", while a folder
// does count as inside itself.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Refuses a name that is empty, longer than 200 bytes or starts with a dot. It also refuses
// separators, ':', C0 controls, DEL, and the two-byte UTF-8 forms of U+0080 to U+009F, which all
// start with 0xC2 followed by a byte of at most 0x9F.
bool valid_copy_name(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto b = static_cast<unsigned char>(name[i]);
    if (b == '/' || b == ':' || b == '\\' || b <= 0x1F || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return true;
}

core::AppError io_text(std::string text) {
  return core::AppError::io(std::move(text));
}

}  // namespace

std::optional<fs::path> fence_home_path(std::string_view folder, const fs::path& home, const fs::path& data_dir) {
  // A name over 1024 bytes, or one with an embedded NUL, is refused before any filesystem call.
  if (folder.empty() || folder.size() > 1024 || folder.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path path;
  if (folder == "~") {
    if (home.empty()) return std::nullopt;
    path = home;
  } else if (folder.starts_with("~/")) {
    // Joined as text: the rest may begin with more slashes ("~//Documents"), which must not make it a
    // path from the root. Repeated separators vanish below.
    if (home.empty()) return std::nullopt;
    path = home.string() + "/" + std::string(folder.substr(2));
  } else {
    path = fs::path(folder);
  }
  std::string text = path.string();
  // Relative text is refused. For example, "Documents" without "~/" does not resolve against the
  // home folder.
  if (text.empty() || text[0] != '/') return std::nullopt;
  fs::path clean = "/";
  // Empty and "." parts are dropped, but ".." is refused outright rather than folded away. So
  // "~/a/../b" fails even though it would end inside the home folder.
  for (const auto& part : path) {
    if (part == "/" || part == "." || part.empty()) continue;
    if (part == "..") return std::nullopt;
    clean /= part;
  }
  // The longest part that exists is resolved; the folders below it may be made later.
  std::vector<fs::path> missing;
  fs::path existing = clean;
  std::error_code ec;
  // symlink_status makes a dangling symlink count as existing, and canonical then fails on it. For
  // example, for "~/Exports/new" with only the home folder present, `missing` becomes ["new",
  // "Exports"], and the two are appended back in reverse order.
  while (!fs::exists(fs::symlink_status(existing, ec))) {
    if (!existing.has_parent_path() || existing == existing.root_path()) return std::nullopt;
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  auto resolved = real(existing);
  if (!resolved) return std::nullopt;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) *resolved /= *it;
  auto real_home = real(home);
  // The path is compared with the canonical home, so a home reached through a symlink still
  // matches.
  if (!real_home || !inside(*resolved, *real_home)) return std::nullopt;
  auto rest = resolved->lexically_relative(*real_home);
  bool first = true;
  // Every part below the home folder that starts with a dot is refused, but Library only as the
  // first part. So "~/Library/x" fails, while "~/Work/Library" is allowed.
  for (const auto& part : rest) {
    if (part == ".") continue;
    if (part.string().starts_with(".")) return std::nullopt;
    if (first && part == "Library") return std::nullopt;
    first = false;
  }
  // The data folder is used canonical when it resolves, and as given otherwise.
  auto data = real(data_dir).value_or(data_dir);
  if (inside(*resolved, data)) return std::nullopt;
  return resolved;
}

// A job without an object of arguments, or without a string `save_to`, has no folder, and that is
// not an error. An existing path that is not a directory is refused with the same text as a path
// outside the home folder.
core::Result<std::optional<fs::path>> job_save_folder(host::App& app, const WorkerJob& job) {
  if (!job.args.is_object()) return std::optional<fs::path>();
  auto it = job.args.find("save_to");
  if (it == job.args.end() || !it->is_string()) return std::optional<fs::path>();
  if (app.paths.home.empty()) return core::fail(core::AppError::shell("the home folder is unknown"));
  auto path = fence_home_path(it->get<std::string>(), app.paths.home, app.paths.data_dir);
  std::error_code ec;
  if (!path || (fs::exists(*path, ec) && !fs::is_directory(*path, ec))) {
    return core::fail(core::AppError::invalid(kOutsideHome));
  }
  return std::optional<fs::path>(*path);
}

core::Result<fs::path> save_copy_file(const fs::path& source, const fs::path& folder, const std::string& file_name) {
  if (!valid_copy_name(file_name)) return core::fail(io_text("file name"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::AppError::io(ec));
  // The name is split at its last dot. "clip.tar.gz" gives the stem "clip.tar" and the extension
  // ".gz", and "notes" has no extension.
  auto dot = file_name.rfind('.');
  std::string stem = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : file_name.substr(dot);
  // A pipe or a device at the capture's name is refused rather than waited on.
  auto opened = core::open_regular_file(source);
  if (!opened) return core::fail(opened.error().error(source));
  int in = opened->release();
  int out = -1;
  fs::path target;
  // O_EXCL makes the free-name check and the file creation one step, so an existing file is never
  // overwritten. If "shot.png" exists, the copy tries "shot 2.png" and so on up to "shot 999.png".
  // Any error other than EEXIST stops the search.
  for (int n = 1; n <= 999 && out < 0; ++n) {
    target = folder / (n == 1 ? file_name : stem + " " + std::to_string(n) + extension);
    out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0 && errno != EEXIST) {
      int err = errno;
      ::close(in);
      return core::fail(core::AppError::io_errno(err));
    }
  }
  // All 999 names are taken.
  if (out < 0) {
    ::close(in);
    return core::fail(io_text("no free name"));
  }
  // Reads interrupted by EINTR are retried, and short writes continue from their offset. Any
  // failure removes the partial target, so no half-written copy is left behind.
  char buf[8192];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    bool failed = n < 0;
    for (ssize_t off = 0; !failed && off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = true;
        break;
      }
      off += w;
    }
    if (failed) {
      int err = errno;
      ::close(out);
      ::close(in);
      ::unlink(target.c_str());
      return core::fail(core::AppError::io_errno(err));
    }
  }
  ::close(in);
  // A failing close can be the first report of a failed write, so its result is checked and the
  // target is removed.
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(target.c_str());
    return core::fail(core::AppError::io_errno(err));
  }
  return target;
}

// Only the text after the last dot counts, lower-cased in ASCII. "Clip.JPG" gives "jpg" and
// "Screenshot saved". A name whose only dot is its first character, such as ".png", gives
// "Recording saved".
std::string_view saved_copy_kind(const fs::path& copy) {
  std::string name = copy.filename().string();
  if (name.empty() || name == ".." || name.find('.', 1) == std::string::npos) return "Recording saved";
  std::string ext = name.substr(name.rfind('.') + 1);
  if (ext.empty() || !common::valid_utf8(ext)) return "Recording saved";
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* picture : {"png", "jpg", "jpeg", "webp", "heic"}) {
    if (ext == picture) return "Screenshot saved";
  }
  return "Recording saved";
}

// An exported source is resolved to its canonical path. It is accepted only for a tool that names
// saved files and only when recently_saved confirms it. Any other source is resolved in the open
// captures folder. Only copies of captures are announced through file_saved. The path is returned
// as text only when it is valid UTF-8.
core::Result<std::string> save_job_copy(host::App& app, Bridge& bridge, const std::string& label, const std::string& id,
                                        const std::string& name, const std::string& file_name, bool exported) {
  auto job = bridge.queue->held_job(id);
  if (!job) return core::fail(core::AppError::invalid("That assistant job is no longer active."));
  auto folder = job_save_folder(app, *job);
  if (!folder) return core::fail(folder.error());
  if (!*folder) return core::fail(core::AppError::invalid("That assistant job has no save_to folder."));
  fs::path source;
  if (exported) {
    std::error_code ec;
    source = fs::canonical(name, ec);
    if (ec) return core::fail(core::AppError::io(ec));
    if (!tool_names_saved_files(job->tool) || !bridge.recently_saved || !bridge.recently_saved(source)) {
      return core::fail(core::AppError::invalid("Not a file Kestrovia saved for this export."));
    }
  } else {
    auto dir = app.states.try_get<media::MediaDir>();
    if (!dir) return core::fail(core::AppError::invalid("the captures folder is not open yet"));
    auto resolved = media::media_resolve(*dir, name);
    if (!resolved) return core::fail(resolved.error());
    source = *resolved;
  }
  auto copy = save_copy_file(source, **folder, file_name);
  if (!copy) return core::fail(copy.error());
  if (!exported && bridge.file_saved) bridge.file_saved(std::string(saved_copy_kind(*copy)), *copy, label);
  if (!common::valid_utf8(copy->string())) {
    return core::fail(core::AppError::invalid("The saved file's name is not valid text."));
  }
  return copy->string();
}

}  // namespace kestrovia::ai_bridge
