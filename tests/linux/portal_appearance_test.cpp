// The desktop portal's appearance settings over a private D-Bus daemon with a fake portal of the test's
// own: the first reading, the change signal, an accent colour the portal leaves unset, and no portal.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "bus_service.h"
#include "desktop_services.h"
#include "platform/linux/portal_appearance.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;

constexpr char kSettingsXml[] =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

// The portal's Settings interface with values the test sets, served on a thread of its own.
class FakePortal {
 public:
  explicit FakePortal(const std::string& address)
      : service_(address, BusService::Served{kSettingsXml, "/org/freedesktop/portal/desktop",
                                             "org.freedesktop.portal.Desktop", &FakePortal::on_call, this}) {}

  // On the bus and owning the portal's name.
  bool ok() const { return service_.ok(); }
  void set(std::uint32_t scheme, double r, double g, double b) {
    scheme_ = scheme;
    r_ = r, g_ = g, b_ = b;
  }
  void announce_scheme(std::uint32_t scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(
        service_.connection(), nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)), nullptr);
    g_dbus_connection_flush_sync(service_.connection(), nullptr, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, void* data) {
    auto* self = static_cast<FakePortal*>(data);
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &space, &key);
    GVariant* value = nullptr;
    if (std::string_view(key) == "color-scheme") {
      value = g_variant_new_uint32(self->scheme_);
    } else if (std::string_view(key) == "accent-color") {
      value = g_variant_new("(ddd)", self->r_.load(), self->g_.load(), self->b_.load());
    }
    if (!value || std::string_view(method) != "ReadOne") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "no such key");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  std::atomic<std::uint32_t> scheme_{0};
  std::atomic<double> r_{0}, g_{0}, b_{0};
  BusService service_;  // last: gone first, so no call finds the rest gone
};

TEST(PortalAppearance, ReadsFollowsAndFallsBack) {
  // The installed portal would start on demand at the first reading and keep the name from the fake one.
  SessionBus bus({"org.freedesktop.portal.", "org.freedesktop.impl.portal."});
  if (!bus.ok()) GTEST_SKIP() << "no D-Bus daemon for the test: " << bus.log();

  // No portal on the bus: nothing to follow, so the caller keeps its light look. The bus answers at once that
  // nobody owns the name; the bound on each reading is only for a bus that never answers.
  constexpr auto kLimit = 60s;
  EXPECT_EQ(platform::PortalAppearance::connect(bus.address(), kLimit), nullptr);

  FakePortal portal(bus.address());
  ASSERT_TRUE(portal.ok());
  portal.set(1, 0.2, 0.4, 0.6);
  auto appearance = platform::PortalAppearance::connect(bus.address(), kLimit);
  ASSERT_NE(appearance, nullptr);
  EXPECT_EQ(appearance->theme(), platform::SystemTheme::Dark);
  auto accent = appearance->accent_colour();
  ASSERT_TRUE(accent);
  EXPECT_DOUBLE_EQ(accent->green, 0.4);

  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  appearance->watch_colours([&] {
    std::lock_guard lock(mutex);
    ++calls;
    changed.notify_all();
  });
  portal.announce_scheme(2);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return calls == 1; }));
  }
  EXPECT_EQ(appearance->theme(), platform::SystemTheme::Light);
  appearance->watch_colours(nullptr);

  // An accent outside 0..1 is the portal's way of saying there is none.
  portal.set(0, -1, -1, -1);
  auto plain = platform::PortalAppearance::connect(bus.address(), kLimit);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->theme(), platform::SystemTheme::Light);
  EXPECT_FALSE(plain->accent_colour());
}

}  // namespace
}  // namespace kestrovia::linux_test
