/*
 * Builds a staged file piece by piece under its ".part" name and gives it the final name only at
 * commit, after an fsync, so the final name never holds a partly written file.
 */
#include "publish/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "publish/db.h"

namespace kestrovia::publish {

core::VoidResult publish_stage_write(const std::filesystem::path& folder, std::string_view name, StageMode mode,
                                     std::string_view bytes) {
  std::string part = fmt::format("{}.part", name);
  if (auto ok = publish_file_name_check(part); !ok) return ok;
  auto part_path = folder / part;
  // Append and Commit open without O_CREAT, so appending before a Create fails in open; O_NOFOLLOW
  // refuses a symlink at the .part name.
  int flags = mode == StageMode::Create ? (O_WRONLY | O_CREAT | O_TRUNC) : (O_WRONLY | O_APPEND);
  int fd = ::open(part_path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(core::AppError::io_errno(errno));
  auto fail = [fd](int err) -> core::VoidResult {
    ::close(fd);
    return std::unexpected(core::AppError::io_errno(err));
  };
  // The 0600 passed to open only applies to a new file; a truncated leftover .part would keep its
  // old mode without this.
  if (mode == StageMode::Create && ::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t written = 0;
  // Loops past partial writes and EINTR until every byte is written.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (mode == StageMode::Commit) {
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(errno);
    if (auto ok = publish_file_name_check(name); !ok) {
      ::close(fd);
      return ok;
    }
    if (::rename(part_path.c_str(), (folder / name).c_str()) != 0) return fail(errno);
  }
  if (::close(fd) != 0) return std::unexpected(core::AppError::io_errno(errno));
  return {};
}

}  // namespace kestrovia::publish
