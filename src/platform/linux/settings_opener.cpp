/*
 * Chooses the program that opens the desktop settings and runs it with one argument, blocking the
 * calling thread until it exits.
 */
#include "platform/linux/settings_opener.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "core/spawn.h"

namespace kestrovia::platform {

std::string settings_opener_from_environment() {
  const char* program = std::getenv("KESTROVIA_SETTINGS_OPENER");
  return program && *program ? program : "xdg-open";
}

// An empty program is refused as ENOENT without spawning. Only a normal exit with status 0 gives
// true, so death by a signal or a non-zero status both give false.
core::Result<bool> run_and_wait(const std::string& program, const std::string& argument) {
  if (program.empty()) return core::fail(core::AppError::io_errno(ENOENT));
  core::SpawnOptions options;
  options.search_path = true;
  auto pid = core::spawn_program({program, argument}, options);
  if (!pid) return core::fail(pid.error());
  auto status = core::wait_program(*pid);
  if (!status) return core::fail(status.error());
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace kestrovia::platform
