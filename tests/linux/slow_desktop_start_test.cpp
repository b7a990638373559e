// The real program on a desktop whose appearance portal owns its name on the session bus and does not answer:
// the socket listens and answers from the application set up while the portal's readings are still out, and
// an answer that comes late is still taken up.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "bus_service.h"
#include "desktop_services.h"
#include "host/app_process.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;

constexpr char kSlowSettingsXml[] =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "</interface></node>";

// The portal's settings, held unanswered until the test answers them all at once.
class SilentPortal {
 public:
  explicit SilentPortal(const std::string& address)
      : service_(address, BusService::Served{kSlowSettingsXml, "/org/freedesktop/portal/desktop",
                                             "org.freedesktop.portal.Desktop", &SilentPortal::on_call, this}) {}
  ~SilentPortal() { answer(); }

  bool ok() const { return service_.ok(); }

  // Waits until `count` readings have been asked for and are held.
  bool wait_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return held_.size() >= count; });
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

  // Answers every held reading: the dark look and an accent colour.
  void answer() {
    std::vector<Held> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& h : held) {
      GVariant* value = h.key == "color-scheme" ? g_variant_new_uint32(1) : g_variant_new("(ddd)", 0.2, 0.4, 0.6);
      g_dbus_method_invocation_return_value(h.invocation, g_variant_new("(v)", value));
    }
  }

 private:
  struct Held {
    std::string key;
    GDBusMethodInvocation* invocation;
  };

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, void* data) {
    auto* self = static_cast<SilentPortal*>(data);
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &space, &key);
    {
      std::lock_guard lock(self->mutex_);
      self->held_.push_back({key, invocation});
    }
    self->changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Held> held_;
  BusService service_;  // last: gone first, so no call finds the rest gone
};

TEST(SlowDesktopStart, TheSocketAnswersWhileThePortalHasNotAnswered) {
  Xvfb x(640, 480);
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.why_not();
  SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no D-Bus daemon for the test: " << bus.log();
  SilentPortal portal(bus.address());
  ASSERT_TRUE(portal.ok());

  testing::AppProcess app({"--headless"}, std::nullopt,
                          {"DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(app.wait_ready()) << app.error();
  // The look and the accent colour have both been asked for, and neither has an answer.
  ASSERT_TRUE(portal.wait_held(2));

  testing::IpcClient client(app.socket());
  // Answered from the application set up: its first window is open, a command of its page answers.
  bool home = false;
  for (const auto& w : client.request(Json{{"host", "windows"}}).value("ok", Json::array()))
    home = home || w["label"] == "home";
  EXPECT_TRUE(home);
  Json status = client.request(Json{{"label", "home"}, {"cmd", "recording_status"}, {"args", Json::object()}});
  EXPECT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(portal.held(), 2u);

  // The portal's late answer is still heard: its accent colour replaces the default one.
  portal.answer();
  EXPECT_TRUE(app.wait_output("appearance: accent changed to"));
}

}  // namespace
}  // namespace kestrovia::linux_test
