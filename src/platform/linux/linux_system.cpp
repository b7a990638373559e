#include "platform/linux/linux_system.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestrovia::platform {

core::VoidResult start_detached(const std::string& program, const std::string& argument) {
  // Everything the children use is made before the fork: between fork and exec only calls that are safe
  // in a copy of a threaded process are made.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return core::fail(core::AppError::io_errno(errno));
  const char* argv[] = {program.c_str(), argument.c_str(), nullptr};
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return core::fail(core::AppError::io_errno(err));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    ::execvp(argv[0], const_cast<char* const*>(argv));
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec (close-on-exec) or carries exec's error.
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return core::fail(core::AppError::io_errno(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return core::fail(core::AppError::io_errno(ECHILD));
  return {};
}

core::VoidResult LinuxSystem::open_url(const std::string& url) {
  const char* opener = std::getenv("KESTROVIA_URL_OPENER");
  return start_detached(opener && *opener ? opener : "xdg-open", url);
}

core::VoidResult LinuxSystem::clipboard_write_text(const std::string& text) {
  return clipboard_->clipboard_write_text(text);
}

}  // namespace kestrovia::platform
