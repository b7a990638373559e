#pragma once

// What another process holds, read from /proc: its signal mask and ignored signals, its descriptors and
// the program it runs. Tests of the programs the application starts look at them from outside.

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace kestrovia::linux_test {

// A field of /proc/PID/status ("SigBlk", "SigIgn"), its value without the white space before it.
inline std::optional<std::string> proc_status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) {
      auto value = line.substr(name.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  }
  return std::nullopt;
}

// The numbers of the descriptors the process holds.
inline std::set<int> proc_descriptors(pid_t pid) {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Waits until the process runs `program` (its exec is done); false at the deadline or when it has gone.
inline bool wait_runs(pid_t pid, const std::filesystem::path& program,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  auto want = std::filesystem::canonical(program);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits until `file` exists and answers the process id written in it.
inline std::optional<pid_t> wait_pid_file(const std::filesystem::path& file,
                                          std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace kestrovia::linux_test
