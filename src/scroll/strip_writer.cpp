#include "scroll/strip_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/fs.h"

namespace kestrovia::scroll {

core::Result<StripWriter> StripWriter::create(const std::filesystem::path& path) {
  // The lock says "in use" to the start-up sweep of any copy of the application, for as long as the
  // strip lives. A sweep that took the new file between its creation and the lock has removed it by the
  // time the lock is ours: then the file is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto fd = core::create_fresh_file(path, 0600);
    if (!fd) return core::fail(fd.error());
    int rc;
    while ((rc = ::flock(*fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (rc != 0 || ::fstat(*fd, &st) != 0) {
      const int err = errno;
      ::close(*fd);
      return core::fail(core::AppError::io_errno(err));
    }
    if (st.st_nlink == 0) {
      ::close(*fd);
      continue;
    }
    StripWriter writer;
    writer.fd_ = *fd;
    writer.buffer_.reserve(kBufferSize);
    return writer;
  }
  return core::fail(core::AppError::io_errno(ENOENT));
}

bool strip_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "scroll-", kSuffix = ".strip";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  const auto digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t sweep_strips(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (!strip_file_name(path.filename().string())) continue;
    struct stat named {};
    // Only a plain file of ours: never through a link, never a folder or a device of that name.
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    // A strip whose capture still runs (here or in another copy of the application) is locked.
    if (::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat now {};
      // Removed by name while the lock is held, and only when the name still means the locked file.
      if (::lstat(path.c_str(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino &&
          ::unlink(path.c_str()) == 0) {
        ++removed;
      }
    }
    ::close(fd);
  }
  return removed;
}

StripWriter::StripWriter(StripWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

StripWriter& StripWriter::operator=(StripWriter&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

StripWriter::~StripWriter() {
  close();
}

void StripWriter::close() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
  fd_ = -1;
}

core::VoidResult StripWriter::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::AppError::io_errno(errno));
    }
    if (n == 0) return core::fail(core::AppError::io("failed to write whole buffer"));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

core::VoidResult StripWriter::write(std::string_view bytes) {
  if (fd_ < 0) return core::fail(core::AppError::io("the strip file is closed"));
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (bytes.size() >= kBufferSize) return write_all(bytes.data(), bytes.size());
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

core::VoidResult StripWriter::flush() {
  if (fd_ < 0 || buffer_.empty()) return {};
  auto written = write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
  return written;
}

core::VoidResult StripWriter::write_at(std::uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) return core::fail(core::AppError::io("the strip file is closed"));
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::AppError::io_errno(errno));
    }
    if (n == 0) return core::fail(core::AppError::io("failed to write whole buffer"));
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace kestrovia::scroll
