#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/app_error.h"

namespace kestrovia::core {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

std::string_view log_level_text(LogLevel level);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", the time in UTC.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, LogLevel level,
                            std::string_view message);

// The application's one log facility: level Info, standard output and one log file that is deleted and
// begun anew before a write would take it past its size limit.
class Log {
 public:
  static constexpr std::uintmax_t kMaxFileBytes = 2'097'152;

  // Opens (creating its folder) the log file. Until this runs, lines go to standard output only.
  static VoidResult open_file(const std::filesystem::path& file, std::uintmax_t max_bytes = kMaxFileBytes);
  static void close_file();
  static void set_stdout(bool on);
  // Tests replace the clock to check the time fields.
  static void set_clock(std::function<std::chrono::system_clock::time_point()> clock);
  // Tests observe lines without reading the file.
  static void set_observer(std::function<void(std::string_view line)> observer);

  static void write(LogLevel level, std::string_view target, std::string_view message);
};

template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  Log::write(LogLevel::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  Log::write(LogLevel::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  Log::write(LogLevel::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  Log::write(LogLevel::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace kestrovia::core
