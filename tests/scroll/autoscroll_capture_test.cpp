#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "host/app_process.h"
#include "platform/virtual/virtual_desktop.h"
#include "scroll/auto_scroll.h"
#include "scroll/scroll_capture.h"
#include "shortcuts/escape.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::scroll {
namespace {

using platform::ShareableApplication;
using platform::ShareableWindow;
using platform::VirtualDesktop;
using testing::IpcClient;

constexpr std::uint32_t kPageWindow = 7;
constexpr double kContent = 452 + 900;  // the visible 452 points under the title bar and 900 more

// The environment's rate for the test's own process only while it runs.
struct ScopedSpeed {
  explicit ScopedSpeed(const char* v) { ::setenv("KESTROVIA_SCROLL_SPEED", v, 1); }
  ~ScopedSpeed() { ::unsetenv("KESTROVIA_SCROLL_SPEED"); }
};

TEST(AutoScrollCapture, ALongWindowScrollsToItsEndAndAutoScrollStops) {
  ScopedSpeed speed("2");
  testing::TempDir dir;
  auto desktop = std::make_shared<VirtualDesktop>();
  desktop->set_applications({{4242, "Reader", std::nullopt}});
  desktop->set_windows(
      {ShareableWindow{kPageWindow, {100, 100, 640, 480}, "Long page", 0, true, ShareableApplication{4242, "Reader"}}});
  desktop->set_window_content_height(kPageWindow, kContent);
  testing::TestApp::Options o;
  o.desktop = desktop;
  o.ipc_path = dir.path() / "ipc.sock";
  testing::TestApp app(o);
  app.application().app().states.try_get<ScrollCapture>()->idle_pause = std::chrono::milliseconds(20);
  ASSERT_TRUE(app.open("scroll", "scroll").ok);

  IpcClient client(dir.path() / "ipc.sock", std::chrono::seconds(10));
  ASSERT_TRUE(client.connected());
  auto call = [&](const std::string& cmd, Json args) {
    return client.request({{"label", "scroll"}, {"cmd", cmd}, {"args", std::move(args)}});
  };
  ASSERT_EQ(call("scroll_start", {{"target", {{"kind", "window"}, {"id", kPageWindow}}}}),
            (Json{{"id", 1}, {"ok", nullptr}}));
  ASSERT_TRUE(call("scroll_auto", {{"on", true}, {"area", {{"x", 100}, {"y", 128}, {"width", 640}, {"height", 452}}}})
                  .contains("ok"));

  // Progress until Auto-Scroll reports the end of the content and switches itself off.
  Json last;
  bool ended = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !ended && std::chrono::steady_clock::now() < until;) {
    auto events = client.take_events(1, std::chrono::seconds(30));
    if (events.empty()) break;
    if (events[0]["event"] != "scroll://progress") continue;
    last = events[0]["payload"];
    ended = last["status"] == "end";
  }
  ASSERT_TRUE(ended) << last.dump();
  EXPECT_EQ(last["auto"], false);
  EXPECT_EQ(desktop->window_scroll(kPageWindow), kContent - 452);
  // The wheel went to the window itself: the pointer was never needed over it.
  EXPECT_FALSE(desktop->input().posted().empty());
  EXPECT_TRUE(desktop->input().posted().back().to.has_value());

  Json stopped = call("scroll_stop", {{"name", "long.png"}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_EQ(stopped["ok"]["height"], 480 + 900);
}

std::uint8_t escape_holders(host::App& app) {
  auto e = app.states.try_get<shortcuts::EscapeHolders>();
  std::lock_guard lock(e->mutex);
  return e->holders;
}

template <class F>
bool eventually(F done) {
  return kestrovia::testing::eventually(std::move(done));
}

TEST(RecordingAutoScroll, StartsOnlyDuringARecordingAndAClickEasesItOut) {
  testing::TestApp app;
  host::App& a = app.application().app();
  // No recording runs: refused, nothing held.
  autoscroll_start(a, AutoScrollMode::Toggle);
  EXPECT_FALSE(autoscroll_mode(a).has_value());

  auto state = a.states.try_get<AutoScroll>();
  state->hooks.recording_running = [] { return true; };
  autoscroll_start(a, AutoScrollMode::Toggle);
  EXPECT_EQ(autoscroll_mode(a), AutoScrollMode::Toggle);
  // A second start while it runs changes nothing.
  autoscroll_start(a, AutoScrollMode::Hold);
  EXPECT_EQ(autoscroll_mode(a), AutoScrollMode::Toggle);
  ASSERT_TRUE(eventually([&] { return escape_holders(a) & kAutoScrollEscapeHolder; }));
  ASSERT_TRUE(eventually([&] { return !app.desktop().input().posted().empty(); }));
  EXPECT_FALSE(app.desktop().input().posted().front().to.has_value()) << "to whatever lies under the pointer";

  // The user's click stops it: stopping at once, idle after the ease-out, Escape given back.
  app.desktop().input().click({500, 500});
  ASSERT_TRUE(eventually([&] { return !autoscroll_mode(a).has_value(); }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state->mutex);
    return !state->slot.has_value();
  }));
  EXPECT_TRUE(eventually([&] { return (escape_holders(a) & kAutoScrollEscapeHolder) == 0; }));

  // Started again and stopped by the shortcut's path.
  autoscroll_start(a, AutoScrollMode::Toggle);
  EXPECT_EQ(autoscroll_mode(a), AutoScrollMode::Toggle);
  autoscroll_stop(a);
  EXPECT_FALSE(autoscroll_mode(a).has_value());
  // A start while the old glide eases out takes over at once.
  autoscroll_start(a, AutoScrollMode::Hold);
  EXPECT_EQ(autoscroll_mode(a), AutoScrollMode::Hold);
  autoscroll_stop(a);
}

}  // namespace
}  // namespace kestrovia::scroll
