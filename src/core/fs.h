#pragma once

#include <sys/types.h>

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

// Why open_regular_file opened nothing: the errno of the failed call, or, when the name holds something
// other than a regular file (a pipe, a device, a socket; a link where links are refused), no errno and the
// kind of thing it is (S_IFIFO, S_IFLNK, ...). A folder is EISDIR.
struct OpenRefusal {
  int err = 0;
  mode_t type = 0;
  // Io: the system's text, or "{path} is a named pipe, not a regular file" and the like.
  AppError error(const std::filesystem::path& path) const;
};

// Opens an existing regular file, for reading unless `flags` say otherwise (O_NOFOLLOW to refuse a link).
// Anything else at the name is refused at once: opening a pipe would wait for a writer for ever, a device
// may never end or act on being opened, so nothing but a regular file is opened, and never waited on.
// The descriptor is close-on-exec and blocking.
std::expected<UniqueFd, OpenRefusal> open_regular_file(const std::filesystem::path& path, int flags = 0);

// The whole of a regular file, refusing anything else as open_regular_file does.
Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace kestrovia::core
