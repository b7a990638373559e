/*
 * Log lines go to standard output, to an optional size-capped file and to a test observer, all
 * through one process-wide sink guarded by one mutex. The static setters change the sink under
 * that mutex, and write() formats, emits and counts each line while holding it, so lines from
 * different threads do not interleave.
 */
#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

namespace kestrovia::core {

namespace {

// size counts the bytes in the file. It is seeded from disk on each open and raised by each write,
// so the limit check needs no file query per line.
struct LogSink {
  std::mutex mutex;
  std::FILE* file = nullptr;
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::uintmax_t max_bytes = Log::kMaxFileBytes;
  bool to_stdout = true;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::function<void(std::string_view)> observer;
};

// A function-local static, built on the first call rather than at a fixed point of static
// initialisation.
LogSink& sink() {
  static LogSink instance;
  return instance;
}

// Any previous file is closed first. On failure file stays null, and later writes skip the file.
// Reading the size back lets an append-mode reopen continue the count from what the file already
// holds.
bool reopen_locked(LogSink& s, const char* mode) {
  if (s.file) std::fclose(s.file);
  s.file = std::fopen(s.path.c_str(), mode);
  if (!s.file) return false;
  std::error_code ec;
  auto size = std::filesystem::file_size(s.path, ec);
  s.size = ec ? 0 : size;
  return true;
}

}  // namespace

std::string_view log_level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  // Reached only for a value outside the five named levels.
  return "INFO";
}

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, LogLevel level,
                            std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, hence the additions below.
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, log_level_text(level), message);
}

VoidResult Log::open_file(const std::filesystem::path& file, std::uintmax_t max_bytes) {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(AppError::io(ec));
  s.path = file;
  s.max_bytes = max_bytes;
  if (!reopen_locked(s, "abe")) return fail(AppError::io_errno(errno));
  return {};
}

void Log::close_file() {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.path.clear();
}

void Log::set_stdout(bool on) {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  s.to_stdout = on;
}

void Log::set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(clock);
}

void Log::set_observer(std::function<void(std::string_view)> observer) {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  s.observer = std::move(observer);
}

void Log::write(LogLevel level, std::string_view target, std::string_view message) {
  // Debug and Trace return before the lock is taken.
  if (level == LogLevel::Debug || level == LogLevel::Trace) return;
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  auto now = s.clock ? s.clock() : std::chrono::system_clock::now();
  std::string line = format_log_line(now, target, level, message);
  line.push_back('\n');
  if (s.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (s.file) {
    // The file is never rotated aside: before a write would pass the limit it is deleted and begun anew.
    if (s.size > 0 && s.size + line.size() > s.max_bytes) {
      std::fclose(s.file);
      s.file = nullptr;
      std::error_code ec;
      std::filesystem::remove(s.path, ec);
      reopen_locked(s, "wbe");
    }
    if (s.file) {
      std::fwrite(line.data(), 1, line.size(), s.file);
      std::fflush(s.file);
      s.size += line.size();
    }
  }
  // The observer sees the line without its newline.
  if (s.observer) s.observer(std::string_view(line).substr(0, line.size() - 1));
}

}  // namespace kestrovia::core
