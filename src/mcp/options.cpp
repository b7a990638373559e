#include "mcp/options.h"

#include <cstdlib>
#include <system_error>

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
  if (!ec) e.program_dir = exe.parent_path();
  e.home = env("HOME");
  e.xdg_data_home = env("XDG_DATA_HOME");
  e.tmpdir = env("TMPDIR");
  return e;
}

}  // namespace kestrovia::mcp
