/*
 * Exports captures and page downloads into the user's export folder, or to a place picked in a
 * save panel. The bytes are first written to a partial file beside the destination and then
 * renamed into place; unless the place was picked in the panel, a taken name leads to a numbered
 * free name instead of replacing the file. ExportDir holds the current folder under a shared
 * mutex, which the export_folder commands read and change. downloads::Saved keeps a bounded list
 * of exported paths, so download_reveal shows only files exported here. download_file_name cleans
 * suggested names, unique_export_path picks a free name, and export_partial_path derives the
 * partial name. The file work runs on the blocking pool, and a finished export may raise a notice
 * titled from kKinds.
 */
#include "media/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "common/text.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "host/url.h"
#include "media/file_copy.h"
#include "media/media_dir.h"
#include "page_api/blocking.h"
#include "platform/desktop_words.h"
#include "services/store.h"

namespace kestrovia::media {

namespace fs = std::filesystem;

using page_api::AppHandle;
using page_api::Arg;
using page_api::OptionalArg;
using page_api::Raw;
using page_api::RawRequest;
using page_api::Respond;
using page_api::State;

namespace {

// Used when the x-filename header is absent or a name is empty after cleaning.
constexpr std::string_view kDefaultDownloadName = "kestrovia-download";
// The character cap is applied before the byte cap.
constexpr std::size_t kMaxNameChars = 200;
// Renames that find their free name taken by someone else give up after this many fresh names.
constexpr int kPlaceAttempts = 64;
// Enough for any real pile of same-named exports; past it the export fails rather than search on.
constexpr unsigned kMaxFreeNameTries = 10'000;

// header is the x-announce header word, announce is the media_export "announce" word, and title is
// the notice title.
struct KindInfo {
  std::string_view header;
  std::string_view announce;
  std::string_view title;
};

// A kind's index here is its SavedFileKind value, so these entries must stay in the enum's order.
constexpr std::array<KindInfo, 7> kKinds = {{
    {"video", "", "Video exported"},
    {"frame", "", "Frame exported"},
    {"screenshot", "", "Screenshot exported"},
    {"screenshots", "", "Screenshots exported"},
    {"subtitles", "", "Subtitles exported"},
    {"saved-recording", "recording", "Recording saved"},
    {"saved-screenshot", "screenshot", "Screenshot saved"},
}};

// One code point from UTF-8 that is known to be valid; `i` moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. For "é" (C3 A9): n = 2, cp = 0xC3 & 0x1f = 3, then (3 << 6) |
  // 0x29 = 0xE9.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
  char32_t cp = n == 1 ? c : c & (0x7f >> n);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += n;
  return cp;
}

// At most `max` bytes of UTF-8 text, never ending inside a character.
std::string cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The extension of a name: the text after its last "." when that dot is not the first character.
std::optional<std::size_t> extension_dot(std::string_view name) {
  auto dot = name.rfind('.');
  // A leading dot, as in ".config", is no extension. In "a.b.c" the extension is "c".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

// The canonical form of a path, or the path itself when it cannot be made.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  // The original path is kept, for example when the file no longer exists.
  return ec ? path : canonical;
}

fs::path default_export_folder(host::App& app) {
  // Relative when home is empty, so callers check for an empty home first.
  return app.paths.home / "Downloads";
}

core::Result<Json> export_folder_info(host::App& app, const ExportDir& dir) {
  if (app.paths.home.empty()) return core::fail(core::AppError::shell("unknown path"));
  auto current = export_dir_current(dir);
  Json out = Json::object();
  out["path"] = path_text(current);
  out["isDefault"] = same_path(current, default_export_folder(app));
  return out;
}

core::VoidResult export_folder_ready(const ExportDir& dir) {
  auto folder = export_dir_current(dir);
  std::error_code ec;
  // The folder must be an existing directory and pass a write test. The error names the folder.
  if (!fs::is_directory(folder, ec) || !folder_write_test(folder)) {
    return core::fail(core::AppError::folder(path_text(folder)));
  }
  return {};
}

core::Result<Json> export_folder_use(host::App& app, ExportDir& dir, const std::string& path) {
  // Only absolute paths are accepted.
  if (path.empty() || path.front() != '/') {
    return core::fail(core::AppError::invalid(fmt::format("not a full path: {}", path)));
  }
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return core::fail(core::AppError::invalid(fmt::format("not a folder: {}", path)));
  // The folder changes only after every check passes, so a refused path leaves the previous one in
  // use.
  if (auto writable = folder_write_test(path); !writable) return core::fail(writable.error());
  export_dir_set(dir, path);
  return export_folder_info(app, dir);
}

core::Result<Json> export_folder_reset(host::App& app, ExportDir& dir) {
  if (app.paths.home.empty()) return core::fail(core::AppError::shell("unknown path"));
  export_dir_set(dir, default_export_folder(app));
  return export_folder_info(app, dir);
}

// Moves the finished partial file onto the destination; when another file took that name meanwhile, the
// next free name is taken instead, so nothing that is already there is ever replaced.
core::Result<fs::path> place_export(fs::path partial, fs::path destination) {
  // Each round either places the file or moves on to the next free name. After 64 lost races the
  // answer is EEXIST.
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    auto placed = move_into_place(partial, destination);
    if (!placed) return core::fail(placed.error());
    // A false answer means the name was taken, so the loop looks for another.
    if (*placed) return destination;
    auto next = unique_export_path(destination.parent_path(), destination.filename().string());
    if (!next) return core::fail(next.error());
    destination = std::move(*next);
    auto next_partial = export_partial_path(destination);
    // The partial is renamed only when its name actually changes.
    if (next_partial != partial && ::rename(partial.c_str(), next_partial.c_str()) != 0) {
      return core::fail(core::AppError::io_errno(errno));
    }
    // The partial name follows the destination's, so a crash leaves it beside the name it was meant for.
    partial = next_partial;
  }
  return core::fail(core::AppError::io_errno(EEXIST));
}

void announce(host::App& app, std::optional<SavedFileKind> kind, const fs::path& path, const std::string& label) {
  if (!kind) return;
  notify::notify_show(app, notify_file_saved(*kind, path, label));
}

page_api::Deferred media_export(host::App& app, ExportDir& exports, MediaDir& media, const std::string& name,
                             const std::string& file_name, const std::optional<std::string>& announce_as,
                             const page_api::CallingWindow& window, const host::Responder& respond) {
  auto source = media_resolve(media, name);
  if (!source) {
    page_api::send_answer(respond, core::Result<Json>(core::fail(source.error())));
    return {};
  }
  if (auto ready = export_folder_ready(exports); !ready) {
    page_api::send_answer(respond, core::Result<Json>(core::fail(ready.error())));
    return {};
  }
  auto destination = unique_export_path(export_dir_current(exports), download_file_name(file_name));
  if (!destination) {
    page_api::send_answer(respond, core::Result<Json>(core::fail(destination.error())));
    return {};
  }
  // An unknown announce word means no notice is shown.
  std::optional<SavedFileKind> kind = announce_as ? saved_kind_from_announce(*announce_as) : std::nullopt;
  return page_api::on_blocking_pool(
      app, respond, "{}",
      [&app, source = *source, destination = *destination, kind, label = window.label]() -> core::Result<Json> {
        fs::path partial = export_partial_path(destination);
        auto copied = copy_file_into(source, partial, false, true);
        if (!copied) return core::fail(copied.error());
        auto placed = place_export(partial, destination);
        if (!placed) return core::fail(placed.error());
        // The path is remembered only when Saved state exists, and in canonical form so that
        // download_reveal's comparison matches.
        if (auto saved = app.states.try_get<downloads::Saved>()) saved_remember(*saved, canonical_or_same(*placed));
        announce(app, kind, *placed, label);
        return Json(path_text(*placed));
      });
}

// Creates a fresh partial file, writes all the bytes and fsyncs them before returning, so a later
// rename publishes data that is already on disk.
core::VoidResult write_flushed(const fs::path& partial, std::string_view bytes) {
  auto created = core::create_fresh_file(partial, 0666);
  if (!created) return core::fail(created.error());
  int fd = *created;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // EINTR retries the write from the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::fail(core::AppError::io_errno(err));
    }
    done += static_cast<std::size_t>(n);
  }
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  // The fsync error wins over a close error, so the first failure is the one reported.
  int err = rc != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return core::fail(core::AppError::io_errno(err));
  return {};
}

// Writes the body and answers the page; runs on the blocking pool.
core::Result<Json> save_body(host::App& app, const std::string& bytes, const fs::path& destination, bool chosen,
                             std::optional<SavedFileKind> kind, const std::string& label) {
  fs::path partial = export_partial_path(destination);
  if (auto written = write_flushed(partial, bytes); !written) return core::fail(written.error());
  fs::path placed = destination;
  // A path chosen in the panel is replaced directly. Otherwise place_export keeps any existing
  // file.
  if (chosen) {
    // The user picked this place in the save panel, which asked before replacing a file there.
    if (::rename(partial.c_str(), destination.c_str()) != 0) return core::fail(core::AppError::io_errno(errno));
  } else {
    auto moved = place_export(partial, destination);
    if (!moved) return core::fail(moved.error());
    placed = *moved;
  }
  if (auto saved = app.states.try_get<downloads::Saved>()) saved_remember(*saved, canonical_or_same(placed));
  // Saves picked in the panel raise no notice.
  if (!chosen) announce(app, kind, placed, label);
  return Json(path_text(placed));
}

// A local path from what the save panel answered: a path, or a "file" URL without another host.
std::optional<fs::path> local_place(const std::string& answer) {
  // A plain absolute path is taken as is.
  if (answer.starts_with('/')) return fs::path(answer);
  auto url = host::parse_url(answer);
  if (!url || url->scheme != "file") return std::nullopt;
  if (!url->host.empty() && url->host != "localhost") return std::nullopt;
  std::string path = host::percent_decode(url->path);
  // A NUL byte produced by decoding, such as from "%00", is refused, along with relative or empty
  // paths.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(path);
}

page_api::Deferred download_save(host::App& app, ExportDir& exports, RawRequest request,
                              const page_api::CallingWindow& window, const host::Responder& respond) {
  auto header = [&](std::string_view key) { return request.visible_header(key); };
  // The header is percent-decoded first and then cleaned.
  std::string name =
      download_file_name(percent_decode_name(header("x-filename").value_or(std::string_view(kDefaultDownloadName))));
  // Only the exact value "1" opens the save panel.
  bool save_as = header("x-save-as") == std::optional<std::string_view>("1");
  std::optional<SavedFileKind> kind;
  // An unrecognised header value leaves the kind unset.
  if (auto value = header("x-announce")) kind = saved_kind_from_header(*value);
  auto* bytes = std::get_if<host::Bytes>(&request.body);
  if (!bytes) {
    respond.err(core::AppError::invalid("download_save takes a raw body").to_json());
    return {};
  }
  // The body moves into a shared pointer, so the panel callback and the pool job share it without
  // copying.
  auto body = std::make_shared<std::string>(std::move(*bytes));
  if (!save_as) {
    if (auto ready = export_folder_ready(exports); !ready) {
      respond.err(ready.error().to_json());
      return {};
    }
    auto destination = unique_export_path(export_dir_current(exports), name);
    if (!destination) {
      respond.err(destination.error().to_json());
      return {};
    }
    // Here save_body runs directly, and its answer is sent before returning.
    auto result = save_body(app, *body, *destination, false, kind, window.label);
    page_api::send_answer(respond, std::move(result));
    return {};
  }
  // The panel answers on the main thread; the write goes to the blocking pool from there.
  app.host.save_panel(window.label, name,
                      [&app, body, respond, label = window.label](std::optional<std::string> answer) {
                        // A cancelled panel or a non-local answer completes with null.
                        auto place = answer ? local_place(*answer) : std::nullopt;
                        if (!place) {
                          respond.ok(nullptr);
                          return;
                        }
                        // The write leaves the main thread for the blocking pool.
                        page_api::on_blocking_pool(app, respond, "{}", [&app, body, place = *place, label]() {
                          return save_body(app, *body, place, true, std::nullopt, label);
                        });
                      });
  return {};
}

core::Result<Json> download_reveal(host::App& app, downloads::Saved& saved, const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  bool made = !ec;
  // Either the canonical path or the path as given must have been remembered. If only the given
  // path matches and no canonical form exists, the answer is false.
  if (!(made && downloads::saved_contains(saved, canonical))) {
    if (!downloads::saved_contains(saved, path)) {
      return core::fail(core::AppError::invalid("not a file Kestrovia exported"));
    }
    if (!made) return Json(false);
  }
  struct stat st {};
  // Only an existing regular file is shown; anything else answers false.
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Json(false);
  if (auto shown = reveal_in_finder(app, canonical); !shown) {
    return core::fail(core::AppError::invalid(
        fmt::format("show in {}: {}", platform::desktop_words().file_manager, shown.error().message)));
  }
  return Json(true);
}

}  // namespace

// Public entry to the same readiness check the export commands use.
core::VoidResult export_folder_check(const ExportDir& dir) { return export_folder_ready(dir); }

// Public entry to place_export.
core::Result<fs::path> export_place(fs::path partial, fs::path destination) {
  return place_export(std::move(partial), std::move(destination));
}

fs::path export_dir_current(const ExportDir& dir) {
  // The shared lock lets readers run together while export_dir_set holds the lock alone.
  std::shared_lock lock(dir.mutex_);
  return dir.folder_;
}

void export_dir_set(ExportDir& dir, fs::path folder) {
  std::unique_lock lock(dir.mutex_);
  dir.folder_ = std::move(folder);
}

namespace downloads {

void saved_remember(Saved& saved, const fs::path& path) {
  std::lock_guard lock(saved.mutex_);
  // At capacity the oldest entry is dropped first.
  if (saved.paths_.size() >= Saved::kCapacity) saved.paths_.pop_front();
  saved.paths_.push_back(path);
}

bool saved_contains(const Saved& saved, const fs::path& path) {
  std::lock_guard lock(saved.mutex_);
  // Entries are compared with same_path, one by one.
  for (const auto& entry : saved.paths_)
    if (same_path(entry, path)) return true;
  return false;
}

}  // namespace downloads

std::optional<SavedFileKind> saved_kind_from_header(std::string_view value) {
  // The matching index is the kind.
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].header == value) return static_cast<SavedFileKind>(i);
  return std::nullopt;
}

std::optional<SavedFileKind> saved_kind_from_announce(std::string_view value) {
  // An empty value answers none before the table is searched.
  if (value.empty()) return std::nullopt;
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].announce == value) return static_cast<SavedFileKind>(i);
  return std::nullopt;
}

notify::Notice notify_file_saved(SavedFileKind kind, const fs::path& path, std::optional<std::string> origin) {
  notify::Notice notice;
  notice.title = std::string(kKinds[static_cast<std::size_t>(kind)].title);
  // The file name is converted to lossy UTF-8. A path without a file name gives an empty body.
  notice.body = path.has_filename() ? common::utf8_lossy(path.filename().native()) : std::string();
  notice.origin = std::move(origin);
  notice.target = notify::FileTarget{path};
  notice.tone = notify::Tone::Done;
  return notice;
}

std::string download_file_name(std::string_view suggested) {
  // Invalid bytes are replaced first, so next_code_point only ever sees valid UTF-8.
  std::string valid = common::utf8_lossy(suggested);
  // 1. Separators and control characters become "-".
  std::u32string chars;
  for (std::size_t i = 0; i < valid.size();) {
    char32_t c = next_code_point(valid, i);
    // "/", ":", "\" and the C0 and C1 control characters become "-": "a/b:c" becomes "a-b-c".
    if (c == '/' || c == ':' || c == '\\' || c <= 0x1f || (c >= 0x7f && c <= 0x9f)) c = '-';
    chars.push_back(c);
  }
  // 2. White space trimmed at both ends, 3. leading dots dropped.
  std::size_t begin = 0, end = chars.size();
  while (begin < end && common::unicode_white_space(chars[begin])) ++begin;
  while (end > begin && common::unicode_white_space(chars[end - 1])) --end;
  while (begin < end && chars[begin] == '.') ++begin;
  // For example, "  ..  " loses its spaces, then both dots, and falls back to the default name.
  if (begin == end) return std::string(kDefaultDownloadName);
  // 5. At most 200 characters, then at most 255 bytes.
  end = std::min(end, begin + kMaxNameChars);
  // The text is re-encoded after the 200-character cap, then cut to kMaxFileNameBytes at a
  // character boundary.
  std::string out = common::utf8_encode(std::u32string_view(chars).substr(begin, end - begin));
  return cut_utf8(out, kMaxFileNameBytes);
}

std::string percent_decode_name(std::string_view text) {
  // Decoded bytes that are not valid UTF-8 are replaced.
  return common::utf8_lossy(host::percent_decode(text));
}

core::Result<fs::path> unique_export_path(const fs::path& folder, std::string_view name) {
  auto dot = extension_dot(name);
  // "clip.mp4" splits into stem "clip" and extension ".mp4". Without an extension the whole name
  // is the stem.
  std::string stem(dot ? name.substr(0, *dot) : name);
  std::string ext(dot ? name.substr(*dot) : std::string_view());
  // What the partial name adds: ".partial", or ".download.partial" for a name without an extension.
  std::size_t extra = dot ? 8 : 17;
  std::size_t budget = kMaxFileNameBytes - extra;
  auto fit = [&](const std::string& suffix) {
    std::string s = stem, e = ext;
    // The stem is cut first, and the extension only if it still does not fit.
    if (s.size() + suffix.size() + e.size() > budget) {
      std::size_t fixed = suffix.size() + e.size();
      s = cut_utf8(s, fixed < budget ? budget - fixed : 0);
      if (s.size() + fixed > budget) e = cut_utf8(e, budget - s.size() - suffix.size());
    }
    return s + suffix + e;
  };
  auto too_long = [&] {
    return core::AppError::io(fmt::format("the name {} is too long for the folder {}", name, path_text(folder)));
  };
  // Only "not found" means free. Any other answer (a path too long, a folder that cannot be searched) is
  // the same for every candidate, so it ends the search instead of being counted past for ever.
  for (unsigned n = 1; n <= kMaxFreeNameTries; ++n) {
    // The first try uses the bare name, then " (2)", " (3)" and so on: "clip.mp4", "clip (2).mp4".
    fs::path candidate = folder / fit(n == 1 ? std::string() : fmt::format(" ({})", n));
    // The longer partial path is the one checked, so the later write cannot fail for length.
    if (export_partial_path(candidate).native().size() >= PATH_MAX) return core::fail(too_long());
    struct stat st {};
    // lstat makes a dangling link count as taken.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno == ENOENT) return candidate;
    if (errno == ENAMETOOLONG) return core::fail(too_long());
    return core::fail(core::AppError::io(fmt::format("could not look for a free name in {}: {}", path_text(folder),
                                                     core::AppError::io_errno(errno).message)));
  }
  // Reached only after every numbered name up to the limit is taken.
  return core::fail(core::AppError::io(fmt::format("no free name for {} in {}", name, path_text(folder))));
}

fs::path export_partial_path(const fs::path& destination) {
  std::string name = destination.filename().string();
  auto dot = extension_dot(name);
  // The ".partial" form needs a dot and valid UTF-8 after it: "clip.mp4" becomes
  // "clip.mp4.partial", and "notes" becomes "notes.download.partial".
  bool has_ext = dot && common::valid_utf8(std::string_view(name).substr(*dot + 1));
  return destination.parent_path() / (name + (has_ext ? ".partial" : ".download.partial"));
}

core::VoidResult reveal_in_finder(host::App& app, const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  // A path that cannot be made canonical, such as a missing file, fails here.
  if (ec) return core::fail(core::AppError::io(ec));
  // Without a platform system service there is nothing to open the file manager with.
  if (!app.platform.system) return core::fail(core::AppError::unsupported("no file manager on this desktop"));
  return app.platform.system->reveal_file(canonical);
}

core::Result<std::shared_ptr<ExportDir>> export_folder_resolve(host::App& app, services::Store* store) {
  std::optional<fs::path> chosen;
  if (store) {
    auto text = services::store_get_json(*store, std::vector<std::string>{std::string(kExportFolderKey)});
    if (text) {
      // Parsed without exceptions, so malformed stored text is simply not an object and is
      // ignored.
      auto parsed = Json::parse(*text, nullptr, false);
      if (parsed.is_object()) {
        auto it = parsed.find(kExportFolderKey);
        if (it != parsed.end() && it->is_string()) chosen = fs::path(it->get<std::string>());
      }
    }
  }
  std::error_code ec;
  // A stored folder is used only while it is still a directory. Otherwise the default under home
  // is used.
  if (chosen && !chosen->empty() && fs::is_directory(*chosen, ec)) return std::make_shared<ExportDir>(*chosen);
  if (app.paths.home.empty()) return core::fail(core::AppError::shell("unknown path"));
  return std::make_shared<ExportDir>(default_export_folder(app));
}

// The folder commands answer synchronously. Export, save and reveal are registered as asynchronous
// commands.
void register_download_commands(page_api::CommandTable& table) {
  table.add(page_api::sync_command(
      "export_folder", [](host::App& app, ExportDir& dir) { return export_folder_info(app, dir); }, AppHandle{},
      State<ExportDir>{}));
  table.add(page_api::sync_command(
      "export_folder_use",
      [](host::App& app, ExportDir& dir, const std::string& path) { return export_folder_use(app, dir, path); },
      AppHandle{}, State<ExportDir>{}, Arg<std::string>{"path"}));
  table.add(page_api::sync_command(
      "export_folder_reset", [](host::App& app, ExportDir& dir) { return export_folder_reset(app, dir); }, AppHandle{},
      State<ExportDir>{}));
  table.add(page_api::async_command(
      "media_export",
      [](host::App& app, ExportDir& exports, MediaDir& media, const std::string& name, const std::string& file_name,
         const std::optional<std::string>& announce_as, const page_api::CallingWindow& window, const host::Responder& r) {
        return media_export(app, exports, media, name, file_name, announce_as, window, r);
      },
      AppHandle{}, State<ExportDir>{}, State<MediaDir>{}, Arg<std::string>{"name"}, Arg<std::string>{"fileName"},
      OptionalArg<std::string>{"announce"}, page_api::Window{}, Respond{}));
  table.add(page_api::async_command(
      "download_save",
      [](host::App& app, ExportDir& exports, RawRequest&& request, const page_api::CallingWindow& window,
         const host::Responder& r) { return download_save(app, exports, std::move(request), window, r); },
      AppHandle{}, State<ExportDir>{}, Raw{}, page_api::Window{}, Respond{}));
  table.add(page_api::async_command(
      "download_reveal",
      [](host::App& app, downloads::Saved& saved, const std::string& path) {
        return download_reveal(app, saved, path);
      },
      AppHandle{}, State<downloads::Saved>{}, Arg<std::string>{"path"}));
}

}  // namespace kestrovia::media
