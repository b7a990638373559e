#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"

namespace kestrovia::services::testing {

// The log lines written while it lives.
class LogLines {
 public:
  LogLines() {
    core::Log::set_observer([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    });
  }
  ~LogLines() { core::Log::set_observer(nullptr); }

  size_t count(std::string_view part) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

  // Waits (up to a generous deadline, for slow machines) until `part` has been logged `times` times.
  bool wait_for(std::string_view part, size_t times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t n = 0;
      for (const auto& l : lines_) n += l.find(part) != std::string::npos;
      return n >= times;
    });
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions() & std::filesystem::perms::all);
}

}  // namespace kestrovia::services::testing

#include <nlohmann/json.hpp>

namespace kestrovia::services::testing {

// JSON compared without regard to member order, for answers whose order is the store's hash order.
using Plain = nlohmann::json;
inline Plain plain(const std::string& text) {
  return Plain::parse(text, nullptr, false);
}

}  // namespace kestrovia::services::testing
