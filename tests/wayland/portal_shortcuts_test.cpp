// Global shortcuts in a Wayland session: the portal's GlobalShortcuts session and its dialog's answers,
// Activated and Deactivated as presses and releases of the bound actions, and the desktop's own shortcuts
// running `kestrovia --shortcut ACTION` where the portal has none.
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/log.h"
#include "fake_global_shortcuts.h"
#include "fake_screencast_portal.h"
#include "host/app_process.h"
#include "platform/wayland/portal_shortcuts.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "wayland_session.h"

namespace kestrovia::linux_test {
namespace {

using platform::Accelerator;
using platform::NamedShortcut;
using platform::PortalGlobalShortcuts;
using platform::ShortcutDelivery;

Accelerator keys(std::string_view text) {
  auto parsed = platform::parse_accelerator(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Accelerator{};
}

TEST(PortalTrigger, NamesTheKeysInTheShortcutsText) {
  struct Case {
    const char* keys;
    const char* trigger;
  };
  for (const auto& c :
       {Case{"Ctrl+Alt+Cmd+KeyS", "CTRL+ALT+LOGO+s"}, Case{"Ctrl+Shift+Cmd+KeyR", "CTRL+SHIFT+LOGO+r"},
        Case{"Ctrl+Alt+Digit3", "CTRL+ALT+3"}, Case{"Shift+F12", "SHIFT+F12"}, Case{"Ctrl+Numpad7", "CTRL+KP_7"},
        Case{"Alt+ArrowUp", "ALT+Up"}, Case{"Ctrl+Alt+PageDown", "CTRL+ALT+Page_Down"},
        Case{"Cmd+Quote", "LOGO+apostrophe"}, Case{"PrintScreen", "Print"}, Case{"Ctrl+Space", "CTRL+space"}}) {
    EXPECT_EQ(platform::portal_trigger(keys(c.keys)), c.trigger) << c.keys;
  }
}

// What the handlers of the grabs heard, in order ("recorder down", "recorder up").
class Heard {
 public:
  std::function<void(bool)> handler(std::string id) {
    return [this, id = std::move(id)](bool pressed) {
      std::lock_guard lock(mutex_);
      heard_.push_back(id + (pressed ? " down" : " up"));
      changed_.notify_all();
    };
  }
  // Everything heard, once `last` has been (or after the bound, whatever there is).
  std::vector<std::string> until(const std::string& last) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !heard_.empty() && heard_.back() == last; });
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> heard_;
};

constexpr char kDeclined[] = "the desktop did not bind the actions: the desktop's shortcut dialog was declined";

// A session bus of the test's own, its name taken by the fake portal, and this process pointed at it.
class PortalShortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.log();
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    saved_address_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    portal_ = std::make_unique<FakeScreenCastPortal>(bus_.address(), "", "Meta-0");
    ASSERT_TRUE(portal_->ok());
  }
  void TearDown() override {
    shortcuts_.reset();
    portal_.reset();
    if (saved_address_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  FakeGlobalShortcuts& serve_shortcuts() {
    shortcuts_ = std::make_unique<FakeGlobalShortcuts>(portal_->connection());
    EXPECT_TRUE(shortcuts_->ok());
    return *shortcuts_;
  }

  static std::vector<NamedShortcut> actions() {
    return {{"screen", "Capture a Screen", keys("Ctrl+Alt+Cmd+KeyS")},
            {"recorder", "Open Recorder", keys("Ctrl+Shift+Cmd+KeyR")},
            {"draw_pen", "Draw with the Pen", std::nullopt}};
  }

  // The program in this session: a Wayland session by its environment, headless, on this bus.
  std::vector<std::string> app_env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "WAYLAND_DISPLAY=wayland-kestrovia-test"};
  }
  static Json page(testing::IpcClient& client, const std::string& cmd, Json args = Json::object()) {
    return client.request({{"label", "settings"}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  static bool window_open(testing::IpcClient& client, const std::string& label) {
    auto windows = client.request({{"host", "windows"}}).value("ok", Json::array());
    for (const auto& w : windows) {
      if (w.value("label", "") == label) return true;
    }
    return false;
  }

  // How many lines hold `text`, once there are at least `count` (or after the bound, however many).
  std::size_t logged(const std::string& text, std::size_t count = 1) {
    log_.wait_for(text, count);
    return log_.count(text);
  }

  testing::LogLines log_;
  SessionBus bus_;
  std::optional<std::string> saved_address_;
  std::unique_ptr<FakeScreenCastPortal> portal_;
  std::unique_ptr<FakeGlobalShortcuts> shortcuts_;
};

TEST_F(PortalShortcuts, BindsTheActionsOnceAndHearsTheirKeys) {
  auto& fake = serve_shortcuts();
  auto facility = PortalGlobalShortcuts::open();
  EXPECT_EQ(facility->delivery(), ShortcutDelivery::Portal);
  facility->describe(actions());
  Heard heard;
  ASSERT_TRUE(facility->grab(keys("Ctrl+Alt+Cmd+KeyS"), heard.handler("screen")));
  ASSERT_TRUE(facility->grab(keys("Ctrl+Shift+Cmd+KeyR"), heard.handler("recorder")));
  ASSERT_TRUE(testing::eventually([&] { return facility->keys_given("screen") && facility->keys_given("recorder"); }));
  // One dialog for the whole set, each action with its keys as the preferred trigger.
  EXPECT_EQ(fake.binds(), 1);
  EXPECT_EQ(fake.preferred(), (std::map<std::string, std::string>{
                                  {"screen", "CTRL+ALT+LOGO+s"}, {"recorder", "CTRL+SHIFT+LOGO+r"}, {"draw_pen", ""}}));

  ASSERT_TRUE(fake.activate("recorder", true));
  ASSERT_TRUE(fake.activate("recorder", false));
  EXPECT_EQ(heard.until("recorder up"), (std::vector<std::string>{"recorder down", "recorder up"}));

  // Keys that name no action are not the portal's to bind, and the same keys cannot be held twice: both are
  // known without asking the desktop.
  auto escape = facility->grab(keys("Escape"), heard.handler("escape"));
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message, "the desktop's shortcut portal binds only Kestrovia's own actions");
  auto twice = facility->grab(keys("Ctrl+Alt+Cmd+KeyS"), heard.handler("screen"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "taken by another program");

  // Let go, the action hears nothing more; the desktop keeps its keys, so taking it again asks nothing.
  facility->release(keys("Ctrl+Shift+Cmd+KeyR"));
  ASSERT_TRUE(fake.activate("recorder", true));
  ASSERT_TRUE(fake.activate("screen", true));
  EXPECT_EQ(heard.until("screen down"), (std::vector<std::string>{"recorder down", "recorder up", "screen down"}));
  ASSERT_TRUE(facility->grab(keys("Ctrl+Shift+Cmd+KeyR"), heard.handler("recorder")));
  EXPECT_EQ(fake.binds(), 1);
}

TEST_F(PortalShortcuts, AGrabWaitsForNoDialogAndGrabsMeanwhileShareTheNext) {
  auto& fake = serve_shortcuts();
  fake.set_holding(true);
  auto facility = PortalGlobalShortcuts::open();
  facility->describe(actions());
  Heard heard;
  // The grab has answered while the desktop's dialog is still open.
  ASSERT_TRUE(facility->grab(keys("Ctrl+Alt+Cmd+KeyS"), heard.handler("screen")));
  ASSERT_TRUE(fake.wait_held());
  EXPECT_FALSE(facility->keys_given("screen"));

  // New keys for two actions while it is open: one more dialog asks for both.
  facility->describe({{"recorder", "Open Recorder", keys("Ctrl+Shift+Cmd+KeyY")},
                      {"draw_pen", "Draw with the Pen", keys("Ctrl+Alt+KeyP")}});
  ASSERT_TRUE(facility->grab(keys("Ctrl+Shift+Cmd+KeyY"), heard.handler("recorder")));
  ASSERT_TRUE(facility->grab(keys("Ctrl+Alt+KeyP"), heard.handler("draw_pen")));
  fake.answer_held(true);
  ASSERT_TRUE(fake.wait_held());
  EXPECT_EQ(fake.preferred().at("recorder"), "CTRL+SHIFT+LOGO+y");
  EXPECT_EQ(fake.preferred().at("draw_pen"), "CTRL+ALT+p");
  fake.answer_held(true);
  ASSERT_EQ(logged("the desktop bound 3 of 3 actions", 2), 2u);
  EXPECT_TRUE(facility->keys_given("draw_pen"));
  EXPECT_EQ(fake.binds(), 2);

  // The approved action runs on the desktop's keys.
  ASSERT_TRUE(fake.activate("screen", true));
  EXPECT_EQ(heard.until("screen down"), std::vector<std::string>{"screen down"});
}

TEST_F(PortalShortcuts, QuittingWaitsForNoOpenDialog) {
  auto& fake = serve_shortcuts();
  fake.set_holding(true);
  PortalGlobalShortcuts::Bounds bounds;
  bounds.dialog = std::chrono::hours(24);
  auto facility = PortalGlobalShortcuts::open(bounds);
  facility->describe(actions());
  ASSERT_TRUE(facility->grab(keys("Ctrl+Alt+Cmd+KeyS"), [](bool) {}));
  ASSERT_TRUE(fake.wait_held());
  facility.reset();  // only a fault reaches the test's time-out here
  EXPECT_EQ(logged(kDeclined, 0), 0u);
}

TEST_F(PortalShortcuts, HearsOnlyThePortalItself) {
  auto& fake = serve_shortcuts();
  auto facility = PortalGlobalShortcuts::open();
  facility->describe(actions());
  Heard heard;
  ASSERT_TRUE(facility->grab(keys("Ctrl+Alt+Cmd+KeyS"), heard.handler("screen")));
  ASSERT_TRUE(facility->grab(keys("Ctrl+Shift+Cmd+KeyR"), heard.handler("recorder")));
  ASSERT_TRUE(testing::eventually([&] { return facility->keys_given("screen") && facility->keys_given("recorder"); }));
  auto [owner, session] = fake.newest_session();
  ASSERT_FALSE(session.empty());

  // Another client of the bus sends the portal's signal for this very session.
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      bus_.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(g_dbus_connection_emit_signal(other, owner.c_str(), "/org/freedesktop/portal/desktop",
                                            "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                            g_variant_new("(ost@a{sv})", session.c_str(), "screen", guint64{0},
                                                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                            nullptr));
  // Once the bus has answered a call of the same client, it has passed the forged signal on.
  GVariant* id =
      g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);

  // The portal's own press of another action comes after the forged one, and is all that is heard.
  ASSERT_TRUE(fake.activate("recorder", true));
  EXPECT_EQ(heard.until("recorder down"), std::vector<std::string>{"recorder down"});
}

TEST_F(PortalShortcuts, ARefusedDialogIsAskedAgainOnlyForOtherKeys) {
  auto& fake = serve_shortcuts();
  fake.set_refusing(true);
  auto facility = PortalGlobalShortcuts::open();
  facility->describe(actions());
  Heard heard;
  for (const char* k : {"Ctrl+Alt+Cmd+KeyS", "Ctrl+Shift+Cmd+KeyR"}) {
    ASSERT_TRUE(facility->grab(keys(k), heard.handler(k))) << k;
  }
  // The refusal is the log's and the actions', not the grabs'.
  ASSERT_EQ(logged(kDeclined), 1u);
  EXPECT_EQ(fake.binds(), 1);
  EXPECT_FALSE(facility->keys_given("screen"));
  EXPECT_FALSE(facility->keys_given("recorder"));

  // The same keys taken again ask nothing; new keys for an action are a new question, accepted this time.
  facility->release(keys("Ctrl+Shift+Cmd+KeyR"));
  ASSERT_TRUE(facility->grab(keys("Ctrl+Shift+Cmd+KeyR"), heard.handler("recorder")));
  fake.set_refusing(false);
  facility->describe({{"screen", "Capture a Screen", keys("Ctrl+Alt+Cmd+KeyX")}});
  ASSERT_TRUE(facility->grab(keys("Ctrl+Alt+Cmd+KeyX"), heard.handler("screen")));
  ASSERT_TRUE(testing::eventually([&] { return facility->keys_given("screen"); }));
  EXPECT_EQ(fake.binds(), 2);
  EXPECT_EQ(fake.preferred().at("screen"), "CTRL+ALT+LOGO+x");
}

TEST_F(PortalShortcuts, ADialogWithoutAnAnswerEndsAfterItsBound) {
  auto& fake = serve_shortcuts();
  fake.set_silent(true);
  PortalGlobalShortcuts::Bounds bounds;
  bounds.dialog = std::chrono::milliseconds(300);
  auto facility = PortalGlobalShortcuts::open(bounds);
  facility->describe(actions());
  ASSERT_TRUE(facility->grab(keys("Ctrl+Alt+Cmd+KeyS"), [](bool) {}));
  EXPECT_EQ(logged("the desktop did not bind the actions: The desktop portal did not answer (BindShortcuts)."), 1u);
  EXPECT_FALSE(facility->keys_given("screen"));
}

TEST_F(PortalShortcuts, WhatTheDesktopKeptNeedsNoSecondDialog) {
  auto& fake = serve_shortcuts();
  {
    auto first = PortalGlobalShortcuts::open();
    first->describe(actions());
    ASSERT_TRUE(first->grab(keys("Ctrl+Alt+Cmd+KeyS"), [](bool) {}));
    ASSERT_TRUE(testing::eventually([&] { return first->keys_given("screen"); }));
  }
  auto facility = PortalGlobalShortcuts::open();
  facility->describe(actions());
  Heard heard;
  ASSERT_TRUE(facility->grab(keys("Ctrl+Alt+Cmd+KeyS"), heard.handler("screen")));
  ASSERT_TRUE(testing::eventually([&] { return facility->keys_given("screen"); }));
  EXPECT_EQ(fake.binds(), 1);
  ASSERT_TRUE(fake.activate("screen", true));
  EXPECT_EQ(heard.until("screen down"), std::vector<std::string>{"screen down"});
}

TEST_F(PortalShortcuts, WithoutThePortalsShortcutsTheDesktopRunsTheCommand) {
  auto facility = PortalGlobalShortcuts::open();
  EXPECT_EQ(facility->delivery(), ShortcutDelivery::DesktopCommand);
  facility->describe(actions());
  // Any key is the application's to name: the desktop's own shortcut runs the action.
  EXPECT_TRUE(facility->grab(keys("Ctrl+Alt+Cmd+KeyS"), [](bool) {}));
  EXPECT_TRUE(facility->grab(keys("Escape"), [](bool) {}));
  // Whether the desktop has a shortcut that runs it is out of sight.
  EXPECT_FALSE(facility->keys_given("screen"));
}

// The program itself, in a Wayland session whose portal has GlobalShortcuts.
TEST_F(PortalShortcuts, AnActivatedShortcutRunsItsAction) {
  auto& fake = serve_shortcuts();
  testing::AppProcess app({}, std::nullopt, app_env());
  ASSERT_TRUE(app.wait_ready()) << app.error();
  testing::IpcClient client(app.socket());
  ASSERT_TRUE(client.connected());
  // The desktop answers in its own time; the actions count as registered once it has bound them.
  Json list;
  auto all_registered = [&] {
    list = page(client, "shortcuts_list").value("ok", Json::array());
    return list.size() == 12u && std::ranges::all_of(list, [](const Json& e) { return e.value("registered", false); });
  };
  ASSERT_TRUE(testing::eventually(all_registered)) << list.dump() << app.output();
  for (const auto& e : list) EXPECT_EQ(e.value("via", ""), "portal") << e.dump();
  EXPECT_EQ(fake.binds(), 1);
  EXPECT_EQ(fake.preferred().at("recorder"), "CTRL+SHIFT+LOGO+r");

  EXPECT_FALSE(window_open(client, "recorder"));
  ASSERT_TRUE(fake.activate("recorder", true));
  EXPECT_TRUE(testing::eventually([&] { return window_open(client, "recorder"); })) << app.output();
}

TEST_F(PortalShortcuts, ARefusedBindKeepsTheKeysAsSetAndLogsTheRefusal) {
  auto& fake = serve_shortcuts();
  fake.set_refusing(true);
  testing::AppProcess app({}, std::nullopt, app_env());
  ASSERT_TRUE(app.wait_ready()) << app.error();
  testing::IpcClient client(app.socket());
  ASSERT_TRUE(app.wait_output(kDeclined)) << app.output();
  auto list = page(client, "shortcuts_list").value("ok", Json::array());
  ASSERT_EQ(list.size(), 12u) << app.output();
  for (const auto& e : list) EXPECT_FALSE(e.value("registered", true)) << e.dump();

  auto answer = page(client, "shortcuts_set", {{"action", "screen"}, {"accelerator", "Ctrl+Alt+Cmd+KeyX"}});
  auto entries = answer.value("ok", Json::array());
  auto screen = std::ranges::find_if(entries, [](const Json& e) { return e.value("action", "") == "screen"; });
  ASSERT_NE(screen, entries.end()) << answer.dump();
  EXPECT_EQ(screen->value("keys", std::vector<std::string>{}), (std::vector<std::string>{"⌃", "⌥", "⌘", "X"}));
  // The new keys are a new dialog, declined too: the keys stay as the person set them, without the desktop's.
  ASSERT_TRUE(testing::eventually([&] {
    auto out = app.output();
    std::size_t n = 0;
    for (auto at = out.find(kDeclined); at != std::string::npos; at = out.find(kDeclined, at + 1)) ++n;
    return n == 2;
  })) << app.output();
  EXPECT_EQ(fake.binds(), 2);
  list = page(client, "shortcuts_list").value("ok", Json::array());
  screen = std::ranges::find_if(list, [](const Json& e) { return e.value("action", "") == "screen"; });
  ASSERT_NE(screen, list.end()) << app.output();
  EXPECT_EQ(screen->value("keys", std::vector<std::string>{}), (std::vector<std::string>{"⌃", "⌥", "⌘", "X"}));
  EXPECT_FALSE(screen->value("registered", true));
}

TEST_F(PortalShortcuts, WithoutThePortalTheShortcutsAreTheDesktopsCommands) {
  // GNOME's custom shortcuts, in the settings backend the application reads: one runs this program's Open
  // Recorder with keys; Capture a Screen's has no keys; Capture an Area's runs another program.
  auto settings = [](const std::filesystem::path& home) {
    const std::string folder = "org/gnome/settings-daemon/plugins/media-keys";
    const std::string self = testing::kestrovia_binary().string();
    std::filesystem::create_directories(home / ".config/glib-2.0/settings");
    std::ofstream(home / ".config/glib-2.0/settings/keyfile")
        << "[" << folder << "]\ncustom-keybindings=['/" << folder << "/custom-keybindings/custom0/', '/" << folder
        << "/custom-keybindings/custom1/', '/" << folder << "/custom-keybindings/custom2/']\n\n"
        << "[" << folder << "/custom-keybindings/custom0]\nbinding='<Super><Shift>r'\ncommand='\"" << self
        << "\" --shortcut recorder'\n\n"
        << "[" << folder << "/custom-keybindings/custom1]\nbinding=''\ncommand='" << self << " --shortcut screen'\n\n"
        << "[" << folder << "/custom-keybindings/custom2]\nbinding='<Super>a'\ncommand='/bin/true --shortcut area'\n";
  };
  auto env = app_env();
  env.push_back("GSETTINGS_BACKEND=keyfile");
  env.push_back("XDG_CURRENT_DESKTOP=GNOME");
  testing::AppProcess app(settings, {}, std::nullopt, env);
  ASSERT_TRUE(app.wait_ready()) << app.error();
  testing::IpcClient client(app.socket());
  auto list = page(client, "shortcuts_list").value("ok", Json::array());
  ASSERT_EQ(list.size(), 12u) << app.output();
  for (const auto& e : list) {
    EXPECT_EQ(e.value("via", ""), "command") << e.dump();
    // Registered where one of the desktop's own shortcuts runs this program's action with keys.
    EXPECT_EQ(e.value("registered", false), e.value("action", "") == "recorder") << e.dump();
  }
  // The command Settings shows runs this program, which is not on the search path here: by its whole path,
  // split as a desktop splits a custom shortcut's command line.
  for (const auto& e : list) {
    const std::string command = e.value("command", "");
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr)) << e.dump();
    std::vector<std::string> words(argv, argv + g_strv_length(argv));
    g_strfreev(argv);
    ASSERT_EQ(words.size(), 3u) << command;
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(words[0], testing::kestrovia_binary(), ec)) << command;
    EXPECT_EQ(words[1], "--shortcut");
    EXPECT_EQ(words[2], e.value("action", "")) << command;
  }

  // The desktop's custom shortcut starts a second copy, which hands the action to this one.
  testing::AppProcess second({"--shortcut", "recorder"}, app.home() / "second.sock", app_env(), app.home());
  auto status = second.wait_exit();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.output();
  EXPECT_TRUE(testing::eventually([&] { return window_open(client, "recorder"); })) << app.output();
}

// A program whose folder's name has a space and an apostrophe: the command keeps the path whole.
TEST_F(PortalShortcuts, TheDesktopsCommandQuotesTheProgramsPath) {
  namespace fs = std::filesystem;
  const fs::path folder = testing::kestrovia_binary().parent_path() / "Kestrovia's apps";
  const fs::path program = folder / "kestrovia";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  fs::create_hard_link(testing::kestrovia_binary(), program, ec);
  if (ec) fs::copy_file(testing::kestrovia_binary(), program, ec);
  ASSERT_FALSE(ec) << ec.message();
  struct Restore {
    fs::path folder;
    ~Restore() {
      ::unsetenv("KESTROVIA_BINARY");
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } restore{folder};
  ::setenv("KESTROVIA_BINARY", program.c_str(), 1);
  testing::AppProcess app({}, std::nullopt, app_env());
  ASSERT_TRUE(app.wait_ready()) << app.error();
  testing::IpcClient client(app.socket());
  auto list = page(client, "shortcuts_list").value("ok", Json::array());
  ASSERT_FALSE(list.empty()) << app.output();
  const std::string command = list[0].value("command", "");
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr)) << command;
  std::vector<std::string> words(argv, argv + g_strv_length(argv));
  g_strfreev(argv);
  EXPECT_EQ(words, (std::vector<std::string>{program.string(), "--shortcut", list[0].value("action", "")})) << command;
}

}  // namespace
}  // namespace kestrovia::linux_test
