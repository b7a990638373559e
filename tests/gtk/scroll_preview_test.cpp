// The scrolling capture's preview panel in a real web view on a private X server with a window manager, judged
// by what the screen shows: the growing picture in its own shape inside a frame that is the whole panel.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gtk/gtk_desktop.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// The desktop the capture sees: the test's own window over the whole screen.
constexpr std::uint32_t kBackdrop = 0x2f7fbf;

bool backdrop(int r, int g, int b) {
  return std::abs(r - 0x2f) < 24 && std::abs(g - 0x7f) < 24 && std::abs(b - 0xbf) < 24;
}
// The panel's dark frame.
bool frame(int r, int g, int b) { return r < 45 && g < 45 && b < 45; }

class ScrollPreview : public GtkDesktopTest {
 protected:
  DesktopSpec desktop_spec() const override { return {.wm = WindowManagerKind::openbox, .backdrop = kBackdrop}; }
};

// A capture of the whole 1920 x 1080 screen: its first picture fills the preview's width at 16:9, although the
// preview's rows are sampled further apart than its columns (to leave room for a tall picture); the frame is
// the panel's whole box, and the panel goes when the capture ends.
TEST_F(ScrollPreview, KeepsThePicturesShapeInAFrameThatSpansThePanel) {
  ASSERT_TRUE(home_window_up()) << app_->output();
  host({{"host", "close"}, {"label", "home"}});
  ASSERT_TRUE(eventually([&] { return !record("home"); }, 20s));
  Json targets = call("home", "capture_targets");
  ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
  const Json& display = targets["ok"][0];
  ASSERT_EQ(display["frame"]["width"].get<double>(), 1920);
  ASSERT_EQ(display["frame"]["height"].get<double>(), 1080);
  ASSERT_TRUE(call("home", "scroll_start", {{"target", {{"kind", "display"}, {"id", display["id"]}}}}, 30s)
                  .contains("ok"))
      << app_->output();
  ASSERT_TRUE(call("home", "window_open", {{"kind", "scrollPreview"}}).contains("ok"));
  // On screen and placed (a record's place is null until the window manager has placed it).
  auto placed = [](const std::optional<Json>& r) { return is_visible(r) && (*r)["x"].is_number() && (*r)["y"].is_number(); };
  auto panel = wait_for("scroll-preview", placed);
  ASSERT_TRUE(placed(panel)) << (panel ? panel->dump() : "no preview") << app_->output();
  const int x = int((*panel)["x"].get<double>()), y = int((*panel)["y"].get<double>());
  const int width = int((*panel)["width"].get<double>()), height = int((*panel)["height"].get<double>());

  // The panel once its page has drawn the picture and holds still: until then the desktop shows through.
  Picture p, last;
  std::vector<Box> pictures;
  int still = 0;
  const bool drawn = eventually(
      [&] {
        p = grab(x, y, width, height);
        pictures = blocks(p, backdrop, width / 2, 20);
        const bool painted = pictures.size() == 1 && pictures[0].height() < height - 20;
        still = painted && p.rgb == last.rgb ? still + 1 : 0;
        last = p;
        return still >= 3;
      },
      30s);
  save_shot(p, "scroll-preview");
  ASSERT_TRUE(drawn) << "no picture in the preview (see gtk-shots/scroll-preview.png)";
  const Box picture = pictures[0];
  // Its own shape, as wide as the frame allows, with even margins.
  EXPECT_GE(picture.width(), width - 16);
  EXPECT_NEAR(picture.height(), picture.width() * 1080.0 / 1920.0, 3)
      << picture.width() << " x " << picture.height() << " at " << picture.left << "," << picture.top;
  EXPECT_NEAR(picture.left, width - 1 - picture.right, 2);
  // The frame runs along every edge of the panel (its rounded corners aside).
  int outside = 0;
  for (int i = 12; i < width - 12; ++i) outside += !frame(p.at(i, 1, 0), p.at(i, 1, 1), p.at(i, 1, 2)) +
                                                   !frame(p.at(i, height - 2, 0), p.at(i, height - 2, 1),
                                                          p.at(i, height - 2, 2));
  for (int j = 12; j < height - 12; ++j) outside += !frame(p.at(1, j, 0), p.at(1, j, 1), p.at(1, j, 2)) +
                                                    !frame(p.at(width - 2, j, 0), p.at(width - 2, j, 1),
                                                           p.at(width - 2, j, 2));
  EXPECT_EQ(outside, 0) << "the frame does not span the panel (see gtk-shots/scroll-preview.png)";

  ASSERT_TRUE(call("home", "scroll_stop", {}, 30s).contains("ok")) << app_->output();
  EXPECT_TRUE(is_gone(wait_for("scroll-preview", is_gone))) << "the preview outlived its capture";
}

// A capture of the whole display started from its controls, as the home page starts it: nothing on the display is
// clear of what is captured, and the preview that opens keeps clear of the controls (Done and Cancel) instead.
TEST_F(ScrollPreview, OfAWholeDisplayLeavesTheControlsInView) {
  ASSERT_TRUE(home_window_up()) << app_->output();
  Json targets = call("home", "capture_targets");
  ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
  const Json& display = targets["ok"][0];
  ASSERT_EQ(display["kind"], "display");
  const std::string query = "kind=display&id=" + display["id"].dump();
  ASSERT_TRUE(call("home", "window_open", {{"kind", "scroll"}, {"query", query}}).contains("ok")) << app_->output();
  auto placed = [](const std::optional<Json>& r) {
    return is_visible(r) && (*r)["x"].is_number() && (*r)["y"].is_number();
  };
  // The controls start the capture, and the preview opens once it runs.
  auto preview = wait_for("scroll-preview", placed);
  ASSERT_TRUE(placed(preview)) << app_->output();
  auto controls = wait_for("scroll", placed);
  ASSERT_TRUE(placed(controls));
  auto box = [](const Json& r) {
    const int x = int(r["x"].get<double>()), y = int(r["y"].get<double>());
    return Box{x, y, x + int(r["width"].get<double>()) - 1, y + int(r["height"].get<double>()) - 1};
  };
  const Box a = box(*controls), b = box(*preview);
  const bool overlap = a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
  EXPECT_FALSE(overlap) << "the preview " << preview->dump() << " covers the controls " << controls->dump();
  ASSERT_TRUE(call("home", "scroll_stop", {}, 30s).contains("ok")) << app_->output();
}

}  // namespace
}  // namespace kestrovia::testing
