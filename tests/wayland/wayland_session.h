#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "fake_remote_desktop.h"
#include "fake_screencast_portal.h"

extern char** environ;

// A Wayland session of the tests' own: a session bus, PipeWire and WirePlumber on a private runtime
// folder, mutter headless with one 1920x1080 virtual monitor, the fake portal serving mutter's streams,
// and a known full-screen client. This process's environment points at it while it lives (the capture
// facility finds the bus and the runtime folder there). Whatever cannot start makes why_not() say so.
namespace kestrovia::linux_test {

// A folder of the test's own under the temporary folder, removed when it goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrovia-wayland-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process in a process group of its own, ended with everything it started when this goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
             const std::filesystem::path& log) {
    std::vector<std::string> env(extra_env);  // first: the child reads the first of a name
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // what it started goes with it
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Waits for the child to end by itself (ended when `bound` passes); its exit code, or none.
  std::optional<int> wait_exit(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop();
    return std::nullopt;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A session bus of the test's own, on a socket in a folder of its own.
class SessionBus {
 public:
  SessionBus() {
    address_ = "unix:path=" + (dir_.path() / "bus").string();
    if (!child_.spawn(
            {"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--address=" + address_}, {},
            dir_.path() / "bus.log")) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir_.path() / "bus") && child_.running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ok_ = std::filesystem::exists(dir_.path() / "bus");
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  std::string log() const { return read_text(dir_.path() / "bus.log"); }

 private:
  TempDir dir_;
  Child child_;
  std::string address_;
  bool ok_ = false;
};

class WaylandSession {
 public:
  static constexpr int kWidth = 1920, kHeight = 1080;

  WaylandSession() { start(); }

  void start() {
    const auto runtime = dir_.path();
    ::chmod(runtime.c_str(), 0700);
    if (!bus_.ok()) return fail("no session bus: " + bus_.log());
    set_env("XDG_RUNTIME_DIR", runtime.string());
    set_env("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    set_env("WAYLAND_DISPLAY", std::nullopt);
    set_env("PIPEWIRE_REMOTE", std::nullopt);

    if (!pipewire_.spawn({"pipewire"}, {}, runtime / "pipewire.log")) return fail("pipewire cannot be started");
    if (!wait_for([&] { return std::filesystem::exists(runtime / "pipewire-0"); })) {
      return fail("pipewire did not listen: " + read_text(runtime / "pipewire.log"));
    }
    if (!wireplumber_.spawn({"wireplumber"}, {}, runtime / "wireplumber.log")) {
      return fail("wireplumber cannot be started");
    }
    if (!mutter_.spawn({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                        std::to_string(kWidth) + "x" + std::to_string(kHeight)},
                       {}, runtime / "mutter.log")) {
      return fail("mutter cannot be started");
    }
    if (!wait_for([&] { return name_owned("org.gnome.Mutter.ScreenCast") || !mutter_.running(); }) ||
        !mutter_.running() || !std::filesystem::exists(runtime / "wayland-0")) {
      return fail("mutter did not start headless: " + read_text(runtime / "mutter.log"));
    }
    set_env("WAYLAND_DISPLAY", "wayland-0");
    portal_ = std::make_unique<FakeScreenCastPortal>(bus_.address(), (runtime / "pipewire-0").string(), "Meta-0");
    if (!portal_->ok()) return fail("the fake portal did not take its name");
    remote_desktop_ = std::make_unique<FakeRemoteDesktop>(*portal_);
    if (!remote_desktop_->ok()) return fail("the fake portal's remote desktop did not start");
    if (!client_.spawn({KESTROVIA_PAINT_CLIENT},
                       {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory", "GTK_A11Y=none"},
                       runtime / "client.log")) {
      return fail("the paint client cannot be started");
    }
    ok_ = true;
  }

  ~WaylandSession() {
    client_.stop();
    remote_desktop_.reset();
    portal_.reset();
    mutter_.stop();
    wireplumber_.stop();
    pipewire_.stop();
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  bool ok() const { return ok_; }
  const std::string& why_not() const { return why_; }
  FakeScreenCastPortal& portal() { return *portal_; }
  FakeRemoteDesktop& remote_desktop() { return *remote_desktop_; }
  std::string log(const char* name) const { return read_text(dir_.path() / name); }

 private:
  void fail(std::string why) { why_ = std::move(why); }
  template <class Ready>
  static bool wait_for(Ready&& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void set_env(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  bool name_owned(const char* name) {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!c) return false;
    bool owned = false;
    if (GVariant* reply = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr)) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      owned = has;
      g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return owned;
  }

  std::map<std::string, std::optional<std::string>> saved_;
  TempDir dir_;
  SessionBus bus_;
  Child pipewire_, wireplumber_, mutter_, client_;
  std::unique_ptr<FakeScreenCastPortal> portal_;
  std::unique_ptr<FakeRemoteDesktop> remote_desktop_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace kestrovia::linux_test
