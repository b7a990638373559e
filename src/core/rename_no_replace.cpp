/*
 * Renames with RENAME_NOREPLACE, or with a link then unlink where that flag is refused.
 */
#include "core/rename_no_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace kestrovia::core {

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // EPERM from link, as for a folder, reports renameat2's error instead.
  if (::link(from.c_str(), to.c_str()) != 0) return errno == EPERM ? err : errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace kestrovia::core
