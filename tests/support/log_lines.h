#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace kestrovia::testing {

// Every log line written while it lives.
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
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Whole lines, time fields included.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Lines without their time fields: "[target][LEVEL] message".
  std::vector<std::string> all() const {
    std::vector<std::string> out;
    for (auto text : lines()) {
      for (int i = 0; i < 2; ++i) {
        if (auto close = text.find(']'); close != std::string::npos) text.erase(0, close + 1);
      }
      out.push_back(std::move(text));
    }
    return out;
  }

  // Lines holding `part`.
  size_t count(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return count_locked(part);
  }

  // Lines equal to `line` once their time fields are left out.
  size_t count_line(std::string_view line) const {
    size_t n = 0;
    for (const auto& l : all()) n += l == line;
    return n;
  }

  // Waits (up to a generous deadline, for slow machines) until `part` has been logged `times` times.
  bool wait_for(std::string_view part, size_t times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_locked(part) >= times; });
  }

 private:
  size_t count_locked(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace kestrovia::testing
