#include "shell/dock.h"

#include <gtest/gtest.h>

#include "shell/shell_support.h"
#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestApp;

TestApp::Options quick_start(std::vector<std::string> args = {"--background"}) {
  TestApp::Options o;
  o.args = std::move(args);
  o.timings.settle = 5ms;
  return o;
}

TEST(DockIcon, ABackgroundStartHidesItAndOnlyRegularWindowsBringItBack) {
  TestApp app(quick_start());
  EXPECT_FALSE(app.host().dock_visible());
  EXPECT_EQ(app.host().dock_changes(), 1);

  for (const char* kind : {"panel", "bubble", "worker", "tray", "teleprompter", "countdown"}) {
    ASSERT_TRUE(app.open(kind, kind).ok) << kind;
    EXPECT_FALSE(app.host().dock_visible()) << kind;
  }
  ASSERT_TRUE(app.open("about", "about").ok);
  EXPECT_TRUE(app.host().dock_visible());
  ASSERT_TRUE(app.open("settings", "settings").ok);
  EXPECT_EQ(app.host().dock_changes(), 2);  // asked twice, changed once
}

TEST(DockIcon, GoesWithTheLastRegularWindowAfterTheDelay) {
  TestApp app(quick_start({}));
  ASSERT_TRUE(app.window("home"));
  ASSERT_TRUE(app.open("settings", "settings").ok);
  ASSERT_TRUE(app.open("panel", "panel").ok);
  EXPECT_TRUE(app.host().dock_visible());

  ASSERT_TRUE(app.host().close("settings"));
  // Ten times the re-check's delay. Nothing announces a re-check that changed nothing: on a busy machine it
  // may not have run yet, which lets a fault pass, never fails a working program.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(app.host().dock_visible());

  ASSERT_TRUE(app.host().close("home"));
  EXPECT_TRUE(eventually([&] { return !app.host().dock_visible(); }));
}

TEST(DockIcon, TheRecorderClosingBringsBackTheHomeSoTheIconStays) {
  TestApp app(quick_start());
  ASSERT_TRUE(app.open("recorder", "recorder").ok);
  ASSERT_TRUE(app.host().close("recorder"));
  ASSERT_TRUE(app.window("home"));
  std::this_thread::sleep_for(50ms);  // past the re-check, as above: a busy machine can only let a fault pass
  EXPECT_TRUE(app.host().dock_visible());
}

TEST(DockIcon, RepeatedWishesReachTheShellOnce) {
  TestApp app(quick_start({}));
  int before = app.host().dock_changes();
  dock_show(app.application().app(), true);  // already shown: nothing asked
  EXPECT_EQ(app.host().dock_changes(), before);
  dock_show(app.application().app(), false);
  dock_show(app.application().app(), false);
  dock_show(app.application().app(), true);
  dock_show(app.application().app(), true);
  EXPECT_EQ(app.host().dock_changes(), before + 2);
  EXPECT_TRUE(app.host().dock_visible());
}

TEST(DockIcon, ARefusedChangeIsTriedAgainNextTime) {
  TestApp app(quick_start({}));
  auto& a = app.application().app();
  app.host().main_thread().stop();  // the shell no longer takes the change
  dock_show(a, false);
  EXPECT_TRUE(a.states.try_get<DockState>()->shown.load());
}

}  // namespace
}  // namespace kestrovia::shell
