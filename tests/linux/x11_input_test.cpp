#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/x11_input.h"
#include "support/eventually.h"
#include "xvfb_suite.h"

// Last: Xlib's macros (None, Status...) would clash with the names of the headers above.
#include <X11/Xlib.h>

namespace kestrovia::linux_test {
namespace {

using platform::InputEvent;
using platform::X11Input;

class X11InputTest : public XvfbSuite<800, 600> {};

// The buttons that reached the window within `wait`.
std::vector<unsigned> buttons_seen(::Display* d, std::chrono::milliseconds wait) {
  std::vector<unsigned> out;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == ButtonPress) out.push_back(ev.xbutton.button);
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, 20);
  }
  return out;
}

TEST_F(X11InputTest, AWheelStepReachesTheWindowUnderThePointerAndTheTapKnowsItAsOurs) {
  ::Display* d = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(d, nullptr);
  const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 300, 200, 0, 0, 0);
  XSelectInput(d, w, ButtonPressMask | ExposureMask);
  XMapWindow(d, w);
  XSync(d, False);
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 150, 120);
  XSync(d, False);

  auto input = X11Input::open(server_->display());
  ASSERT_TRUE(input.has_value()) << input.error().message;
  std::atomic<int> ours{0}, users{0};
  auto tap = (*input)->listen(false, [&](const InputEvent& e) {
    if (e.type != InputEvent::Type::ScrollWheel) return;
    (e.user_data == platform::kSyntheticInputMarker ? ours : users)++;
  });
  ASSERT_TRUE(tap.has_value()) << tap.error().message;

  // Less than a click is carried; the rest makes one click toward the end of the content.
  EXPECT_TRUE((*input)->post_wheel(25, std::nullopt));
  EXPECT_TRUE((*input)->post_wheel(15, std::nullopt));
  EXPECT_EQ(buttons_seen(d, std::chrono::milliseconds(300)), std::vector<unsigned>{5u});
  EXPECT_TRUE((*input)->post_wheel(-40, std::nullopt));
  EXPECT_EQ(buttons_seen(d, std::chrono::milliseconds(300)), std::vector<unsigned>{4u});
  kestrovia::testing::eventually([&] { return ours.load() >= 2; });
  EXPECT_EQ(ours.load(), 2);
  EXPECT_EQ(users.load(), 0);

  auto where = (*input)->pointer_location();
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->x, 150);
  ASSERT_TRUE((*input)->modifiers().has_value());
  EXPECT_FALSE((*input)->modifiers()->any());
  EXPECT_TRUE((*input)->move_pointer({400, 300}));
  kestrovia::testing::eventually([&] { return (*input)->pointer_location()->x == 400; });
  EXPECT_EQ((*input)->pointer_location()->x, 400);
  tap->reset();
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace kestrovia::linux_test
