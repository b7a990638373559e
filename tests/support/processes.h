#pragma once

// Ending a process together with everything it started: a message bus's activated services, a window
// host's web processes. Header-only, for the tests' and benchmarks' process helpers.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrovia::testing {

// A process's state letter and parent from /proc; none when it is gone.
inline bool process_state(pid_t pid, char& state, pid_t& parent) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The fields after the parenthesised name, which may itself hold spaces and parentheses.
  const auto close = text.rfind(')');
  int parent_id = 0;
  if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent_id) != 2)
    return false;
  parent = parent_id;
  return true;
}

// Whether the process still runs (one that has ended and waits only for its parent's wait does not).
inline bool process_running(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return process_state(pid, state, parent) && state != 'Z' && state != 'X';
}

// The running processes below `root`: its children, theirs, and so on.
inline std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> running;  // (pid, parent)
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (!process_state(std::stoi(name), state, parent) || state == 'Z' || state == 'X') continue;
    running.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, parent] : running)
      if (parent == out[i]) out.push_back(pid);
  }
  out.erase(out.begin());
  return out;
}

// Kills everything below `root` (not `root` itself) and waits until it has gone. Killed outright: a helper
// may block the signals that ask politely. `root` should be stopped or ended first, so that it starts
// nothing new meanwhile.
inline void kill_descendants(pid_t root) {
  for (auto below = descendants(root); !below.empty(); below = descendants(root)) {
    for (pid_t p : below) ::kill(p, SIGKILL);
    // A killed process is gone once its parent, or init for an orphan, has waited for it; a generous
    // bound only a stuck kernel reaches.
    for (pid_t p : below) {
      for (int i = 0; i < 6000 && process_running(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace kestrovia::testing
