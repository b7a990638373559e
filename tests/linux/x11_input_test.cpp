#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/x11_input.h"
#include "support/eventually.h"
#include "xvfb_suite.h"

// Last: Xlib's macros (None, Status...) would clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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

// What a tap heard: each event's type, place and whether it was the application's own.
struct Heard {
  InputEvent::Type type;
  double x, y;
  bool ours;
  bool operator==(const Heard&) const = default;
};

// XTest is every program's way to input (remote desktops, on-screen keyboards, automation): another
// client's events are the user's, only what this application posted is its own, and the tap hears all of
// it also while a client holds the pointer grabbed.
TEST_F(X11InputTest, AnotherProgramsInputIsTheUsersAlsoWhileAClientGrabsThePointer) {
  ::Display* d = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(d, nullptr);
  const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 800, 600, 0, 0, 0);
  XSelectInput(d, w, ExposureMask);
  XMapWindow(d, w);
  XSync(d, False);
  auto input = X11Input::open(server_->display());
  ASSERT_TRUE(input.has_value()) << input.error().message;
  std::mutex mutex;
  std::vector<Heard> heard;
  auto tap = (*input)->listen(false, [&](const InputEvent& e) {
    std::lock_guard lock(mutex);
    heard.push_back({e.type, e.location.x, e.location.y, e.user_data == platform::kSyntheticInputMarker});
  });
  ASSERT_TRUE(tap.has_value()) << tap.error().message;
  // Waits until the tap heard this as its next event.
  auto next = [&](Heard want) {
    kestrovia::testing::eventually([&] {
      std::lock_guard lock(mutex);
      return !heard.empty();
    });
    std::lock_guard lock(mutex);
    if (heard.empty()) {
      ADD_FAILURE() << "nothing heard where type " << static_cast<int>(want.type) << " at " << want.x << "," << want.y
                    << " was due";
      return std::optional<Heard>{};
    }
    auto got = heard.front();
    heard.erase(heard.begin());
    EXPECT_EQ(got, want) << "heard type " << static_cast<int>(got.type) << " at " << got.x << "," << got.y
                         << (got.ours ? " as ours" : " as the user's");
    return std::optional(got);
  };
  using T = InputEvent::Type;

  // A menu or a drag of another program holds the pointer.
  ASSERT_EQ(
      XGrabPointer(d, w, False, ButtonPressMask | PointerMotionMask, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime),
      GrabSuccess);
  XTestFakeMotionEvent(d, DefaultScreen(d), 200, 100, CurrentTime);
  XSync(d, False);
  next({T::MouseMoved, 200, 100, false});
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  next({T::LeftDown, 200, 100, false});
  XTestFakeMotionEvent(d, DefaultScreen(d), 210, 110, CurrentTime);
  XSync(d, False);
  next({T::LeftDragged, 210, 110, false});
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XUngrabPointer(d, CurrentTime);
  XSync(d, False);

  // The application's own wheel click and move, then another program's wheel click.
  EXPECT_TRUE((*input)->post_wheel(40, std::nullopt));
  next({T::ScrollWheel, 210, 110, true});
  EXPECT_TRUE((*input)->move_pointer({300, 200}));
  next({T::MouseMoved, 300, 200, true});
  XTestFakeButtonEvent(d, 5, True, CurrentTime);
  XTestFakeButtonEvent(d, 5, False, CurrentTime);
  XSync(d, False);
  next({T::ScrollWheel, 300, 200, false});

  tap->reset();
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace kestrovia::linux_test
