/*
 * Checks that list_onscreen_windows reports the virtual desktop's windows in their front-to-back
 * order, as OnscreenWindow values of x, y, width, height, window id, layer and owning pid.
 */
#include "scroll/window_list.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/virtual/virtual_desktop.h"
#include "support/test_app.h"

namespace kestrovia::scroll {
namespace {

using platform::ShareableApplication;
using platform::ShareableWindow;

TEST(WindowList, OnScreenWindowsFrontToBack) {
  auto desktop = std::make_shared<platform::VirtualDesktop>();
  desktop->set_applications({{31, "Front", std::nullopt}, {32, "Back", std::nullopt}});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  desktop->set_windows({
      ShareableWindow{5, {10, 20, 300, 200}, "front", 0, true, ShareableApplication{31, "Front"}},
      ShareableWindow{6, {0, 0, 50, nan}, "no height", 0, true, ShareableApplication{31, "Front"}},
      ShareableWindow{7, {40, 50, 300, 200}, "menu", 25, true, std::nullopt},
      ShareableWindow{8, {0, 0, 100, 100}, "hidden", 0, false, ShareableApplication{32, "Back"}},
      ShareableWindow{9, {60, 70, 400, 300}, "back", 0, true, ShareableApplication{32, "Back"}},
  });
  testing::TestApp::Options options;
  options.desktop = desktop;
  testing::TestApp app(options);
  const auto list = list_onscreen_windows(app.application().app());
  // The window with a NaN height and the one not on screen are left out, and the menu with no
  // owning application gets pid 0.
  EXPECT_EQ(list, (std::vector<OnscreenWindow>{
                      {10, 20, 300, 200, 5, 0, 31}, {40, 50, 300, 200, 7, 25, 0}, {60, 70, 400, 300, 9, 0, 32}}));
  // No answer from the system: an empty list.
  desktop->set_answer(platform::VirtualDesktop::AsyncCall::ShareableContent,
                      platform::VirtualDesktop::Answer::failure("no"));
  EXPECT_TRUE(list_onscreen_windows(app.application().app()).empty());
}

}  // namespace
}  // namespace kestrovia::scroll
