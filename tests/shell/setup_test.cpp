#include "shell/setup.h"

#include <gtest/gtest.h>

#include "page_api/flags.h"
#include "shell/fullscreen_panel.h"
#include "shell/shell_support.h"
#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LogLines;
using testing::TestApp;

TEST(SetupHook, WithANotificationServiceNotificationsAreNative) {
  LogLines log;
  TestApp app;
  auto& flags = shell_flags(app.application().app());
  EXPECT_TRUE(flags.NOTIFY_NATIVE.is_set());
  EXPECT_TRUE(flags.NOTIFY_NATIVE.get());
  EXPECT_FALSE(flags.NOTIFY_NATIVE.set(false));  // set once
  EXPECT_TRUE(flags.NOTIFY_NATIVE.get());
  EXPECT_EQ(
      log.count_line("[kestrovia_lib::notify][INFO] notify: no app bundle, so notifications go through the plugin"),
      0u);
}

TEST(SetupHook, OnlyTheExactBackgroundArgumentKeepsTheFirstWindowAway) {
  struct Case {
    std::vector<std::string> args;
    bool home;
  };
  const Case cases[] = {
      {{"--background"}, false},
      {{"--x", "--background", "--y"}, false},
      {{}, true},
      {{"--Background"}, true},
      {{"--background=yes"}, true},
      {{"-background"}, true},
  };
  for (const auto& c : cases) {
    TestApp::Options options;
    options.args = c.args;
    TestApp app(options);
    EXPECT_EQ(app.window("home").has_value(), c.home) << Json(c.args).dump();
    EXPECT_EQ(app.host().dock_visible(), c.home) << Json(c.args).dump();
    // The menu is in place either way.
    EXPECT_EQ(app.host().app_menu().size(), 5u);
  }
}

// ---- the floating panels ------------------------------------------------------------------------

TEST(FullscreenPanels, EachPanelGetsItsLevelAndFloatsOverEverySpace) {
  LogLines log;
  TestApp app;
  const std::vector<std::tuple<std::string, std::string, int>> panels = {
      {"bubble", "bubble", 26}, {"ink", "ink-0", 24},       {"ink", "ink", 25},
      {"panel", "panel", 25},   {"region", "region-7", 25}, {"teleprompter", "teleprompter", 25},
  };
  for (const auto& [kind, label, level] : panels) ASSERT_TRUE(app.open(kind, label).ok) << label;
  app.on_main([] {});  // the posted steps have run
  for (const auto& [kind, label, level] : panels) {
    auto native = app.host().native(label);
    ASSERT_TRUE(native) << label;
    EXPECT_EQ(native->level, level) << label;
    EXPECT_EQ(native->collection_behavior, kPanelCollectionBehavior) << label;
    EXPECT_EQ(log.count_line("[kestrovia_lib::fullscreen_panel][INFO] fullscreen panel: " + label +
                             " floats over full-screen apps"),
              1u)
        << label;
  }
  // Regular windows are left at the normal level.
  ASSERT_TRUE(app.open("settings", "settings").ok);
  app.on_main([] {});
  EXPECT_EQ(app.host().native("settings")->level, 0);
}

TEST(FullscreenPanels, AWindowThatIsNotAPanelIsWarnedAbout) {
  LogLines log;
  TestApp app;
  ASSERT_TRUE(app.open("settings", "settings").ok);
  app.on_main([&] { fullscreen_panel_apply(app.application().app(), "settings"); });
  EXPECT_EQ(app.host().native("settings")->level, 25);
  EXPECT_EQ(
      log.count_line("[kestrovia_lib::fullscreen_panel][WARN] fullscreen panel: settings is not a panel; it floats "
                     "beside full-screen apps only"),
      1u);
}

TEST(FullscreenPanels, TheWatchRestoresTheBehaviourOfFivePanelsOnly) {
  LogLines log;
  TestApp::Options o;
  o.timings.fullscreen_panel_period = 5ms;
  TestApp app(o);
  ASSERT_TRUE(app.open("tray", "tray").ok);
  ASSERT_TRUE(app.open("teleprompter", "teleprompter").ok);
  ASSERT_TRUE(app.open("picker", "picker").ok);
  app.on_main([] {});  // every panel has had its behaviour set (a check may have come first and set it already)
  const std::string repaired =
      "[kestrovia_lib::fullscreen_panel::mac][INFO] fullscreen panel: collection behaviour was changed; setting it "
      "again";
  size_t before = log.count_line(repaired);
  ASSERT_TRUE(app.host().set_collection_behavior("tray", 1 | 64));  // full-screen auxiliary cleared
  ASSERT_TRUE(app.host().set_collection_behavior("teleprompter", 1));
  ASSERT_TRUE(app.host().set_collection_behavior("picker", 0));

  EXPECT_TRUE(eventually([&] { return app.host().native("tray")->collection_behavior == kPanelCollectionBehavior; }));
  EXPECT_TRUE(eventually([&] { return log.count_line(repaired) == before + 1; }));
  // The tray changed again, three times, each time set again: the check that set it the third time began
  // after the one before it had ended, so at least one whole check of every panel has run since the
  // changes above.
  for (size_t more = 1; more <= 3; ++more) {
    ASSERT_TRUE(app.host().set_collection_behavior("tray", 1 | 64));
    ASSERT_TRUE(eventually([&] { return log.count_line(repaired) == before + 1 + more; })) << more;
  }
  EXPECT_EQ(app.host().native("teleprompter")->collection_behavior, 1u);
  EXPECT_EQ(app.host().native("picker")->collection_behavior, 0u);
  EXPECT_EQ(log.count_line(repaired), before + 4);
}

}  // namespace
}  // namespace kestrovia::shell
