#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/app_error.h"

namespace kestrovia::core {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { (void)reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, answering the close's errno (0 when it worked or nothing was open): a full disk may show
  // only here.
  int reset() noexcept;

 private:
  int fd_;
};

// Writes the whole file under `<path><suffix>`, flushes it to disk, renames it over `path` and flushes
// the folder, so a crash leaves either the old file or the new one, never a torn one.
VoidResult write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                             std::string_view suffix = ".tmp");

// The same with the temporary name given.
VoidResult write_file_atomic_via(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                 std::string_view bytes, mode_t mode);

// Opens `path` for writing as a new, empty file of our own: whatever is at that name (a leftover, or a
// link planted there) is removed first and the file is created exclusively, so a write never goes
// through a link or into a file that another name shares. Answers the descriptor (close-on-exec).
Result<int> create_fresh_file(const std::filesystem::path& path, mode_t mode);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// The same with the reason as an errno value: ENOENT when there is no file, EISDIR for a folder in its place,
// or the error of the open or a read.
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path);

}  // namespace kestrovia::core
