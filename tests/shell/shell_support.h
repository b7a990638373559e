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
#include "support/log_lines.h"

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


}  // namespace kestrovia::testing
