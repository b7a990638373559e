// The whole application on the X11 backend: the page commands list the real windows, save a screenshot
// of the real screen and record it, with the same commands, rules and threads as on the virtual desktop.

#include <gtest/gtest.h>
#include <unistd.h>

#include "capture/capture_state.h"
#include "capture/capture_support.h"
#include "capture/countdown.h"
#include "desktop_services.h"
#include "platform/media/mp4_probe.h"
#include "x11_app_suite.h"
#include "x_client.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;

// The screen's size. The display's screenshot and recording are checked against it.
constexpr int kAppWidth = 480, kAppHeight = 320;

class X11Application : public X11AppSuite<kAppWidth, kAppHeight> {
 protected:
  void SetUp() override {
    X11AppSuite::SetUp();
    // Each step returns early when the suite is not ready, leaving the rest of the set-up undone.
    if (!ready()) return;
    // The root is painted with pattern 9, which the screenshot check expects outside the editor's
    // window.
    client_->paint_root(9);
    start_app();
    if (!ready()) return;
    // The states are added on the application's main thread, and each only when the application
    // has none yet.
    app_->on_main([&] {
      auto& states = app().states;
      if (!states.has<capture::CaptureState>()) {
        EXPECT_TRUE(states.manage(std::make_shared<capture::CaptureState>()));
      }
      if (!states.has<capture::CountdownTimings>()) {
        // The countdown is cut to a 1 ms tick with no waits, so a capture does not sit through a
        // full countdown.
        capture::CountdownTimings quick;
        quick.tick = 1ms;
        quick.visible_wait = 0ms;
        quick.sound_warmup = 0ms;
        quick.settle = 0ms;
        EXPECT_TRUE(states.manage(std::make_shared<capture::CountdownTimings>(quick)));
      }
    });
  }
};

TEST_F(X11Application, TargetsAndScreenshotOfTheRealScreen) {
  // Another application's window (the application's own windows stay out of the targets).
  Child editor;
  ASSERT_TRUE(editor.spawn({"sleep", "30"}));
  // Maps a 200 by 120 window at (40, 30), tied to the sleeping child's pid. The check below
  // expects its contents to be pattern 4.
  const auto w = client_->map({40, 30, 200, 120, "Editor", editor.pid(), 4, "editor", {}});
  auto targets = app_->call("home", "capture_targets", Json::object());
  ASSERT_TRUE(targets.ok) << targets.value.dump();
  // Only the display and the editor are listed; the application's own windows are left out.
  ASSERT_EQ(targets.value.size(), 2u) << targets.value.dump();
  EXPECT_EQ(targets.value[0]["kind"], "display");
  EXPECT_EQ(targets.value[1]["kind"], "window");
  EXPECT_EQ(targets.value[1]["id"], w);
  EXPECT_EQ(targets.value[1]["title"], "Editor");

  const auto display = targets.value[0]["id"];
  auto saved = app_->call("home", "capture_screenshot",
                          Json({{"target", {{"kind", "display"}, {"id", display}}}, {"name", "screen.png"}}));
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value["width"], kAppWidth);
  auto image = capture::test::decode_png_file(capture::test::captures_folder(app()) / "screen.png");
  ASSERT_EQ(image.width, static_cast<std::uint32_t>(kAppWidth));
  std::size_t wrong = 0;
  for (int y = 0; y < kAppHeight; ++y) {
    for (int x = 0; x < kAppWidth; ++x) {
      // The editor covers x 40 to 239 and y 30 to 149. Inside it the expected pixel is pattern 4
      // in the window's own coordinates, elsewhere pattern 9 in screen coordinates. For example,
      // screen (50, 40) wants pattern(4, 10, 10).
      const bool in_window = x >= 40 && x < 240 && y >= 30 && y < 150;
      const Rgb want = in_window ? pattern(4, x - 40, y - 30) : pattern(9, x, y);
      // Pixels are RGBA, four bytes each, in rows of kAppWidth pixels with no padding. Every pixel
      // must also be opaque.
      const auto* p = image.pixels.data() + (static_cast<std::size_t>(y) * kAppWidth + x) * 4;
      if (p[0] != want.r || p[1] != want.g || p[2] != want.b || p[3] != 255) ++wrong;
    }
  }
  // A single count of mismatched pixels is checked, so any differing pixel fails the test.
  EXPECT_EQ(wrong, 0u);

  auto window = app_->call("home", "capture_screenshot",
                           Json({{"target", {{"kind", "window"}, {"id", w}}}, {"name", "window.png"}}));
  ASSERT_TRUE(window.ok) << window.value.dump();
  // A window's screenshot has the window's own size, not the screen's.
  EXPECT_EQ(window.value["width"], 200);
  EXPECT_EQ(window.value["height"], 120);
}

TEST_F(X11Application, RecordsTheRealScreen) {
  auto targets = app_->call("home", "capture_targets", Json::object());
  ASSERT_TRUE(targets.ok);
  // The first target is the display, as the test above checks.
  const auto display = targets.value[0]["id"];
  auto started = app_->call(
      "home", "recording_start",
      Json({{"request",
             {{"id", "x11"}, {"target", {{"kind", "display"}, {"id", display}}}, {"fps", 30}, {"telemetry", false}}}}));
  ASSERT_TRUE(started.ok) << started.error_text();
  // Records for about one second, which the duration check below allows 0.3 s either way.
  std::this_thread::sleep_for(1s);
  auto stopped = app_->call("home", "recording_stop", Json::object());
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  // recording_stop answers with the file's name, which is taken as relative to the captures
  // folder.
  const auto path = capture::test::captures_folder(app()) / stopped.value["name"].get<std::string>();
  auto info = platform::media::mp4_probe(path);
  ASSERT_TRUE(info) << info.error().message;
  const auto* video = info->first(platform::media::StreamKind::Video);
  ASSERT_TRUE(video);
  // The recorded frames have the full screen's size.
  EXPECT_EQ(video->width, kAppWidth);
  EXPECT_EQ(video->height, kAppHeight);
  EXPECT_NEAR(info->duration, 1.0, 0.3);
}

}  // namespace
}  // namespace kestrovia::linux_test
