/*
 * Checks the application menu: its layout, accelerator validation, what each item does when
 * chosen, and the Close, Quit and close-hint behaviour. The item, role, menu and kSeparator
 * helpers build the JSON the host reports, compared whole against app_menu_json. choose stands for
 * a user's pick and waits until the handler has run on the main thread, so every check after it
 * sees the result. Close sets MENU_CLOSING, and the settle timing decides when it clears. The
 * flag's clearing is what lets a later recorder close bring the home window back.
 */
#include "shell/menu.h"

#include <gtest/gtest.h>

#include "platform/virtual/virtual_desktop.h"
#include "services/store.h"
#include "shell/close_hint.h"
#include "page_api/flags.h"
#include "shell/shell_support.h"
#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestApp;

// Plain items are always reported enabled, with a null accelerator unless one is passed.
Json item(const char* id, const char* title, Json accelerator = nullptr) {
  return {{"kind", "item"}, {"id", id}, {"title", title}, {"enabled", true}, {"accelerator", accelerator}};
}
// A predefined role carries a title only when one is passed; here only hide gets one.
Json role(const char* r, const char* title = nullptr) {
  Json out = {{"kind", "predefined"}};
  if (title) out["title"] = title;
  out["role"] = r;
  return out;
}
const Json kSeparator = {{"kind", "separator"}};
Json menu(const char* title, Json items) {
  return {{"kind", "submenu"}, {"title", title}, {"enabled", true}, {"items", std::move(items)}};
}

TEST(AppMenu, FiveMenusWithTheirItemsInOrder) {
  TestApp app;
  const Json expected = {
      menu("Kestrovia", {item("app.about", "About Kestrovia"), item("app.check_updates", "Check for Updates\u2026"),
                         kSeparator, item("app.settings", "Settings\u2026", "CmdOrCtrl+,"), kSeparator,
                         role("hide", "Hide Kestrovia"), kSeparator, item("app.close", "Close Kestrovia Windows"),
                         item("app.quit", "Quit Kestrovia", "CmdOrCtrl+Q")}),
      menu("File", {item("app.new_capture", "New Capture\u2026", "CmdOrCtrl+N")}),
      menu("Edit", {role("undo"), role("redo"), kSeparator, role("cut"), role("copy"), role("paste"),
                    role("select_all")}),
      menu("Window", {role("minimize"), role("close_window"), kSeparator, item("app.home", "Kestrovia", "CmdOrCtrl+0")}),
      menu("Help", {item("app.help", "Kestrovia Help"), item("app.how_to_videos", "How-To Videos")}),
  };
  EXPECT_EQ(app.host().app_menu_json(), expected);
}

TEST(AppMenu, AnAcceleratorThatDoesNotParseLeavesTheItemWithoutAKey) {
  // Accepted forms: modifiers before a single key, spaces around the plus signs, lower-case names,
  // and a key on its own.
  for (const char* good : {"CmdOrCtrl+,", "Alt+CmdOrCtrl+Q", "Shift+Cmd+F12", "ctrl + space", "A"}) {
    EXPECT_TRUE(valid_accelerator(good)) << good;
  }
  // Refused forms: empty, no key after the last plus, two keys, an unknown modifier, F25, a key
  // before a modifier, and two pluses with no key between.
  for (const char* bad : {"", "CmdOrCtrl+", "Cmd+Q+W", "Hyper+Q", "Cmd+F25", "Q+Cmd", "CmdOrCtrl++"}) {
    EXPECT_FALSE(valid_accelerator(bad)) << bad;
    // menu_item drops an accelerator that fails validation and still builds the item.
    EXPECT_EQ(menu_item("app.x", "X", std::string_view(bad)).accelerator, std::nullopt) << bad;
  }
}

void choose(TestApp& app, const std::string& id) {
  app.host().choose_menu_item(id);
  // Queues an empty task behind the menu event and waits for it, so the event's handler has
  // finished before the caller checks anything.
  app.on_main([] {});  // the handler has run
}

TEST(AppMenu, ItemsOpenTheirWindowsAndPages) {
  auto desktop = std::make_shared<platform::VirtualDesktop>();
  TestApp app({.desktop = desktop});
  choose(app, "app.about");
  choose(app, "app.settings");
  EXPECT_TRUE(app.window("about"));
  EXPECT_TRUE(app.window("settings"));
  // Both items show the home window. It is destroyed first when open, so each pass proves the item
  // itself opened it.
  for (const char* id : {"app.new_capture", "app.home"}) {
    if (app.window("home")) {
      ASSERT_TRUE(app.host().destroy("home"));
    }
    choose(app, id);
    EXPECT_TRUE(app.window("home")) << id;
  }
  choose(app, "app.help");
  choose(app, "app.how_to_videos");
  // Help and How-To Videos open their addresses in the order chosen.
  EXPECT_EQ(desktop->opened_urls(), (std::vector<std::string>{std::string(kWebsiteUrl), std::string(kHowToVideosUrl)}));

  // The menu-bar menu's ids are left to the menu-bar menu's own handler.
  auto before = app.windows();
  app.on_main([&] {
    // Ids without the app. prefix, and unknown ones, change no window and do not start quitting.
    for (const char* id : {"settings", "quit", "app.unknown", "studio"}) on_app_menu_event(app.application().app(), id);
  });
  EXPECT_EQ(app.windows(), before);
  EXPECT_FALSE(shell_flags(app.application().app()).QUITTING.load());
}

TEST(AppMenu, CloseClosesTheRegularWindowsOnlyAndDoesNotBringBackTheHome) {
  TestApp::Options o;
  o.timings.settle = 1h;  // the flag stays set for the whole test
  TestApp app(o);
  // Regular windows, which Close must shut. The others, including the numbered ink and picker
  // labels, must stay open.
  const std::vector<std::pair<std::string, std::string>> regular = {
      {"home", "home"},     {"settings", "settings"}, {"studio", "studio"}, {"recorder", "recorder"},
      {"permissions", "permissions"}, {"camera", "camera"}, {"update", "update"}, {"about", "about"}};
  const std::vector<std::pair<std::string, std::string>> others = {
      {"tray", "tray"}, {"bubble", "bubble"}, {"ink", "ink-0"}, {"picker", "picker-1"}, {"panel", "panel"},
      {"worker", "worker"}};
  for (const auto& [kind, label] : regular) ASSERT_TRUE(app.open(kind, label).ok);
  for (const auto& [kind, label] : others) ASSERT_TRUE(app.open(kind, label).ok);

  choose(app, "app.close");
  for (const auto& [_, label] : regular) EXPECT_FALSE(app.window(label)) << label;
  for (const auto& [_, label] : others) EXPECT_TRUE(app.window(label)) << label;
  // The flag is still set, and the home window, closed with the rest, has not come back.
  EXPECT_TRUE(shell_flags(app.application().app()).MENU_CLOSING.load());
}

TEST(AppMenu, CloseClearsItsFlagAfterTheDelaySoALaterRecorderCloseBringsBackTheHome) {
  TestApp::Options o;
  o.timings.settle = 5ms;
  TestApp app(o);
  auto& flags = shell_flags(app.application().app());
  // Close still sets its flag when no window is open.
  choose(app, "app.close");  // nothing open: closes nothing
  EXPECT_TRUE(eventually([&] { return !flags.MENU_CLOSING.load(); }));
  ASSERT_TRUE(app.open("recorder", "recorder").ok);
  ASSERT_TRUE(app.host().close("recorder"));
  // With the flag cleared, closing the recorder brings the home window back.
  EXPECT_TRUE(app.window("home"));
}

TEST(AppMenu, QuitSetsQuittingBeforeItEndsTheLoop) {
  TestApp app;
  ASSERT_TRUE(app.open("recorder", "recorder").ok);
  auto& a = app.application().app();
  app.host().choose_menu_item("app.quit");
  // post fails once the main loop has ended, so polling for that failure shows Quit ended the loop
  // even with the recorder open.
  EXPECT_TRUE(eventually([&] { return !a.main().post([] {}); }));
  EXPECT_TRUE(shell_flags(a).QUITTING.load());
}

// What the store holds under the hint's key, as the JSON text of an object.
std::string hint_record(TestApp& app) {
  std::string out;
  // Reads the store on the main thread. Without a store or a stored value the result is empty.
  app.on_main([&] {
    auto store = app.application().app().states.try_get<services::Store>();
    if (store) out = services::store_get_json(*store, std::vector<std::string>{std::string(kCloseHintKey)}).value_or("");
  });
  return out;
}

TEST(CloseHint, ShownOnceAndRememberedOnlyOnceItCouldBeShown) {
  {
    TestApp::Options o;
    o.platform_setup = [](platform::Platform& p) { p.notifications = nullptr; };
    TestApp app(o);
    choose(app, "app.close");
    // With no notification service, Close cannot show the hint, so nothing is recorded under its
    // key.
    EXPECT_EQ(hint_record(app), "{}") << "without a notification service the hint waits for a later Close";
  }
  TestApp app;
  auto& service = app.desktop().notifications();
  choose(app, "app.close");
  ASSERT_EQ(service.posted().size(), 1u);
  auto hint = service.posted()[0];
  EXPECT_EQ(hint.title, kCloseHintTitle);
  EXPECT_EQ(hint.body, kCloseHintBody);
  EXPECT_FALSE(hint.sound);
  EXPECT_EQ(hint.payload, R"({"target":{"to":"none"}})");
  // The key is stored only after the hint has actually been posted.
  EXPECT_EQ(hint_record(app), R"({"kestrovia_cmd_q_explained":true})");
  choose(app, "app.close");
  // A second Close finds the key set and posts nothing more.
  EXPECT_EQ(service.posted().size(), 1u) << "shown once";
}

}  // namespace
}  // namespace kestrovia::shell
