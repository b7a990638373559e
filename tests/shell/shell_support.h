#pragma once

// Small helpers of the shell's tests: waiting for an effect with a deadline, and the log lines written
// while a test runs.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace kestrovia::testing {

// Polls until `done` answers true; false at the deadline.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Every log line written while it lives, without its time fields.
class LogLines {
 public:
  LogLines() {
    core::Log::set_observer([this](std::string_view line) {
      // "[date][time][target][LEVEL] message" -> "[target][LEVEL] message"
      std::string text(line);
      for (int i = 0; i < 2; ++i) {
        if (auto close = text.find(']'); close != std::string::npos) text.erase(0, close + 1);
      }
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(text));
    });
  }
  ~LogLines() { core::Log::set_observer(nullptr); }

  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  size_t count_containing(std::string_view part) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestrovia::testing
