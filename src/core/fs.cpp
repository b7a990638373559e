#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

namespace kestrovia::core {

namespace {

VoidResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<int> create_fresh_file(const std::filesystem::path& path, mode_t mode) {
  // Something may be planted again between the unlink and the open; a few rounds outlast a race, never
  // an attacker who wins every time, and then the write fails rather than follow what was planted.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return fail(AppError::io_errno(EISDIR));
      // Only a leftover file or a link is ours to remove; a device or a pipe at the name is left alone.
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return fail(AppError::io_errno(EEXIST));
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(AppError::io_errno(errno));
    } else if (errno != ENOENT) {
      return fail(AppError::io_errno(errno));
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return fail(AppError::io_errno(errno));
  }
  return fail(AppError::io_errno(EEXIST));
}

VoidResult write_file_atomic_via(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                 std::string_view bytes, mode_t mode) {
  auto created = create_fresh_file(tmp, mode);
  if (!created) return fail(created.error());
  int fd = *created;
  // The umask may have narrowed the mode at creation.
  auto written = ::fchmod(fd, mode) == 0 ? write_all(fd, bytes) : fail(AppError::io_errno(errno));
  if (written) {
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    if (rc != 0) written = fail(AppError::io_errno(errno));
  }
  if (::close(fd) != 0 && written) written = fail(AppError::io_errno(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(AppError::io_errno(err));
  }
  sync_folder(path.parent_path());
  return {};
}

VoidResult write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                             std::string_view suffix) {
  std::filesystem::path tmp = path;
  tmp += std::string(suffix);
  return write_file_atomic_via(path, tmp, bytes, mode);
}

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path) {
  // Plain reads: a folder in the file's place or a disk error is an answer, never an exception.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(EISDIR);
  }
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(AppError::io_errno(bytes.error()));
  return std::move(*bytes);
}

int UniqueFd::reset() noexcept {
  int err = 0;
  if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
  fd_ = -1;
  return err;
}

namespace {

std::string_view file_type_text(mode_t type) {
  switch (type & S_IFMT) {
    case S_IFIFO: return "a named pipe";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return {};
  }
}

// Nothing for a regular file; a folder is the system's EISDIR, anything else refused by its kind.
std::optional<OpenRefusal> refusal_for(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return OpenRefusal{EISDIR, 0};
  return OpenRefusal{0, static_cast<mode_t>(mode & S_IFMT)};
}

}  // namespace

AppError OpenRefusal::error(const std::filesystem::path& path) const {
  if (err != 0) return AppError::io_errno(err);
  auto kind = file_type_text(type);
  if (kind.empty()) return AppError::io(fmt::format("{} is not a regular file", path.string()));
  return AppError::io(fmt::format("{} is {}, not a regular file", path.string(), kind));
}

std::expected<UniqueFd, OpenRefusal> open_regular_file(const std::filesystem::path& path, int flags) {
  const bool follow = (flags & O_NOFOLLOW) == 0;
  struct stat st {};
  // Looked at before the open, so that a device is never opened at all: opening some acts on them.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return std::unexpected(OpenRefusal{errno, 0});
  }
  if (auto refused = refusal_for(st.st_mode)) return std::unexpected(*refused);
  // Non-blocking and without a controlling terminal, in case something else took the name meanwhile.
  UniqueFd fd{::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (fd.get() < 0) {
    if (errno == ELOOP && !follow) return std::unexpected(OpenRefusal{0, S_IFLNK});
    return std::unexpected(OpenRefusal{errno, 0});
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenRefusal{errno, 0});
  if (auto refused = refusal_for(st.st_mode)) return std::unexpected(*refused);
  // Reads of the file wait as usual from here on.
  int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(OpenRefusal{errno, 0});
  }
  return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return fail(fd.error().error(path));
  struct stat st {};
  std::string data;
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace kestrovia::core
