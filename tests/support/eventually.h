#pragma once

#include <chrono>
#include <thread>

namespace kestrovia::testing {

// Waits until `ready()` holds, looking again every few milliseconds; false only when `limit` passes first.
// For states nothing announces (a file appearing, a process ending): the limit is a bound only a fault
// reaches, never the measure of how long something takes.
template <typename Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kestrovia::testing
