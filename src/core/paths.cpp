#include "core/paths.h"

#include <cstdlib>

#include "core/home.h"

namespace kestrovia::core {

namespace {

std::filesystem::path env_path(const char* name) {
  const char* value = std::getenv(name);
  // XDG says relative values are invalid and must be ignored.
  if (value && *value == '/') return value;
  return {};
}

std::filesystem::path xdg(const char* name, const std::filesystem::path& fallback) {
  auto value = env_path(name);
  return value.empty() ? fallback : value;
}

}  // namespace

Paths Paths::from_environment() {
  Paths p;
  p.home = home_folder(std::getenv("HOME")).value_or("/");
  p.data_dir = xdg("XDG_DATA_HOME", p.home / ".local/share") / kIdentifier;
  p.cache_dir = xdg("XDG_CACHE_HOME", p.home / ".cache") / kIdentifier;
  p.config_dir = xdg("XDG_CONFIG_HOME", p.home / ".config");
  p.log_dir = xdg("XDG_STATE_HOME", p.home / ".local/state") / kIdentifier / "logs";
  p.temp_dir = xdg("TMPDIR", "/tmp");
  p.runtime_dir = env_path("XDG_RUNTIME_DIR");
  return p;
}

}  // namespace kestrovia::core
