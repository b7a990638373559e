#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/processes.h"
#include "support/test_app.h"

extern char** environ;

// Private desktop services for the tests of the real backends: an Xvfb on a display number it picks
// itself, and a PulseAudio server with a null sink on a socket of its own. Either one that cannot start
// makes its tests skip, saying why.
namespace kestrovia::linux_test {

// A child process ended (and reaped) when this goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // `keep_fd` stays open in the child (everything else opened with O_CLOEXEC goes).
  bool spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
             const std::filesystem::path& log = "/dev/null") {
    // `extra_env` replaces what the test process has of the same names: the first of two entries is the
    // one a program reads, and a fixture's own HOME or DISPLAY must not lose to the developer's.
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                        [&](const std::string& x) { return name_of(x) == name_of(*e); });
      if (!replaced) env.emplace_back(*e);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // A clean signal mask, whatever the spawning thread blocks: the server must hear the SIGTERM that
    // stop() sends.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    testing::GroupReaper::lead_new_group(attr, flags);
    posix_spawnattr_setflags(&attr, flags);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    testing::GroupReaper::instance().guard(pid_);
    return true;
  }
  bool running() {
    if (pid_ <= 0) return false;
    if (!ended(false)) return true;
    reap();
    return false;
  }
  // Ends the child and everything it started that still runs below it (a message bus's activated services
  // and their own helpers).
  void stop_with_descendants() {
    if (pid_ <= 0) return;
    kill(pid_, SIGSTOP);  // starts nothing new while its tree goes
    testing::kill_descendants(pid_);
    kill(pid_, SIGKILL);
    ended(true);
    reap();
  }
  // Asks the child to end, and ends it outright when it does not in time; what it left in its group
  // (helpers it started and did not wait for) goes with it.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (ended(false)) {
        reap();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    ended(true);
    reap();
  }
  // Waits for the child to end by itself; its wait status and, when asked, what it used.
  std::optional<int> wait(rusage* usage = nullptr) {
    if (pid_ <= 0) return std::nullopt;
    if (!ended(true)) return std::nullopt;
    testing::GroupReaper::instance().end(pid_);
    int status = 0;
    rusage ignored{};
    const bool waited = wait4(pid_, &status, 0, usage ? usage : &ignored) == pid_;
    pid_ = -1;
    if (!waited) return std::nullopt;
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  // Whether the child has ended, leaving it unreaped: while it waits for us its id cannot name another
  // process group.
  bool ended(bool block) {
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) return errno == ECHILD;
    return info.si_pid == pid_;
  }
  // Ends the rest of the child's group, then reaps the child.
  void reap() {
    testing::GroupReaper::instance().end(pid_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

// Xvfb, its display number chosen by itself (-displayfd), so tests never meet the developer's own display.
class Xvfb {
 public:
  // `display`: a fixed display number; by default the server takes the lowest free one.
  Xvfb(int width, int height, std::optional<int> display = std::nullopt) {
    int fds[2];
    if (pipe(fds) != 0) {
      why_ = "no pipe";
      return;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb"};
    if (display) args.push_back(":" + std::to_string(*display));
    for (const char* a : {"-screen", "0"}) args.emplace_back(a);
    args.push_back(geometry);
    for (const char* a :
         {"-nolisten", "tcp", "-noreset", "+extension", "Composite", "+extension", "RANDR", "-displayfd"})
      args.emplace_back(a);
    args.push_back(std::to_string(fds[1]));
    if (!child_.spawn(args, {}, dir_.path() / "xvfb.log")) {
      why_ = "Xvfb cannot be started";
      close(fds[0]);
      close(fds[1]);
      return;
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 100) > 0) {
        char c = 0;
        if (read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number += c;
      }
    }
    close(fds[0]);
    if (number.empty()) {
      why_ = "Xvfb did not report its display: " + testing::read_text(dir_.path() / "xvfb.log");
      child_.stop();
      return;
    }
    display_ = ":" + number;
  }

  bool ok() const { return !display_.empty(); }
  const std::string& why_not() const { return why_; }
  const std::string& display() const { return display_; }
  void kill_server() { child_.stop(); }

 private:
  testing::TempDir dir_;
  Child child_;
  std::string display_;
  std::string why_;
};

// A session bus of the test's own: a dbus-daemon on a socket in a folder of its own. It can start every
// session service installed but the accessibility bus: the web engine asks the session bus for that one
// whatever its environment says, and its launcher, daemon and registry would then run for nothing (and
// leave the bus's own process tree). Asked for it, the bus answers at once that there is no such service.
class SessionBus {
 public:
  // `left_out`: installed services whose names start so are not started on demand (a test of what the
  // application does without them).
  explicit SessionBus(std::vector<std::string> left_out = {}) : left_out_(std::move(left_out)) {
    address_ = "unix:path=" + (dir_.path() / "bus").string();
    const auto config = write_config();
    if (!child_.spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--address=" + address_}, {},
                      dir_.path() / "bus.log")) {
      return;
    }
    // The socket's file exists from its bind, a moment before the daemon listens: ready once it takes a
    // connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(ok_ = accepts(dir_.path() / "bus")) && child_.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Services the bus started on demand (the accessibility bus's launcher and its own daemon, among others)
  // go with it.
  ~SessionBus() { child_.stop_with_descendants(); }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  std::string log() const { return testing::read_text(dir_.path() / "bus.log"); }

  static constexpr const char* kAccessibilityService = "org.a11y.Bus.service";

 private:
  static bool accepts(const std::filesystem::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
  }

  // The standard session bus's settings, with a folder of links to the installed services in place of the
  // standard service folders.
  std::filesystem::path write_config() const {
    const auto services = dir_.path() / "services";
    std::filesystem::create_directories(services);
    std::string data_dirs = "/usr/local/share:/usr/share";
    if (const char* set = std::getenv("XDG_DATA_DIRS"); set && *set) data_dirs = set;
    for (std::size_t at = 0; at <= data_dirs.size();) {
      const auto end = std::min(data_dirs.find(':', at), data_dirs.size());
      const std::filesystem::path folder = std::filesystem::path(data_dirs.substr(at, end - at)) / "dbus-1/services";
      at = end + 1;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const auto name = entry.path().filename();
        if (name == kAccessibilityService || std::filesystem::exists(services / name)) continue;
        if (std::any_of(left_out_.begin(), left_out_.end(),
                        [&](const std::string& prefix) { return name.string().starts_with(prefix); }))
          continue;
        std::filesystem::create_symlink(entry.path(), services / name, ec);
      }
    }
    const auto config = dir_.path() / "session.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>)" << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" << services.string()
                          << R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
</busconfig>
)";
    return config;
  }

  std::vector<std::string> left_out_;
  testing::TempDir dir_;
  Child child_;
  std::string address_;
  bool ok_ = false;
};

// A PulseAudio server of the test's own: a null sink "speakers" (the default sink), and "mic", a
// microphone that hears what the speakers play (the default source). PULSE_SERVER points at it while
// it lives.
class PulseServer {
 public:
  PulseServer() {
    const auto dir = dir_.path();
    std::filesystem::create_directories(dir / "run");
    socket_ = (dir / "native").string();
    {
      std::ofstream script(dir / "server.pa");
      script << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n"
             << "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers\n"
             << "load-module module-remap-source master=speakers.monitor source_name=mic "
                "source_properties=device.description=Test_Microphone\n"
             << "set-default-sink speakers\nset-default-source mic\n";
    }
    // As root the server runs all the same, with a warning (a system-wide instance is not wanted here).
    if (!child_.spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-F",
                       (dir / "server.pa").string(), "--log-target=stderr"},
                      {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                       "XDG_CONFIG_HOME=" + (dir / "config").string()},
                      dir / "pulse.log")) {
      why_ = "pulseaudio cannot be started";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(socket_)) {
      if (!child_.running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!std::filesystem::exists(socket_)) {
      why_ = "pulseaudio did not start: " + testing::read_text(dir / "pulse.log");
      child_.stop();
      return;
    }
    const char* old = std::getenv("PULSE_SERVER");
    if (old) saved_ = old;
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    ok_ = true;
  }
  ~PulseServer() {
    if (ok_) {
      if (saved_) {
        setenv("PULSE_SERVER", saved_->c_str(), 1);
      } else {
        unsetenv("PULSE_SERVER");
      }
    }
    child_.stop();
  }

  bool ok() const { return ok_; }
  const std::string& why_not() const { return why_; }
  std::string server() const { return "unix:" + socket_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  Child child_;
  std::string socket_;
  bool ok_ = false;
  std::string why_;
  std::optional<std::string> saved_;
};

}  // namespace kestrovia::linux_test
