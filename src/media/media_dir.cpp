#include "media/media_dir.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "config/file_scope.h"
#include "core/log.h"
#include "services/secret_backend.h"
#include "services/store.h"

namespace kestrovia::media {

namespace fs = std::filesystem;

MediaDir::MediaDir(fs::path own, fs::path current) : own_(std::move(own)), current_(std::move(current)) {}

fs::path media_dir_current(const MediaDir& dir) {
  std::shared_lock lock(dir.current_mutex_);
  return dir.current_;
}

std::optional<fs::path> media_dir_previous(const MediaDir& dir) {
  std::shared_lock lock(dir.previous_mutex_);
  return dir.previous_;
}

void media_dir_set_current(MediaDir& dir, fs::path path) {
  std::unique_lock lock(dir.current_mutex_);
  dir.current_.swap(path);
}

void media_dir_set_previous(MediaDir& dir, std::optional<fs::path> path) {
  std::unique_lock lock(dir.previous_mutex_);
  dir.previous_.swap(path);
}

namespace {

bool media_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// An interrupted crash-safe write leaves "<capture name>.partial" (a screenshot's has a random number before
// the ending, still a capture name), a move across volumes ".kestrovia-move-XXXXXX.partial". Nothing else is
// ours: a bare ".partial", an upper-case ending or a name no capture can have belongs to someone else.
bool is_partial_leftover(std::string_view name) {
  if (!name.ends_with(kPartialSuffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - kPartialSuffix.size());
  if (is_media_file_name(stem)) return true;
  constexpr std::string_view kMoveStem = ".kestrovia-move-";
  constexpr std::size_t kMoveRandom = 6;
  if (stem.size() != kMoveStem.size() + kMoveRandom || !stem.starts_with(kMoveStem)) return false;
  return std::ranges::all_of(stem.substr(kMoveStem.size()), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Whatever is at the name, a link too (not what it leads to).
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Components without the empty ones a doubled or trailing separator leaves, nor the "." ones inside.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const auto& text = part.native();
    if (text.empty()) continue;
    if (text == "." && !parts.empty()) continue;
    parts.push_back(text);
  }
  return parts;
}

// The stored choice: a non-empty text, anything else (or a store that cannot answer) is no choice.
std::optional<fs::path> stored_capture_folder(services::Store& store) {
  auto text = services::store_get_json(store, std::vector<std::string>{std::string(kCaptureFolderKey)});
  if (!text) return std::nullopt;
  auto object = core::parse_json(*text);
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(kCaptureFolderKey);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  auto value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return fs::path(std::move(value));
}

}  // namespace

bool is_media_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxMediaNameBytes || name.front() == '.') return false;
  for (unsigned char c : name) {
    if (!media_name_byte(c)) return false;
  }
  return true;
}

core::Result<fs::path> media_path(const MediaDir& dir, std::string_view name) {
  if (!is_media_file_name(name))
    return core::fail(core::AppError::invalid(fmt::format("not a media file name: {}", name)));
  return media_dir_current(dir) / name;
}

core::Result<fs::path> media_resolve(const MediaDir& dir, std::string_view name) {
  auto path = media_path(dir, name);
  if (!path) return path;
  fs::path found = std::move(*path);
  // A switch leaves the captures made before it in the old folder; they stay reachable by name.
  if (!entry_exists(found)) {
    if (auto previous = media_dir_previous(dir)) {
      auto old = *previous / name;
      if (entry_exists(old)) found = std::move(old);
    }
  }
  if (is_link(found)) return core::fail(core::OpenRefusal{0, S_IFLNK}.error(found));
  return found;
}

std::expected<core::UniqueFd, core::OpenRefusal> open_capture(const fs::path& path) {
  return core::open_regular_file(path, O_RDONLY | O_NOFOLLOW);
}

core::VoidResult folder_write_test(const fs::path& folder) {
  auto probe = folder / kWriteTestProbe;
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(core::AppError::io_errno(errno));
  ::close(fd);
  // The folder took a new file, which is all the test asks; a probe left behind harms nothing.
  ::unlink(probe.c_str());
  return {};
}

core::VoidResult media_folder_prepare(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::AppError::io(ec));
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_partial_leftover(it->path().filename().native())) continue;
    // Files only: a sub-folder or a link that happens to have such a name is not a leftover.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(it->path().c_str());
  }
  return {};
}

void media_scope_allow(host::App& app, const fs::path& folder) {
  if (auto allowed = config::allow_folder_for_pages(app.states, folder); !allowed) {
    core::log_error(kMediaTarget, "captures folder {}: the studio will not be able to read it: {}", path_text(folder),
                    allowed.error().message);
  }
}

void media_scope_withdraw(host::App& app, const MediaDir& dir, const fs::path& folder) {
  if (same_path(folder, dir.own()) || same_path(folder, media_dir_current(dir))) return;
  config::withdraw_folder_for_pages(app.states, folder);
}

namespace {

// Links resolved as far as the path exists, "." and ".." taken away.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// Whether `path` is `base` or lies below it, component by component.
bool within(const fs::path& path, const fs::path& base) {
  auto p = components(path);
  auto b = components(base);
  return p.size() >= b.size() && std::equal(b.begin(), b.end(), p.begin());
}

}  // namespace

bool may_hold_captures(const core::Paths& paths, const fs::path& folder) {
  const fs::path chosen = resolved(folder);
  if (components(chosen).size() <= 1) return false;  // "/" itself
  for (const fs::path& mine : {paths.home, paths.data_dir, paths.cache_dir}) {
    if (mine.empty()) continue;
    if (within(resolved(mine), chosen)) return false;
  }
  const fs::path own = resolved(paths.data_dir / "media");
  for (const fs::path& mine : {paths.data_dir, paths.cache_dir}) {
    if (mine.empty()) continue;
    if (within(chosen, resolved(mine)) && !(!paths.data_dir.empty() && within(chosen, own))) return false;
  }
  return true;
}

core::Result<std::shared_ptr<MediaDir>> media_dir_open(host::App& app, services::Store& store) {
  if (app.paths.data_dir.empty()) return core::fail(core::AppError::shell("the application data folder is unknown"));
  auto own = app.paths.data_dir / "media";
  if (auto prepared = media_folder_prepare(own); !prepared) return core::fail(prepared.error());
  auto current = own;
  // A stored folder that cannot be prepared (unplugged disk, removed share) quietly gives way to the own
  // one: the user chooses again from the settings.
  if (auto chosen = stored_capture_folder(store);
      chosen && chosen->is_absolute() && may_hold_captures(app.paths, *chosen) && media_folder_prepare(*chosen)) {
    media_scope_allow(app, *chosen);
    current = *chosen;
  }
  return std::make_shared<MediaDir>(std::move(own), std::move(current));
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (a.has_root_directory() != b.has_root_directory()) return false;
  return components(a) == components(b);
}

std::string path_text(const fs::path& path) {
  return common::utf8_lossy(path.native());
}

core::VoidResult resolve_captures_folder(const MediaDir& dir) {
  auto current = media_dir_current(dir);
  struct stat st {};
  if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !folder_write_test(current)) {
    return core::fail(core::AppError::folder(path_text(current)));
  }
  return {};
}

Json MediaFolderInfo::to_json() const {
  Json out = Json::object();
  out["path"] = path_text(path);
  out["ownPath"] = path_text(own_path);
  out["isOwn"] = is_own;
  return out;
}

MediaFolderInfo media_folder_info(const MediaDir& dir) {
  auto current = media_dir_current(dir);
  bool is_own = same_path(current, dir.own());
  return {std::move(current), dir.own(), is_own};
}

}  // namespace kestrovia::media
