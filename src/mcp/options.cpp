/*
 * Builds an Environment from the running process: the program's folder, the home folder, a few
 * folder variables, whichever client variables are set, and the reader for the session
 * environment.
 */
#include "mcp/options.h"

#include <cstdlib>
#include <system_error>

#include "core/home.h"
#include "mcp/session_env.h"

namespace kestrovia::mcp {

namespace {

std::optional<std::string> env(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

}  // namespace

Environment Environment::from_process() {
  Environment e;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, program_dir stays empty.
  if (!ec) e.program_dir = exe.parent_path();
  if (auto home = core::home_folder(std::getenv("HOME"))) e.home = home->string();
  e.xdg_data_home = env("XDG_DATA_HOME");
  e.tmpdir = env("TMPDIR");
  for (const char* name : kClientVariables) {
    // Variables that are not set in the process are left out of the map rather than stored as
    // empty strings.
    if (auto value = env(name)) e.client.emplace(name, std::move(*value));
  }
  // This only binds the reader; nothing here calls it.
  e.session = user_manager_environment;
  return e;
}

}  // namespace kestrovia::mcp
