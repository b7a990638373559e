/*
 * Copies files into new files and moves written files into place without replacing what is there,
 * which lets a writer build a file under its partial_path name and only then rename it onto the
 * final name. copy_file_into opens the source, creates the destination fresh, and streams the
 * bytes with copy_file_range, falling back to sendfile. It then optionally restores the source's
 * mode and times. move_into_place reports a taken name as false rather than as an error, and
 * remove_named deletes a list of resolved names while counting only the files it actually removed.
 */
#include "media/file_copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"
#include "core/rename_no_replace.h"
#include "media/media_dir.h"

namespace kestrovia::media {

namespace {

using Fd = core::UniqueFd;

}  // namespace

core::Result<std::uint64_t> copy_file_into(const std::filesystem::path& from, const std::filesystem::path& to,
                                           bool keep_times, bool from_capture) {
  auto opened = from_capture ? open_capture(from) : core::open_regular_file(from);
  if (!opened) return core::fail(opened.error().error(from));
  Fd in = std::move(*opened);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return core::fail(core::AppError::io_errno(errno));
  // With keep_times the file is created with the source's permission bits (still narrowed by the
  // umask); otherwise it gets 0666, which the umask narrows the same way.
  auto created = core::create_fresh_file(to, keep_times ? (st.st_mode & 07777) : 0666);
  if (!created) return core::fail(created.error());
  Fd out{*created};

  std::uint64_t copied = 0;
  for (;;) {
    // Null offsets make the kernel read and advance each descriptor's own file offset; each call
    // moves at most 1 GiB (1 << 30), and the loop repeats until a call returns 0 at the source's
    // end.
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    // The fallback is taken only while nothing has been copied, so both offsets are still at the
    // start and sendfile copies the whole file rather than a tail.
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) && copied == 0) {
      // Older kernels and some file systems: the same through sendfile.
      for (;;) {
        // With a null offset sendfile also reads from the source's current offset, which it
        // advances on each call.
        ssize_t m = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
        if (m < 0 && errno == EINTR) continue;
        if (m < 0) return core::fail(core::AppError::io_errno(errno));
        if (m == 0) break;
        copied += static_cast<std::uint64_t>(m);
      }
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::AppError::io_errno(errno));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  if (keep_times) {
    // The mode was masked by the umask at creation; the copy carries the source's own.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return core::fail(core::AppError::io_errno(errno));
    // futimens takes access time first, then modification time.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) return core::fail(core::AppError::io_errno(errno));
  }
  // The close result is checked so an error reported only at close fails the copy instead of being
  // lost.
  if (int err = out.reset(); err != 0) return core::fail(core::AppError::io_errno(err));
  return copied;
}

core::Result<bool> move_into_place(const std::filesystem::path& partial, const std::filesystem::path& to) {
  // rename_no_replace answers 0 or an errno value, so EEXIST can be told apart from other
  // failures.
  int err = core::rename_no_replace(partial, to);
  if (err == 0) return true;
  if (err == EEXIST) return false;
  return core::fail(core::AppError::io_errno(err));
}

std::filesystem::path partial_path(const std::filesystem::path& path) {
  // The suffix is appended to the whole file name, so "clip.mp4" becomes "clip.mp4" followed by
  // the suffix in the same folder, and the rename never crosses file systems.
  return path.parent_path() / (path.filename().native() + std::string(kPartialSuffix));
}

core::Result<std::uint64_t> remove_named(
    const std::vector<std::string>& names,
    const std::function<core::Result<std::filesystem::path>(std::string_view)>& resolve) {
  std::uint64_t removed = 0;
  for (const auto& name : names) {
    auto path = resolve(name);
    if (!path) return core::fail(path.error());
    // A file that is already gone (ENOENT) is skipped without counting; any other unlink error
    // stops the loop.
    if (::unlink(path->c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return core::fail(core::AppError::io_errno(errno));
    }
  }
  return removed;
}

}  // namespace kestrovia::media
