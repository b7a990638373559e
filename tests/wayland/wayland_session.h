#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_remote_desktop.h"
#include "fake_screencast_portal.h"
#include "linux/desktop_services.h"
#include "platform/screen.h"
#include "platform/wayland/portal_session.h"
#include "support/eventually.h"
#include "support/test_app.h"

// A Wayland session of the tests' own: a session bus, PipeWire and WirePlumber on a private runtime
// folder, mutter headless with one 1920x1080 virtual monitor, the fake portal serving mutter's streams,
// and a known full-screen client. This process's environment points at it while it lives (the capture
// facility finds the bus and the runtime folder there). Whatever cannot start makes why_not() say so.
namespace kestrovia::linux_test {

using testing::read_text;
using testing::TempDir;

class WaylandSession {
 public:
  static constexpr int kWidth = 1920, kHeight = 1080;

  // With `xwayland`, mutter serves X clients too, as a person's GNOME session does: DISPLAY and XAUTHORITY
  // then point at its XWayland while the session lives.
  explicit WaylandSession(bool xwayland = false) : xwayland_(xwayland) { start(); }

  void start() {
    const auto runtime = dir_.path();
    ::chmod(runtime.c_str(), 0700);
    if (!bus_.ok()) return fail("no session bus: " + bus_.log());
    set_env("XDG_RUNTIME_DIR", runtime.string());
    set_env("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    set_env("WAYLAND_DISPLAY", std::nullopt);
    set_env("PIPEWIRE_REMOTE", std::nullopt);

    if (!pipewire_.spawn({"pipewire"}, {}, runtime / "pipewire.log")) return fail("pipewire cannot be started");
    if (!testing::eventually([&] { return std::filesystem::exists(runtime / "pipewire-0"); })) {
      return fail("pipewire did not listen: " + read_text(runtime / "pipewire.log"));
    }
    if (!wireplumber_.spawn({"wireplumber"}, {}, runtime / "wireplumber.log")) {
      return fail("wireplumber cannot be started");
    }
    std::vector<std::string> mutter = {"mutter", "--headless", "--wayland", "--virtual-monitor",
                                       std::to_string(kWidth) + "x" + std::to_string(kHeight)};
    if (!xwayland_) mutter.insert(mutter.begin() + 3, "--no-x11");
    if (xwayland_) {
      // Mutter puts XWayland's socket in the shared X socket folder only when that has its standard mode
      // (everyone's, sticky); a folder of ours another server made narrower is given it back.
      struct stat folder {};
      if (::stat("/tmp/.X11-unix", &folder) == 0 && folder.st_uid == ::geteuid() && (folder.st_mode & 07777) != 01777) {
        ::chmod("/tmp/.X11-unix", 01777);
      }
    }
    set_env("DISPLAY", std::nullopt);
    set_env("XAUTHORITY", std::nullopt);
    if (!mutter_.spawn(mutter, {}, runtime / "mutter.log")) return fail("mutter cannot be started");
    if (!testing::eventually([&] { return name_owned("org.gnome.Mutter.ScreenCast") || !mutter_.running(); }) ||
        !mutter_.running() || !std::filesystem::exists(runtime / "wayland-0")) {
      return fail("mutter did not start headless: " + read_text(runtime / "mutter.log"));
    }
    set_env("WAYLAND_DISPLAY", "wayland-0");
    if (xwayland_) {
      // The display mutter announces, and the authority file it writes into the runtime folder.
      constexpr std::string_view kAnnounced = "Using public X11 display :";
      std::string display;
      std::filesystem::path authority;
      const bool up = testing::eventually([&] {
        const std::string log = read_text(runtime / "mutter.log");
        const auto at = log.find(kAnnounced);
        if (at == std::string::npos) return false;
        const auto start = at + kAnnounced.size() - 1;
        display = log.substr(start, log.find_first_not_of("0123456789", start + 1) - start);
        for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
          if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) authority = entry.path();
        }
        return !authority.empty();
      });
      if (!up) return fail("mutter started no XWayland: " + read_text(runtime / "mutter.log"));
      set_env("DISPLAY", display);
      set_env("XAUTHORITY", authority.string());
    }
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

  bool xwayland_ = false;
  std::map<std::string, std::optional<std::string>> saved_;
  TempDir dir_;
  SessionBus bus_;
  Child pipewire_, wireplumber_, mutter_, client_;
  std::unique_ptr<FakeScreenCastPortal> portal_;
  std::unique_ptr<FakeRemoteDesktop> remote_desktop_;
  bool ok_ = false;
  std::string why_;
};

// The restore tokens a store would keep between runs.
struct TokenBox {
  std::mutex mutex;
  std::optional<std::string> token;
  platform::portal::Tokens hooks() {
    return {[this]() {
              std::lock_guard lock(mutex);
              return token;
            },
            [this](const std::string& t) {
              std::lock_guard lock(mutex);
              token = t;
            }};
  }
};

// What a capture stream and its recording output tell their delegate, in order: "started", "finished",
// "stopped: why", "failed: why".
class RecordingEvents : public platform::StreamDelegate {
 public:
  void stream_stopped(const platform::CaptureFailure& failure) override { note("stopped: " + failure.description); }
  void output_started(platform::RecordingOutput&) override { note("started"); }
  void output_failed(platform::RecordingOutput&, const platform::CaptureFailure& failure) override {
    note("failed: " + failure.description);
  }
  void output_finished(platform::RecordingOutput&) override { note("finished"); }
  // Waits for `what` until the output fails (or a bound only a fault reaches passes); whether it came.
  bool heard(const std::string& what) {
    std::unique_lock lock(mutex_);
    auto seen = [&] { return std::find(events_.begin(), events_.end(), what) != events_.end(); };
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return seen() || std::any_of(events_.begin(), events_.end(), [](auto& e) { return e.starts_with("failed"); });
    });
    return seen();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void note(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// What a capture call that answers once answered: its error, or none; "no answer" once `bound` passes.
inline std::optional<std::string> wait_done(const std::function<void(platform::CaptureDone)>& call,
                                            std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  call([promise](std::optional<std::string> error) { promise->set_value(std::move(error)); });
  if (future.wait_for(bound) != std::future_status::ready) return "no answer";
  return future.get();
}

}  // namespace kestrovia::linux_test
