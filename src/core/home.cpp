/*
 * Picks HOME when it is absolute, else the user database entry for this user's uid, else nothing.
 */
#include "core/home.h"

#include <pwd.h>
#include <unistd.h>

namespace kestrovia::core {

std::optional<std::filesystem::path> home_folder(const char* home_variable) {
  if (home_variable && *home_variable == '/') return home_variable;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  return std::nullopt;
}

}  // namespace kestrovia::core
