/*
 * Keeps the restart program behind a mutex. An empty path reads back as /proc/self/exe, Linux's
 * link to the running executable.
 */
#include "page_api/restart.h"

#include <mutex>

namespace kestrovia::page_api {

namespace {
std::mutex restart_mutex;
std::filesystem::path restart_target;
}  // namespace

void set_restart_program(std::filesystem::path program) {
  std::lock_guard lock(restart_mutex);
  restart_target = std::move(program);
}

std::filesystem::path restart_program() {
  std::lock_guard lock(restart_mutex);
  return restart_target.empty() ? std::filesystem::path("/proc/self/exe") : restart_target;
}

}  // namespace kestrovia::page_api
