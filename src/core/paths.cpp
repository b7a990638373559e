/*
 * The application's folders are derived from HOME and the XDG variables, and PATH is searched for
 * programs. Each XDG variable and TMPDIR is used only when absolute; otherwise its default
 * applies.
 */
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
  // When home_folder gives none, home is "/", so the defaults become /.local/share and the like.
  p.home = home_folder(std::getenv("HOME")).value_or("/");
  p.data_dir = xdg("XDG_DATA_HOME", p.home / ".local/share") / kIdentifier;
  p.cache_dir = xdg("XDG_CACHE_HOME", p.home / ".cache") / kIdentifier;
  p.config_dir = xdg("XDG_CONFIG_HOME", p.home / ".config");
  p.log_dir = xdg("XDG_STATE_HOME", p.home / ".local/state") / kIdentifier / "logs";
  p.temp_dir = xdg("TMPDIR", "/tmp");
  // There is no default: a missing or relative value leaves runtime_dir empty.
  p.runtime_dir = env_path("XDG_RUNTIME_DIR");
  return p;
}

std::optional<std::filesystem::path> search_path_file(std::string_view name) {
  const char* search = std::getenv("PATH");
  std::string_view rest = search ? search : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // With PATH "/usr/bin::bin:/bin", this tries /usr/bin, skips the empty and relative entries,
    // then tries /bin.
    if (folder.empty() || folder.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    std::error_code ec;
    // An error from exists counts as absent, and the search goes on.
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kestrovia::core
