#pragma once

#include <chrono>
#include <filesystem>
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

// What the server reads of its surroundings, taken once at start so tests can give their own.
struct Environment {
  std::filesystem::path program_dir;  // the folder of kestrovia-mcp; empty when it could not be read
  std::optional<std::string> home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> tmpdir;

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
