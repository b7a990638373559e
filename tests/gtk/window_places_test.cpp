// Where the window host's records say the application's windows are, on desktops whose window manager
// places a window by moving the frame it put the window in.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "gtk/gtk_desktop.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

class WindowPlaces : public GtkDesktopTest, public ::testing::WithParamInterface<DesktopCase> {
 protected:
  DesktopSpec desktop_spec() const override { return {.wm = GetParam().wm, .compositor = GetParam().compositor}; }

  std::pair<int, int> origin(::Window top) {
    XWindowAttributes a{};
    XGetWindowAttributes(x_, top, &a);
    return {a.x, a.y};
  }
  static bool at(const std::optional<Json>& r, std::pair<int, int> where) {
    return r && r->value("x", Json()).is_number() && r->value("y", Json()).is_number() &&
           int((*r)["x"].get<double>()) == where.first && int((*r)["y"].get<double>()) == where.second;
  }
};

// A manager that moves a window's frame tells the window only by a synthetic configure event, which not
// every manager sends: openbox puts a new window's frame at the screen's corner and then moves it where the
// window asked to be, with no word to the window when that is where it was meant to be. The scrolling
// capture's preview (a panel without a bar, whose frame lies where the window does) has its frame moved
// here as such a manager does (these managers' frames bypass redirection, so the move goes through as
// asked), and its record follows.
TEST_P(WindowPlaces, TheRecordFollowsAFrameTheManagerMovesSilently) {
  ASSERT_TRUE(home_window_up());
  const Json targets = call("home", "capture_targets");
  ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
  const auto display = targets["ok"][0]["id"].get<std::uint32_t>();
  const Json opened =
      call("home", "window_open",
           {{"kind", "scroll"},
            {"query", "kind=display&id=" + std::to_string(display) + "&x=400&y=300&width=600&height=400"}});
  ASSERT_EQ(opened.value("ok", Json("missing")), Json(nullptr)) << opened.dump();
  const auto preview = wait_for("scroll-preview", is_visible);
  ASSERT_TRUE(is_visible(preview)) << app_->output();
  const int width = int((*preview)["width"].get<double>()), height = int((*preview)["height"].get<double>());
  ::Window window = 0;
  ASSERT_TRUE(eventually([&] { return (window = find_viewable("Kestrovia Panel", width, height)) != 0; }, 30s));
  const ::Window frame = top_of(window);
  ASSERT_NE(frame, window) << "the manager did not frame the window";
  ASSERT_TRUE(at(wait_for("scroll-preview", [&](const auto& r) { return at(r, origin(frame)); }), origin(frame)))
      << "the record: " << record("scroll-preview")->dump();

  const auto [x, y] = origin(frame);
  XMoveWindow(x_, frame, x - 40, y - 30);
  XSync(x_, False);
  ASSERT_EQ(origin(frame), std::pair(x - 40, y - 30));
  const auto moved = wait_for("scroll-preview", [&](const auto& r) { return at(r, {x - 40, y - 30}); });
  EXPECT_TRUE(at(moved, {x - 40, y - 30}))
      << "the frame is at " << x - 40 << "," << y - 30 << "; the record: " << (moved ? moved->dump() : "none");
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowPlaces,
                         ::testing::Values(DesktopCase{WindowManagerKind::fluxbox, CompositorKind::none},
                                           DesktopCase{WindowManagerKind::icewm, CompositorKind::picom}),
                         desktop_case_name);

}  // namespace
}  // namespace kestrovia::testing
