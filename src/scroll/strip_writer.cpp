#include "scroll/strip_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/fs.h"

namespace kestrovia::scroll {

core::Result<StripWriter> StripWriter::create(const std::filesystem::path& path) {
  auto fd = core::create_fresh_file(path, 0600);
  if (!fd) return core::fail(fd.error());
  StripWriter writer;
  writer.fd_ = *fd;
  writer.buffer_.reserve(kBufferSize);
  return writer;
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
