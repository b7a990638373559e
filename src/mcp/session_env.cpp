/*
 * Reads the desktop session's environment from the user's service manager by running `systemctl
 * --user show-environment` as a child process and parsing what it prints. user_manager_environment
 * picks a systemctl binary, spawns it with a minimal environment and its output on a pipe, and
 * reads the pipe until end of file, the output cap or the deadline. reap then collects the child,
 * killing it if it outlives the time allowed. Only a complete read from a child that exited with
 * status 0 is passed to parse_manager_environment, which splits NAME=value lines and hands $'...'
 * values to unescape_ansi_c.
 */
#include "mcp/session_env.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

namespace kestrovia::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// Output past this many bytes stops the read, and the call then answers none because the read
// never counts as complete.
constexpr std::size_t kOutputLimit = 1024 * 1024;
// Tried in order; the first one that is executable is run.
constexpr const char* kSystemctl[] = {"/usr/bin/systemctl", "/bin/systemctl"};

// The body of a $'...' value: the backslash escapes of the shell's ANSI-C quoting.
std::string unescape_ansi_c(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // A backslash that is the last character has nothing to escape, so it is kept as is.
    if (c != '\\' || i + 1 == body.size()) {
      out += c;
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e':
      case 'E': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        // At most two hex digits are taken: "\x41z" gives 'A' then 'z'. With no digit at all, "\x"
        // is copied literally.
        int value = 0, digits = 0;
        while (digits < 2 && i + 1 < body.size() && hex(body[i + 1]) >= 0)
          value = value * 16 + hex(body[++i]), ++digits;
        if (digits == 0) {
          out += "\\x";
        } else {
          out += static_cast<char>(value);
        }
        break;
      }
      default:
        // Up to three octal digits, masked to one byte: "\101" gives 'A', and "\777" gives 511 &
        // 0xff = 255.
        if (octal(e)) {
          int value = e - '0', digits = 1;
          while (digits < 3 && i + 1 < body.size() && octal(body[i + 1]))
            value = value * 8 + (body[++i] - '0'), ++digits;
          out += static_cast<char>(value & 0xff);
        } else {
          // \\, \' and \" stand for the character itself.
          out += e;
        }
    }
  }
  return out;
}

// Waits for the child until `deadline`, then kills it; it is always reaped. True when it ended by itself
// with status 0.
bool reap(pid_t child, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    // With WNOHANG a result of 0 means the child is still running, so the loop sleeps 5 ms and
    // polls again.
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A wait error other than EINTR leaves no status to read, so the answer is false.
    if (done < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  // Once the deadline has passed the child is killed, and this blocking wait collects it so that
  // no zombie remains. EINTR is retried.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace

EnvMap parse_manager_environment(std::string_view text) {
  EnvMap out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is consumed whole.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto eq = line.find('=');
    // Lines with no "=" or with an empty name are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view value = line.substr(eq + 1);
    std::string decoded;
    // The value must be at least "$''" long. For example, "$'a\nb'" passes the body "a\nb" to the
    // unescaper.
    if (value.size() >= 3 && value.starts_with("$'") && value.ends_with('\'')) {
      decoded = unescape_ansi_c(value.substr(2, value.size() - 3));
    } else {
      decoded = std::string(value);
    }
    // A name that appears again replaces the value given earlier.
    out.insert_or_assign(std::string(line.substr(0, eq)), std::move(decoded));
  }
  return out;
}

std::optional<EnvMap> user_manager_environment(const std::string& runtime_dir, std::chrono::milliseconds limit) {
  const char* program = nullptr;
  for (const char* candidate : kSystemctl) {
    if (::access(candidate, X_OK) == 0) {
      program = candidate;
      break;
    }
  }
  if (!program) return std::nullopt;
  auto deadline = Clock::now() + limit;

  int out[2];
  // The write end reaches the child as descriptor 1 through dup2, which clears close-on-exec on
  // that copy. O_CLOEXEC keeps both ends out of any other program this process starts.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  // Only what it needs to find the manager: nothing of this process's own environment.
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "LC_ALL=C", "SYSTEMD_PAGER="};
  // XDG_RUNTIME_DIR is passed only when it is known, so that systemctl can reach the user's
  // manager.
  if (!runtime_dir.empty()) env_text.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
  std::vector<char*> envp;
  // envp points into env_text's strings, which must stay alive until posix_spawn returns.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "systemctl", arg1 = "--user", arg2 = "--no-pager", arg3 = "show-environment";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdin and stderr go to /dev/null and stdout goes to the pipe.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with an empty signal mask and with SIGPIPE at its default action, whatever
  // this process blocks or ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, program, &actions, &attr, argv, envp.data());
  // After the spawn the parent's own write end is closed, so the read below sees end of file once
  // the child closes its copy.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  std::string text;
  bool complete = false;
  for (;;) {
    // Each poll waits for at most one second. For example, with 2500 ms left the waits are 1000,
    // 1000 and 500 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    // A timeout or EINTR loops back to check the deadline again.
    if (ready <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only end of file marks the output as complete. A read error leaves it incomplete.
      complete = n == 0;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kOutputLimit) break;
  }
  ::close(out[0]);
  // After a complete read the child is given the rest of the deadline to exit. Otherwise it is
  // killed at once.
  bool succeeded = reap(child, complete ? deadline : Clock::now());
  // An answer needs both the whole output and an exit status of 0.
  if (!complete || !succeeded) return std::nullopt;
  return parse_manager_environment(text);
}

}  // namespace kestrovia::mcp
