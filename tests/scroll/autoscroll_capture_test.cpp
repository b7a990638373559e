#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "host/app_process.h"
#include "platform/virtual/virtual_desktop.h"
#include "scroll/scroll_capture.h"
#include "support/test_app.h"

namespace kestrovia::scroll {
namespace {

using platform::ShareableApplication;
using platform::ShareableWindow;
using platform::VirtualDesktop;
using testing::IpcClient;

constexpr std::uint32_t kWindow = 7;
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
      {ShareableWindow{kWindow, {100, 100, 640, 480}, "Long page", 0, true, ShareableApplication{4242, "Reader"}}});
  desktop->set_window_content_height(kWindow, kContent);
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
  ASSERT_EQ(call("scroll_start", {{"target", {{"kind", "window"}, {"id", kWindow}}}}),
            (Json{{"id", 1}, {"ok", nullptr}}));
  ASSERT_TRUE(call("scroll_auto", {{"on", true}, {"area", {{"x", 100}, {"y", 128}, {"width", 640}, {"height", 452}}}})
                  .contains("ok"));

  // Progress until Auto-Scroll reports the end of the content and switches itself off.
  Json last;
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    auto events = client.take_events(1);
    if (events.empty()) break;
    if (events[0]["event"] != "scroll://progress") continue;
    last = events[0]["payload"];
    ended = last["status"] == "end";
  }
  ASSERT_TRUE(ended) << last.dump();
  EXPECT_EQ(last["auto"], false);
  EXPECT_EQ(desktop->window_scroll(kWindow), kContent - 452);
  // The wheel went to the window itself: the pointer was never needed over it.
  EXPECT_FALSE(desktop->input().posted().empty());
  EXPECT_TRUE(desktop->input().posted().back().to.has_value());

  Json stopped = call("scroll_stop", {{"name", "long.png"}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_EQ(stopped["ok"]["height"], 480 + 900);
}

}  // namespace
}  // namespace kestrovia::scroll
