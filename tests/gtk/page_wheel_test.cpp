#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "gtk/gtk_desktop.h"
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
class GtkPages : public GtkDesktopTest {};

TEST_F(GtkPages, TheWheelScrollsALongPage) {
  const Json opened = call("home", "window_open", {{"kind", "settings"}});
  ASSERT_FALSE(opened.contains("err")) << opened.dump();
  const auto settings = wait_for("settings", is_visible);
  ASSERT_TRUE(is_visible(settings)) << app_->output();
  // The page's part of the window, below its header bar.
  const int x = int((*settings)["x"].get<double>()), y = int((*settings)["y"].get<double>()) + 120;
  const int width = int((*settings)["width"].get<double>()), height = int((*settings)["height"].get<double>()) - 160;
  constexpr int kScrollBar = 24;

  // The page painted and still: two pictures in a row alike, and not one colour.
  PrivateDesktop::ScreenPicture before = grab(x, y, width, height);
  ASSERT_TRUE(eventually([&] {
    auto now = grab(x, y, width, height);
    const bool still = changed(before, now, 0) == 0 && changed(now, PrivateDesktop::ScreenPicture{}, 0) != 0;
    before = std::move(now);
    bool plain = true;
    for (std::size_t i = 3; plain && i < before.rgb.size(); ++i) plain = before.rgb[i] == before.rgb[i % 3];
    return still && !plain;
  }));

  for (int step = 0; step < 5; ++step) wheel(x + width / 2, y + height / 2, 5);

  // Scrolled: the rows moved, across the page's width.
  EXPECT_TRUE(eventually([&] {
    return changed(before, grab(x, y, width, height), kScrollBar) > std::size_t(width) * 20;
  })) << "the page did not scroll";
}

}  // namespace
}  // namespace kestrovia::testing
