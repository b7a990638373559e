// Which of the application's windows comes forward when a page shows its window late, on a bare X server
// and under a window manager.
#include <gtest/gtest.h>

#include <algorithm>

#include <X11/Xlib.h>

#include "gtk/gtk_desktop.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

class WindowFront : public GtkDesktopTest, public ::testing::WithParamInterface<std::optional<WindowManagerKind>> {
 protected:
  DesktopSpec desktop_spec() const override { return {.wm = GetParam()}; }

  // Where the window of this title and record lies in the root's stacking, bottom first; -1 when not shown.
  int depth(const std::string& title, const std::string& label) {
    const auto r = record(label);
    if (!r) return -1;
    const ::Window w = find_viewable(title, int((*r)["width"].get<double>()), int((*r)["height"].get<double>()));
    if (!w) return -1;
    const ::Window top = top_of(w);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    int at = -1;
    if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count) && children) {
      at = int(std::find(children, children + count, top) - children);
      if (at == int(count)) at = -1;
      XFree(children);
    }
    return at;
  }
};

std::string name_of(const ::testing::TestParamInfo<std::optional<WindowManagerKind>>& info) {
  return info.param ? to_string(*info.param) : "bare";
}

// The settings, whose page shows their window once the settings have loaded, are opened, and the home
// window takes the focus back at once (as a person clicking it would). The settings come up behind it when
// their page shows them, and home keeps the keyboard.
TEST_P(WindowFront, AWindowShownLateStaysBehindOneFocusedWhileItLoaded) {
  ASSERT_TRUE(home_window_up());
  const Json opened = call("home", "window_open", {{"kind", "settings"}});
  ASSERT_EQ(opened.value("ok", Json("missing")), Json(nullptr)) << opened.dump();
  const Json focused = host(Json{{"label", "home"}, {"shell", "window.set_focus"}});
  ASSERT_EQ(focused.value("ok", Json("missing")), Json(nullptr)) << focused.dump();

  ASSERT_TRUE(is_visible(wait_for("settings", is_visible))) << app_->output();
  ASSERT_TRUE(eventually([&] { return depth("Settings", "settings") >= 0; }, 30s));
  EXPECT_TRUE(eventually([&] { return depth("Kestrovia", "home") > depth("Settings", "settings"); }, 10s))
      << "the settings came up over the home window";
  const auto home = wait_for(
      "home", [](const auto& r) { return r && r->value("focused", false); }, 10s);
  EXPECT_TRUE(home && home->value("focused", false)) << focus_report();
  EXPECT_FALSE(record("settings")->value("focused", true));
}

// Settings chosen from the menu while a background page opens (an assistant's worker, as it starts a job): the
// page never shows and never takes the keyboard, so Settings comes up in front with the keyboard all the same.
TEST_P(WindowFront, AWindowAskedForComesUpOverAWorkerOpenedWhileItLoaded) {
  ASSERT_TRUE(home_window_up());
  ASSERT_TRUE(host(Json{{"host", "menu"}, {"item", "app.settings"}}).contains("ok"));
  ASSERT_TRUE(wait_for("settings", [](const auto& r) { return r.has_value(); }));
  const Json worker = call("home", "window_open", {{"kind", "agent"}});
  ASSERT_EQ(worker.value("ok", Json("missing")), Json(nullptr)) << worker.dump();
  ASSERT_TRUE(record("agent")) << "the worker did not open";

  ASSERT_TRUE(is_visible(wait_for("settings", is_visible))) << app_->output();
  ASSERT_TRUE(eventually([&] { return depth("Settings", "settings") >= 0; }, 30s));
  EXPECT_TRUE(eventually([&] { return depth("Settings", "settings") > depth("Kestrovia", "home"); }, 10s))
      << "the settings came up behind the home window";
  const auto settings = wait_for(
      "settings", [](const auto& r) { return r && r->value("focused", false); }, 10s);
  EXPECT_TRUE(settings && settings->value("focused", false)) << focus_report();
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowFront,
                         ::testing::Values(std::nullopt, std::optional(WindowManagerKind::openbox),
                                           std::optional(WindowManagerKind::fluxbox)),
                         name_of);

}  // namespace
}  // namespace kestrovia::testing
