#pragma once

// The real program driven from outside: started on a temporary HOME with its IPC socket, and a client
// that talks to it line by line. Header-only, shared by the host tests and the socket benchmark.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "support/processes.h"
#include "support/test_app.h"

namespace kestrovia::testing {

using Clock = std::chrono::steady_clock;
inline constexpr auto kProcessDeadline = std::chrono::seconds(60);

inline int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The program under test: KESTROVIA_BINARY when set, else `kestrovia` in the build folder above the test program
// (tests/test_x beside build/kestrovia). Found at run time so that test objects stay the same in every clone.
inline std::filesystem::path kestrovia_binary() {
  if (const char* path = std::getenv("KESTROVIA_BINARY"); path != nullptr && *path != '\0') return path;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "kestrovia";
  return self.parent_path().parent_path() / "kestrovia";
}

// Starts `kestrovia` with `args` after the program path, HOME and the XDG folders under `home`, its standard
// output and error going to a new pipe whose read end lands in `out_fd`. Answers 0 or the spawn error.
inline int spawn_kestrovia(const std::filesystem::path& home, const std::vector<std::string>& args, pid_t& pid,
                           int& out_fd, const std::vector<std::string>& extra_env = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return errno;
  std::vector<std::string> argv_text = {kestrovia_binary().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = {
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_STATE_HOME=" + (home / ".local/state").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "TMPDIR=" + (home / "tmp").string(),
  };
  std::filesystem::create_directories(home / "run");
  std::filesystem::create_directories(home / "tmp");
  // Sanitizer builds read their settings from the environment.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env_text.push_back(std::string(name) + "=" + v);
  }
  // The media player's plugin registry is shared by every test of the build: each new home would otherwise
  // make the page's first video wait for a scan of every installed plugin (half a minute on a busy machine).
  if (!std::getenv("GST_REGISTRY")) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) env_text.push_back("GST_REGISTRY=" + (self.parent_path() / "gst-registry.bin").string());
  } else {
    env_text.push_back(std::string("GST_REGISTRY=") + std::getenv("GST_REGISTRY"));
  }
  // The window host stays off the accessibility bus: a test's private session bus would start one, whose
  // daemon outlives the test.
  for (const char* quiet : {"NO_AT_BRIDGE=1", "GTK_A11Y=none"}) env_text.emplace_back(quiet);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  // The update schedule's check, 30 seconds in, goes to a loopback port where nothing listens, never to
  // the product's service, unless the test names a service of its own.
  if (std::none_of(extra_env.begin(), extra_env.end(),
                   [](const std::string& e) { return e.starts_with("KESTROVIA_WEB_SERVICE="); })) {
    env_text.push_back("KESTROVIA_WEB_SERVICE=http://127.0.0.1:9");
  }
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  // A clean signal mask, whatever the spawning thread blocks: the program must hear SIGTERM and SIGINT.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Its own process group, ended with the test process whatever way that goes (GroupReaper).
  short flags = POSIX_SPAWN_SETSIGMASK;
  GroupReaper::lead_new_group(attr, flags);
  posix_spawnattr_setflags(&attr, flags);
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    pid = -1;
    return rc;
  }
  GroupReaper::instance().guard(pid);
  out_fd = out[0];
  return 0;
}

// `kestrovia --headless-ipc <home>/ipc.sock [args]`, its standard output and error collected.
class AppProcess {
 public:
  // `env`: "NAME=value" entries beside the private HOME and XDG folders (a DISPLAY of the caller's own);
  // `home`: an earlier run's home, to start the program again on what that run left; else a new one.
  explicit AppProcess(std::vector<std::string> args = {}, std::optional<std::filesystem::path> socket = std::nullopt,
                      std::vector<std::string> env = {}, std::optional<std::filesystem::path> home = std::nullopt)
      : AppProcess([](const std::filesystem::path&) {}, std::move(args), std::move(socket), std::move(env),
                   std::move(home)) {}

  // `prepare` lays out files in the home before the program starts.
  explicit AppProcess(const std::function<void(const std::filesystem::path& home)>& prepare,
                      std::vector<std::string> args = {}, std::optional<std::filesystem::path> socket = std::nullopt,
                      std::vector<std::string> env = {}, std::optional<std::filesystem::path> home = std::nullopt)
      : home_dir_(home.value_or(home_.path())), socket_(socket.value_or(home_dir_ / "ipc.sock")) {
    prepare(home_dir_);
    std::vector<std::string> argv = {"--headless-ipc", socket_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int out_fd = -1;
    if (int rc = spawn_kestrovia(home_dir_, argv, pid_, out_fd, env); rc != 0) {
      error_ = std::string("spawn failed: ") + std::strerror(rc);
      return;
    }
    reader_ = std::thread([this, fd = out_fd] { drain(fd); });
  }

  // The program goes with what it started (the window host's web processes, helpers it ran).
  ~AppProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGSTOP);
      kill_descendants(pid_);
      ::kill(pid_, SIGKILL);
      siginfo_t info{};
      ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT);
      GroupReaper::instance().end(pid_);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    } else if (pid_ > 0) {
      // Ended by itself and reaped: what it left behind in its group still goes.
      GroupReaper::instance().end(pid_);
    }
    if (reader_.joinable()) reader_.join();
  }

  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Waits until the program says that its socket listens; false (with the output so far in error())
  // when it ends or stays silent until the deadline.
  bool wait_ready() {
    if (pid_ <= 0) return false;
    std::unique_lock lock(mutex_);
    bool ready = changed_.wait_until(lock, Clock::now() + kProcessDeadline,
                                     [this] { return eof_ || output_.find("ipc: listening on") != std::string::npos; });
    if (!ready || output_.find("ipc: listening on") == std::string::npos) {
      error_ = "the program did not start listening; its output:\n" + output_;
      return false;
    }
    return true;
  }

  // Waits until the program's output holds `text` (a log line is written after the answer that caused it);
  // false when the program ends or stays silent about it until the deadline.
  bool wait_output(const std::string& text, Clock::duration limit = kProcessDeadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + limit, [&] {
      return eof_ || output_.find(text) != std::string::npos;
    }) && output_.find(text) != std::string::npos;
  }

  // Waits for the program to end (its output closes when it does) and answers its wait status.
  std::optional<int> wait_exit() {
    if (status_) return status_;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, Clock::now() + kProcessDeadline, [this] { return eof_; })) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    status_ = status;
    return status_;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  pid_t pid() const { return pid_; }
  const std::filesystem::path& socket() const { return socket_; }
  const std::filesystem::path& home() const { return home_dir_; }
  const std::string& error() const { return error_; }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  void drain(int fd) {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        eof_ = true;
        changed_.notify_all();
        break;
      }
      output_.append(chunk, static_cast<size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
  }

  TempDir home_;
  std::filesystem::path home_dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string error_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
};

// One connection to the IPC socket. Answers are matched to requests by id; event lines that arrive in
// between are kept for events().
class IpcClient {
 public:
  // With `connect_wait`, a connection that the program does not take in time (its queue of waiting
  // connections is full) fails instead of waiting for ever.
  explicit IpcClient(const std::filesystem::path& socket,
                     std::optional<std::chrono::milliseconds> connect_wait = std::nullopt) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (connect_wait ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    auto deadline = Clock::now() + connect_wait.value_or(std::chrono::milliseconds(0));
    while (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if ((errno == EAGAIN || errno == EINTR) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (connect_wait) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~IpcClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send_text(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next line from the program; nullopt at the deadline or when the connection ends.
  std::optional<std::string> next_line(Clock::time_point deadline) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next line that is not an event, parsed; events are set aside.
  std::optional<Json> next_answer(Clock::time_point deadline) {
    while (auto line = next_line(deadline)) {
      auto json = core::parse_json(*line);
      if (!json) return Json{{"unparsable", *line}};
      if (json->is_object() && json->contains("event")) {
        events_.push_back(std::move(*json));
        continue;
      }
      // Scripts evaluated in pages (the accent at every finished load) reach every client; no answer.
      if (json->is_object() && json->contains("eval")) {
        note_eval(*json);
        continue;
      }
      return json;
    }
    return std::nullopt;
  }

  // Sends the request under a fresh id and answers the line with that id (null when none came).
  Json request(Json message, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    Json id = next_id_++;
    message["id"] = id;
    if (!send_text(message.dump() + "\n")) return nullptr;
    auto deadline = Clock::now() + wait;
    while (auto answer = next_answer(deadline)) {
      if (answer->is_object() && answer->value("id", Json()) == id) return *answer;
      stray_.push_back(std::move(*answer));
    }
    return nullptr;
  }

  // Sends a fetch under a fresh id and answers it in the one-line form {"id","status","headers","body"}. A
  // streamed answer (a head with "stream": true, {"id","chunk"} lines, an {"id","end"} line) is put
  // together into that form, with "chunks" (how many chunk lines came) and "error" when the end carried one.
  // Null when the answer, or its end, did not come.
  Json fetch(Json message, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    Json head = request(std::move(message), wait);
    if (!head.is_object() || !head.value("stream", false)) return head;
    Json id = head["id"];
    std::string body;
    size_t chunks = 0;
    auto deadline = Clock::now() + wait;
    while (auto line = next_answer(deadline)) {
      if (!line->is_object() || line->value("id", Json()) != id) {
        stray_.push_back(std::move(*line));
        continue;
      }
      if (auto chunk = line->find("chunk"); chunk != line->end()) {
        auto bytes = chunk->is_string() ? core::base64_decode(chunk->get<std::string>()) : std::nullopt;
        if (!bytes) return Json{{"unreadable chunk", *line}};
        body += *bytes;
        ++chunks;
        continue;
      }
      if (line->value("end", false)) {
        Json out = {{"id", id},
                    {"status", head["status"]},
                    {"headers", head["headers"]},
                    {"body", core::base64_encode(body)},
                    {"chunks", chunks}};
        if (line->contains("error")) out["error"] = (*line)["error"];
        return out;
      }
      return Json{{"unexpected line", *line}};
    }
    return nullptr;
  }

  // Reads on until `count` events are set aside (or the deadline passes) and hands them over.
  std::vector<Json> take_events(size_t count, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + wait;
    while (events_.size() < count) {
      auto line = next_line(deadline);
      if (!line) break;
      auto json = core::parse_json(*line);
      if (json && json->is_object() && json->contains("event")) {
        events_.push_back(std::move(*json));
      } else if (json && json->is_object() && json->contains("eval")) {
        note_eval(*json);
      } else {
        stray_.push_back(json ? *json : Json(*line));
      }
    }
    std::vector<Json> out(events_.begin(), events_.end());
    events_.clear();
    return out;
  }

  // Answers that matched no request sent since.
  const std::vector<Json>& stray() const { return stray_; }

  // How many scripts the program has evaluated in the page of `label` since this client connected. The
  // accent is set at every finished load, so a window opened after the connection has loaded its page
  // once this is 1.
  size_t evals(const std::string& label) const {
    auto it = evals_.find(label);
    return it == evals_.end() ? 0 : it->second;
  }

  // Reads on (setting events aside) until `count` scripts have been evaluated in the page of `label`.
  bool wait_evals(const std::string& label, size_t count = 1,
                  std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    auto deadline = Clock::now() + wait;
    while (evals(label) < count) {
      auto line = next_line(deadline);
      if (!line) return false;
      auto json = core::parse_json(*line);
      if (json && json->is_object() && json->contains("event")) {
        events_.push_back(std::move(*json));
      } else if (json && json->is_object() && json->contains("eval")) {
        note_eval(*json);
      } else {
        stray_.push_back(json ? *json : Json(*line));
      }
    }
    return true;
  }

  // Bytes that have come from the program and wait unread in this client's socket.
  size_t unread_bytes() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }

 private:
  void note_eval(const Json& line) {
    if (auto label = line.find("label"); label != line.end() && label->is_string()) ++evals_[label->get<std::string>()];
  }

  int fd_ = -1;
  std::string buffer_;
  std::deque<Json> events_;
  std::vector<Json> stray_;
  std::map<std::string, size_t> evals_;
  std::int64_t next_id_ = 1;
};

}  // namespace kestrovia::testing
