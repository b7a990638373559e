#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovia::core {

inline constexpr const char* kIdentifier = "com.kestrovia.desktop";
inline constexpr const char* kProductName = "Kestrovia";

// The application's folders, mapped onto the XDG base directories. Read from the environment once,
// when built; tests point HOME and the XDG_* variables at a temporary folder.
struct Paths {
  std::filesystem::path home;
  std::filesystem::path data_dir;    // $XDG_DATA_HOME/com.kestrovia.desktop
  std::filesystem::path cache_dir;   // $XDG_CACHE_HOME/com.kestrovia.desktop
  std::filesystem::path config_dir;  // $XDG_CONFIG_HOME (the user's, not the application's)
  std::filesystem::path log_dir;     // $XDG_STATE_HOME/com.kestrovia.desktop/logs
  std::filesystem::path temp_dir;    // $TMPDIR or /tmp
  std::filesystem::path runtime_dir; // $XDG_RUNTIME_DIR, empty when unset

  std::filesystem::path log_file() const { return log_dir / (std::string(kProductName) + ".log"); }

  static Paths from_environment();
};

// The file a program's name leads to through the search path: the first of PATH's absolute folders that holds
// it, as a desktop or a shell starts it; none when no folder does.
std::optional<std::filesystem::path> search_path_file(std::string_view name);

}  // namespace kestrovia::core
