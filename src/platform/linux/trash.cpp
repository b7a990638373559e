#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "core/file_url.h"
#include "core/home.h"
#include "core/rename_no_replace.h"

namespace kestrovia::platform {

namespace fs = std::filesystem;

namespace {

core::AppError errno_error(int err) {
  return core::AppError::io_errno(err);
}

// The trash's own folders are private: other users must not learn what was thrown away.
int make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return errno;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return ENOTDIR;
  return 0;
}

fs::path home_trash() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return fs::path(data) / "Trash";
  return core::home_folder(std::getenv("HOME")).value_or("/") / ".local/share/Trash";
}

// The folder at the top of the mount that holds `path`: the last parent on the same device.
fs::path top_dir(const fs::path& path, dev_t device) {
  fs::path top = path.parent_path();
  while (top.has_relative_path()) {
    fs::path up = top.parent_path();
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
    top = up;
  }
  return top;
}

std::string deletion_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// "name", then "name.2", "name.3", ...: the record in info/ is created exclusively, which reserves the
// name against another process trashing the same name at once. The counter is cut into the stem so a
// long name stays within the file system's limit.
core::Result<std::pair<std::string, int>> reserve_info(const fs::path& info_dir, const fs::path& files_dir,
                                                       const std::string& name) {
  constexpr size_t kMaxName = 255;
  constexpr std::string_view kInfoSuffix = ".trashinfo";
  for (int n = 1; n < 100000; ++n) {
    std::string suffix = n == 1 ? "" : fmt::format(".{}", n);
    std::string base = name;
    size_t room = kMaxName - kInfoSuffix.size() - suffix.size();
    if (base.size() > room) {
      base.resize(room);
      // Never cut a multi-byte character in two.
      while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xc0) == 0x80) base.pop_back();
      if (!base.empty() && (static_cast<unsigned char>(base.back()) & 0x80)) base.pop_back();
    }
    std::string candidate = base + suffix;
    struct stat st {};
    if (::lstat((files_dir / candidate).c_str(), &st) == 0) continue;
    int fd = ::open((info_dir / (candidate + std::string(kInfoSuffix))).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{candidate, fd};
    if (errno != EEXIST) return core::fail(errno_error(errno));
  }
  return core::fail(errno_error(EEXIST));
}

struct TrashPlace {
  fs::path root;
  fs::path top;  // empty for the home trash, whose records hold absolute paths
};

core::Result<TrashPlace> trash_for(const fs::path& path, dev_t device) {
  fs::path home = home_trash();
  // The home trash, when it is (or would be) on the item's file system.
  fs::path probe = home;
  struct stat st {};
  while (::stat(probe.c_str(), &st) != 0 && probe.has_relative_path()) probe = probe.parent_path();
  if (st.st_dev == device) {
    std::error_code ec;
    fs::create_directories(home.parent_path(), ec);
    if (int err = make_private_dir(home)) return core::fail(errno_error(err));
    return TrashPlace{home, {}};
  }

  fs::path top = top_dir(path, device);
  std::string uid = std::to_string(::geteuid());
  // $topdir/.Trash, set up by the administrator: used only when it is a real folder with the sticky bit.
  fs::path shared = top / ".Trash";
  struct stat shared_st {};
  if (::lstat(shared.c_str(), &shared_st) == 0 && S_ISDIR(shared_st.st_mode) && (shared_st.st_mode & S_ISVTX)) {
    fs::path mine = shared / uid;
    if (make_private_dir(mine) == 0) return TrashPlace{mine, top};
  }
  fs::path own = top / (".Trash-" + uid);
  if (int err = make_private_dir(own)) return core::fail(errno_error(err));
  return TrashPlace{own, top};
}

}  // namespace

core::Result<fs::path> move_to_trash(const fs::path& given) {
  std::error_code ec;
  fs::path path = fs::absolute(given, ec).lexically_normal();
  if (ec) return core::fail(core::AppError::io(ec));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::fail(errno_error(errno));

  auto place = trash_for(path, st.st_dev);
  if (!place) return core::fail(place.error());
  fs::path files = place->root / "files";
  fs::path info = place->root / "info";
  if (int err = make_private_dir(files)) return core::fail(errno_error(err));
  if (int err = make_private_dir(info)) return core::fail(errno_error(err));

  auto reserved = reserve_info(info, files, path.filename().string());
  if (!reserved) return core::fail(reserved.error());
  auto [name, fd] = *reserved;
  fs::path record = info / (name + ".trashinfo");

  std::string original = place->top.empty() ? path.string() : path.lexically_relative(place->top).string();
  std::string text =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", core::url_path_encode(original), deletion_date());
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int write_err = errno;
  ::close(fd);
  if (!written) {
    ::unlink(record.c_str());
    return core::fail(errno_error(write_err ? write_err : EIO));
  }
  fs::path target = files / name;
  if (int err = core::rename_no_replace(path, target)) {
    ::unlink(record.c_str());
    return core::fail(errno_error(err));
  }
  return target;
}

}  // namespace kestrovia::platform
