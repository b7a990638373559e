#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kestrovia::mcp {

// The waits that keep an assistant from hanging; tests shorten them.
struct Timing {
  // From the start of looking the application up to the end of every wait for it to listen.
  std::chrono::milliseconds app_start_deadline{15'000};
  // Pause between two connection attempts while the application starts.
  std::chrono::milliseconds socket_retry_interval{100};
  // Longest wait for writing or reading one line of a job connection.
  std::chrono::milliseconds line_timeout{135'000};
  // Longest time one presence step spends opening its connection.
  std::chrono::milliseconds presence_timeout{3'000};
};

using EnvMap = std::map<std::string, std::string>;

// Reads the environment of the person's desktop session: what the user's service manager hands to the
// programs the desktop starts. Given the user's runtime folder (empty when none is known) and the longest
// wait; none when no manager answers.
using SessionSource =
    std::function<std::optional<EnvMap>(const std::string& runtime_dir, std::chrono::milliseconds limit)>;

// The variables of the client's own environment that the application may be started with where the
// session's lacks them: who the user is, and the display the client knows of.
inline constexpr const char* kClientVariables[] = {
    "PATH",
    "USER",
    "LOGNAME",
    "SHELL",
    "LANG",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR",
};

// What the server reads of its surroundings, taken once at start so tests can give their own.
struct Environment {
  std::filesystem::path program_dir;  // the folder of kestrovia-mcp; empty when it could not be read
  std::optional<std::string> home;    // absolute: as the application reads it (core::home_folder)
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> tmpdir;
  // The client's values of `kClientVariables`.
  EnvMap client;
  // Where each user's runtime folder is, named by the user id.
  std::filesystem::path runtime_parent = "/run/user";
  // The desktop session's environment; unset: there is no session to ask.
  SessionSource session;

  static Environment from_process();
};

struct Options {
  Timing timing;
  Environment env;
};

// The program the server starts when nothing listens, and the file beside it that names the application.
inline constexpr const char* kAppProgram = "kestrovia";
inline constexpr const char* kAppMetadataFile = "kestrovia-app.json";

}  // namespace kestrovia::mcp
