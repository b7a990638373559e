#pragma once

// Ending a process together with everything it started: a message bus's activated services, a window
// host's web processes. Header-only, for the tests' and benchmarks' process helpers.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrovia::testing {

// Runs a program without a shell and waits for it; true when it exits with 0.
inline bool run_quietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}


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

// What a test process starts must go when the test process goes, also when it dies without running a
// destructor (an abort, a fatal X error, a kill -9): each long-lived child leads a process group of its own
// (so that what it starts in turn, even what its parent then leaves to init, goes with it), and a watcher
// started once per test process ends every group still on its list when the test process's end closes
// the watcher's socket. The watcher is a shell, so that nothing but exec runs between fork and exec.
class GroupReaper {
 public:
  static GroupReaper& instance() {
    static GroupReaper reaper;
    return reaper;
  }

  // Spawn attributes that make the child lead a new process group.
  static void lead_new_group(posix_spawnattr_t& attr, short& flags) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }

  // `group` (a child's id, as it leads its group) is ended with the test process from now on.
  void guard(pid_t group) { tell('+', group); }
  // Ends what is left of the group now and takes it off the list. Call it before the leader is reaped
  // (a zombie leader keeps the id from being reused), or when the group is known to be gone.
  void end(pid_t group) {
    ::kill(-group, SIGKILL);
    tell('-', group);
  }

 private:
  GroupReaper() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    // Groups are listed as " id id ... "; the kill ends the whole group (the leader's id names it).
    static const char* const script =
        "trap '' INT TERM HUP PIPE\n"
        "groups=' '\n"
        "while read -r verb group; do\n"
        "  case $verb in\n"
        "    +) groups=\"$groups$group \" ;;\n"
        "    -) case $groups in *\" $group \"*) groups=\"${groups%% $group *} ${groups#* $group }\" ;; esac ;;\n"
        "  esac\n"
        "done\n"
        "for group in $groups; do kill -9 -\"$group\" 2>/dev/null; done\n";
    const char* argv[] = {"/bin/sh", "-c", script, "kestrovia-test-reaper", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Its own group: a kill meant for the test process's group (a test runner's time-out) leaves it to
    // do its work.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = 0;
    lead_new_group(attr, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    flags |= POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv), ::environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (rc != 0) {
      ::close(ends[0]);
      return;
    }
    fd_ = ends[0];
  }

  void tell(char verb, pid_t group) {
    if (group <= 0) return;
    const std::string line = std::string(1, verb) + " " + std::to_string(group) + "\n";
    std::lock_guard lock(mutex_);
    // A watcher that has gone makes the send fail, never the test process end on SIGPIPE.
    if (fd_ >= 0) (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }

  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace kestrovia::testing
