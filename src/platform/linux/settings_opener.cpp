#include "platform/linux/settings_opener.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace kestrovia::platform {

std::string settings_opener_from_environment() {
  const char* program = std::getenv("KESTROVIA_SETTINGS_OPENER");
  return program && *program ? program : "xdg-open";
}

core::Result<bool> run_and_wait(const std::string& program, const std::string& argument) {
  if (program.empty()) return core::fail(core::AppError::io_errno(ENOENT));
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The application blocks its interrupt signals in every thread (one thread takes them); the opener
  // must not inherit that, nor any ignored signal.
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&reset, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program_arg = program;
  std::string address_arg = argument;
  char* argv[] = {program_arg.data(), address_arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::fail(core::AppError::io_errno(rc));

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return core::fail(core::AppError::io_errno(errno));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kestrovia::platform
