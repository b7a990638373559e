#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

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

}  // namespace kestrovia::core
