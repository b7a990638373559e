// The desktop's notification service over a private D-Bus daemon with a fake service of the test's own:
// a post with its actions and hints, a click on the body and on the button, a close, a signal from a
// name that does not own the service, and no service at all.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bus_service.h"
#include "desktop_services.h"
#include "platform/linux/dbus_notifications.h"
#include "support/eventually.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;

constexpr char kNotifyXml[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

// A connection to the bus on a thread of its own; with `serve`, it owns the notification service and
// records what it is asked.
class BusPeer {
 public:
  struct Received {
    std::uint32_t id;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::optional<std::uint8_t> urgency;
    bool suppress_sound = false;
  };

  BusPeer(const std::string& address, bool serve)
      : service_(address,
                 serve ? std::optional(BusService::Served{kNotifyXml, "/org/freedesktop/Notifications",
                                                          "org.freedesktop.Notifications", &BusPeer::on_call, this})
                       : std::nullopt) {}

  bool ok() const { return service_.ok(); }

  void emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(service_.connection(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", signal, parameters, nullptr);
    g_dbus_connection_flush_sync(service_.connection(), nullptr, nullptr);
  }

  bool wait_for(std::size_t posts, std::size_t closes = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return received_.size() >= posts && closed_.size() >= closes; });
  }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::uint32_t> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  static void on_call(GDBusConnection* connection, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, void* data) {
    auto* self = static_cast<BusPeer*>(data);
    std::string_view name = method;
    if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
      return;
    }
    if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      {
        std::lock_guard lock(self->mutex_);
        self->closed_.push_back(id);
      }
      self->changed_.notify_all();
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    Received r;
    r.summary = summary;
    r.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) r.actions.emplace_back(action);
    g_variant_iter_free(actions);
    guint8 urgency = 0;
    if (g_variant_lookup(hints, "urgency", "y", &urgency)) r.urgency = urgency;
    gboolean suppress = FALSE;
    if (g_variant_lookup(hints, "suppress-sound", "b", &suppress)) r.suppress_sound = suppress;
    g_variant_unref(hints);
    {
      std::lock_guard lock(self->mutex_);
      r.id = ++self->next_id_;
    }
    // Answered before the test hears of it, so that a signal the test sends next follows the answer.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", r.id));
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    {
      std::lock_guard lock(self->mutex_);
      self->received_.push_back(r);
    }
    self->changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  std::vector<std::uint32_t> closed_;
  std::uint32_t next_id_ = 40;
  BusService service_;  // last: gone first, so no call finds the rest gone
};

class Clicks {
 public:
  void operator()(const platform::NotificationClick& click) {
    std::lock_guard lock(mutex_);
    clicks_.push_back(click);
    changed_.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds within = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return clicks_.size() >= n; });
  }
  std::vector<platform::NotificationClick> all() {
    std::lock_guard lock(mutex_);
    return clicks_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::NotificationClick> clicks_;
};

platform::Notification notification(std::string id, std::optional<std::string> category, bool passive, bool sound) {
  return {std::move(id), "Screenshot saved", "shot.png", std::move(category), sound, passive, "{\"kv\":1}"};
}

bool eventually(const std::function<bool()>& done) {
  return kestrovia::testing::eventually(done);
}

TEST(DbusNotifications, PostClickAndClose) {
  SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no D-Bus daemon for the test: " << bus.log();
  BusPeer service(bus.address(), true);
  ASSERT_TRUE(service.ok());
  auto notifications = platform::DbusNotifications::connect(bus.address());
  auto clicks = std::make_shared<Clicks>();
  notifications->set_categories({{"file", "show", "Show in Finder"}, {"video", "open", "Open on YouTube"}});
  notifications->set_click_handler([clicks](const platform::NotificationClick& c) { (*clicks)(c); });
  EXPECT_EQ(notifications->authorization(30s), platform::NotificationAuthorization::Authorized);
  EXPECT_EQ(notifications->request_authorization(60s), platform::NotificationAuthorization::Authorized);
  // The application learns a notification's id from the answer to its post, a moment after the desktop
  // has it: a click the desktop reports before then is not heard. So the desktop clicks until heard; once
  // heard, the notification is gone and clicking it again does nothing.
  auto click_until_heard = [&](std::uint32_t id, const char* action, std::size_t clicked) {
    return eventually([&] {
      service.emit("ActionInvoked", g_variant_new("(us)", id, action));
      return clicks->wait_for(clicked, 50ms);
    });
  };

  ASSERT_TRUE(notifications->post(notification("a", "file", false, true)));
  ASSERT_TRUE(notifications->post(notification("b", std::nullopt, true, false)));
  ASSERT_TRUE(service.wait_for(2));
  auto got = service.received();
  EXPECT_EQ(got[0].summary, "Screenshot saved");
  EXPECT_EQ(got[0].body, "shot.png");
  EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "", "show", "Show in Finder"}));
  EXPECT_EQ(got[0].urgency, 1);
  EXPECT_FALSE(got[0].suppress_sound);
  EXPECT_EQ(got[1].actions, (std::vector<std::string>{"default", ""})) << "no category, no button";
  EXPECT_EQ(got[1].urgency, 0) << "quiet";
  EXPECT_TRUE(got[1].suppress_sound);
  for (const auto& r : got) {
    for (const auto& a : r.actions) EXPECT_EQ(a.find("kv"), std::string::npos) << "the payload stays in the process";
  }
  ASSERT_EQ(notifications->shown().size(), 2u);

  // The body of the second; its id came back after the first's, so both are known from here on.
  ASSERT_TRUE(click_until_heard(got[1].id, "default", 1));
  // A name that does not own the service cannot click for it: the stranger clicks the first's body, the
  // desktop then its button, and only the button is heard.
  BusPeer stranger(bus.address(), false);
  stranger.emit("ActionInvoked", g_variant_new("(us)", got[0].id, "default"));
  service.emit("ActionInvoked", g_variant_new("(us)", got[0].id, "show"));
  ASSERT_TRUE(clicks->wait_for(2));
  auto seen = clicks->all();
  EXPECT_EQ(seen[0].identifier, "b");
  EXPECT_EQ(seen[0].action, std::nullopt);
  EXPECT_EQ(seen[1].identifier, "a");
  EXPECT_EQ(seen[1].action, "show");
  EXPECT_EQ(seen[1].payload, "{\"kv\":1}");
  EXPECT_TRUE(notifications->shown().empty());

  // Closed by the desktop: no longer shown, and a late click on it does nothing.
  ASSERT_TRUE(notifications->post(notification("c", "video", false, true)));
  ASSERT_TRUE(service.wait_for(3));
  auto third = service.received()[2].id;
  ASSERT_TRUE(eventually([&] { return notifications->shown().size() == 1; }));
  service.emit("NotificationClosed", g_variant_new("(uu)", third, 2u));
  ASSERT_TRUE(eventually([&] { return notifications->shown().empty(); }));
  // (Heard, it would come before the click on "e" below.)
  service.emit("ActionInvoked", g_variant_new("(us)", third, "default"));

  // A click made through the application closes the notification on the desktop. Its id must have come
  // back before the close can name it: it has once the id of "e", posted after it, has.
  ASSERT_TRUE(notifications->post(notification("d", "video", false, true)));
  ASSERT_TRUE(notifications->post(notification("e", std::nullopt, false, true)));
  ASSERT_TRUE(service.wait_for(5));
  auto fourth = service.received()[3].id;
  ASSERT_TRUE(click_until_heard(service.received()[4].id, "default", 3));
  EXPECT_EQ(clicks->all()[2].identifier, "e") << "the late click on a closed notification was heard";
  EXPECT_FALSE(notifications->click("d", "show")) << "not this category's button";
  ASSERT_TRUE(notifications->click("d", "open"));
  ASSERT_TRUE(clicks->wait_for(4));
  EXPECT_EQ(clicks->all()[3].identifier, "d");
  EXPECT_EQ(clicks->all()[3].action, "open");
  ASSERT_TRUE(service.wait_for(5, 1));
  EXPECT_EQ(service.closed(), std::vector<std::uint32_t>{fourth});
  notifications->set_click_handler(nullptr);
}

TEST(DbusNotifications, WithoutTheServiceNothingIsAllowed) {
  SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no D-Bus daemon for the test: " << bus.log();
  auto notifications = platform::DbusNotifications::connect(bus.address());
  EXPECT_EQ(notifications->authorization(2s), platform::NotificationAuthorization::Denied);
  EXPECT_EQ(notifications->request_authorization(60s), platform::NotificationAuthorization::Denied);
  // A post that the bus cannot deliver is dropped once its refusal comes back.
  ASSERT_TRUE(notifications->post(notification("a", std::nullopt, false, true)));
  EXPECT_TRUE(eventually([&] { return notifications->shown().empty(); }));

  auto unreachable = platform::DbusNotifications::connect("unix:path=/nonexistent/bus");
  EXPECT_EQ(unreachable->authorization(2s), platform::NotificationAuthorization::Denied);
  auto refused = unreachable->post(notification("a", std::nullopt, false, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the session bus is not reachable");
}

}  // namespace
}  // namespace kestrovia::linux_test
