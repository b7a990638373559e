/*
 * Serves a byte range of an open file as a body. Reads use pread at a tracked offset, so the
 * descriptor's own position never moves. An optional first block read ahead of time is drained
 * before the file is read again. The first read failure, or an early end of file, is kept, logged
 * once, and answered to every later read.
 */
#include "host/file_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/log.h"

namespace kestrovia::host {

namespace {

// One positioned read; never past what the caller asks for.
core::Result<std::size_t> read_at(int fd, char* buffer, std::size_t max, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, max, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR is retried; any other errno ends the read.
    if (errno != EINTR) return core::fail(core::AppError::io_errno(errno));
  }
}

}  // namespace

FileWindowSource::FileWindowSource(core::UniqueFd file, std::uint64_t first, std::uint64_t length,
                                   std::string_view log_target, std::string_view log_prefix, std::string log_path)
    : file_(std::move(file)),
      next_(first),
      remaining_(length),
      length_(length),
      log_target_(log_target),
      log_prefix_(log_prefix),
      log_path_(std::move(log_path)) {}

core::Result<std::size_t> FileWindowSource::read(char* buffer, std::size_t max) {
  if (pending_at_ < pending_.size()) {
    std::size_t n = std::min(max, pending_.size() - pending_at_);
    std::copy_n(pending_.data() + pending_at_, n, buffer);
    pending_at_ += n;
    // Swapping with an empty string frees the buffer once it is drained, for example 64 KiB after
    // the whole first block has been copied out.
    if (pending_at_ == pending_.size()) std::string().swap(pending_);
    return n;
  }
  return read_file(buffer, max);
}

core::VoidResult FileWindowSource::read_first_block() {
  // The block is capped by the window, so a 10-byte window reads 10 bytes, not 64 KiB.
  pending_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFirstBlockBytes, remaining_)));
  auto n = read_file(pending_.data(), pending_.size());
  if (!n) return core::fail(n.error());
  // A pread may answer fewer bytes than asked; only those are kept.
  pending_.resize(*n);
  return {};
}

core::Result<std::size_t> FileWindowSource::read_file(char* buffer, std::size_t max) {
  if (failure_) return core::fail(*failure_);
  // An exhausted window or a zero-sized buffer answers 0 without touching the file.
  if (remaining_ == 0 || max == 0) return 0;
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, remaining_));
  auto n = read_at(file_.get(), buffer, want, next_);
  // A file cut shorter since it was opened cannot fill the length that the head promised.
  if (n && *n == 0) n = core::fail(core::AppError::io("unexpected end of file"));
  if (!n) {
    failure_ = n.error();
    core::log_warn(log_target_, "{}: {}: {}", log_prefix_, log_path_, failure_->message);
    return core::fail(*failure_);
  }
  next_ += *n;
  // The offset and the count left move together, so their sum stays at the window's end.
  remaining_ -= *n;
  return *n;
}

}  // namespace kestrovia::host
