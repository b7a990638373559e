// A scrolling capture of a real X window: the tests' own window shows a long page and is redrawn
// scrolled while the capture runs; the saved picture is the whole page, its title bar once.

#include <gtest/gtest.h>

#include "capture/capture_support.h"
#include "desktop_services.h"
#include "platform/virtual/virtual_pixels.h"
#include "scroll/scroll_capture.h"
#include "x11_app_suite.h"
#include "x_client.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;

constexpr int kScrollWidth = 480, kScrollHeight = 320;
constexpr int kPageWidth = 360, kPageHeight = 240;
constexpr std::uint32_t kPageId = 7;  // picks the page's words and tint

Rgb page(int x, int y, int scrolled) {
  // A title bar that stays, and below it the page's content moved up by `scrolled` rows.
  const double content_y = y < platform::kTitleBarHeight ? y + 0.5 : y + scrolled + 0.5;
  const auto c = platform::window_pattern(kPageId, x + 0.5, content_y);
  return {c.r, c.g, c.b};
}

class X11ScrollCapture : public X11AppSuite<kScrollWidth, kScrollHeight> {
 protected:
  void SetUp() override {
    X11AppSuite::SetUp();
    if (!ready()) return;
    client_->paint_root(3);
    start_app();
    if (!ready()) return;
    app().states.try_get<scroll::ScrollCapture>()->idle_pause = 20ms;
  }

  std::size_t progress_count() {
    std::size_t n = 0;
    for (const auto& e : app_->events("home")) n += e.name == "scroll://progress";
    return n;
  }
};

TEST_F(X11ScrollCapture, TheTestsOwnWindowScrolledBecomesOnePicture) {
  Child reader;
  ASSERT_TRUE(reader.spawn({"sleep", "30"}));
  const auto w = client_->map({60, 40, kPageWidth, kPageHeight, "Long page", reader.pid(), 1, "reader", {}});
  client_->repaint(w, kPageWidth, kPageHeight, [](int x, int y) { return page(x, y, 0); });

  auto started = app_->call("home", "scroll_start", Json{{"target", {{"kind", "window"}, {"id", w}}}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  ASSERT_TRUE(app_->wait_for_event("home", "scroll://progress"));
  int scrolled = 0;
  for (int to : {30, 75, 76, 190, 300}) {
    client_->repaint(w, kPageWidth, kPageHeight, [to](int x, int y) { return page(x, y, to); });
    scrolled = to;
    // Two frames after the redraw: at least one shows it.
    ASSERT_TRUE(app_->wait_for_event("home", "scroll://progress", progress_count() + 2));
  }
  auto saved = app_->call("home", "scroll_stop", Json{{"name", "page.png"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value, (Json{{"name", "page.png"}, {"width", kPageWidth}, {"height", kPageHeight + scrolled}}));

  auto image = capture::test::decode_png_file(capture::test::captures_folder(app()) / "page.png");
  ASSERT_EQ(image.width, static_cast<std::uint32_t>(kPageWidth));
  ASSERT_EQ(image.height, static_cast<std::uint32_t>(kPageHeight + scrolled));
  std::size_t wrong = 0;
  for (int y = 0; y < static_cast<int>(image.height); ++y) {
    for (int x = 0; x < kPageWidth; ++x) {
      const Rgb want = page(x, y, 0);
      const auto* p = image.pixels.data() + (static_cast<std::size_t>(y) * kPageWidth + x) * 4;
      if (p[0] != want.r || p[1] != want.g || p[2] != want.b || p[3] != 255) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kestrovia::linux_test
