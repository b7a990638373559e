#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "gtk/private_desktop.h"
#include "host/app_process.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// Pixels that differ between two pictures of one size, left of `right_margin` (an overlay scroll bar that
// shows and fades at the right edge is no scrolling).
std::size_t changed(const PrivateDesktop::ScreenPicture& a, const PrivateDesktop::ScreenPicture& b, int right_margin) {
  if (a.width != b.width || a.height != b.height) return SIZE_MAX;
  std::size_t n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width - right_margin; ++x)
      if (a.at(x, y, 0) != b.at(x, y, 0) || a.at(x, y, 1) != b.at(x, y, 1) || a.at(x, y, 2) != b.at(x, y, 2)) ++n;
  return n;
}

// A page longer than its window scrolls under the mouse wheel, as in any browser: every page shares one web
// process, and a page made there must still repaint what the wheel scrolls.
TEST(GtkPages, TheWheelScrollsALongPage) {
  PrivateDesktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no private X server: " << desktop.error();
  AppProcess app({}, std::nullopt, desktop.env());
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient client(app.socket());
  ASSERT_TRUE(client.connected());
  const Json opened =
      client.request(Json{{"label", "home"}, {"cmd", "window_open"}, {"args", Json{{"kind", "settings"}}}}, 10s);
  ASSERT_FALSE(opened.contains("err")) << opened.dump();

  std::optional<Json> settings;
  ASSERT_TRUE(eventually([&] {
    const Json list = client.request(Json{{"host", "windows"}});
    for (const auto& w : list.value("ok", Json::array()))
      if (w["label"] == "settings" && w.value("visible", false)) settings = w;
    return settings.has_value();
  }));
  // The page's part of the window, below its header bar.
  const int x = int((*settings)["x"].get<double>()), y = int((*settings)["y"].get<double>()) + 120;
  const int width = int((*settings)["width"].get<double>()), height = int((*settings)["height"].get<double>()) - 160;
  constexpr int kScrollBar = 24;

  // The page painted and still: two pictures in a row alike, and not one colour.
  PrivateDesktop::ScreenPicture before = desktop.grab(x, y, width, height);
  ASSERT_TRUE(eventually([&] {
    auto now = desktop.grab(x, y, width, height);
    const bool still = changed(before, now, 0) == 0 && changed(now, PrivateDesktop::ScreenPicture{}, 0) != 0;
    before = std::move(now);
    bool plain = true;
    for (std::size_t i = 3; plain && i < before.rgb.size(); ++i) plain = before.rgb[i] == before.rgb[i % 3];
    return still && !plain;
  }));

  Display* x_display = XOpenDisplay(desktop.display().c_str());
  ASSERT_TRUE(x_display);
  XTestFakeMotionEvent(x_display, -1, x + width / 2, y + height / 2, 0);
  for (int step = 0; step < 5; ++step) {
    XTestFakeButtonEvent(x_display, 5, True, 0);
    XTestFakeButtonEvent(x_display, 5, False, 0);
  }
  XSync(x_display, False);
  XCloseDisplay(x_display);

  // Scrolled: the rows moved, across the page's width.
  EXPECT_TRUE(eventually([&] {
    return changed(before, desktop.grab(x, y, width, height), kScrollBar) > std::size_t(width) * 20;
  })) << "the page did not scroll";
}

}  // namespace
}  // namespace kestrovia::testing
