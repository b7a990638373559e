// Synthesised input in a Wayland session: the portal's RemoteDesktop session, mutter passing the pointer's
// moves and wheel steps to a real client, the restore token and the dialog's answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <sstream>

#include "platform/linux/linux_permissions.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_input.h"
#include "platform/wayland/portal_input.h"
#include "support/eventually.h"
#include "wayland_suite.h"
#include "xwayland_window.h"

#include <X11/Xlib.h>

namespace kestrovia::linux_test {
namespace {

using platform::PortalInput;

// The client's report lines of one kind ("wheel", "pointer"): the two numbers of each.
std::vector<std::pair<double, double>> reports(const std::string& log, const std::string& kind) {
  std::vector<std::pair<double, double>> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    double a = 0, b = 0;
    if (words >> word && word == kind && words >> a >> b) out.emplace_back(a, b);
  }
  return out;
}

class PortalInputTest : public WaylandSuite {
 protected:
  static FakeRemoteDesktop& fake() { return session_->remote_desktop(); }
  static std::string client_log() { return session_->log("client.log"); }
};

TEST_F(PortalInputTest, PointerMoveAndWheelStepsReachTheClientUnderThePointer) {
  auto input = PortalInput::create();
  // The client maps its full-screen window in its own time: the pointer is moved until it hears it.
  const auto moved_to = [](double x, double y) {
    for (const auto& p : reports(client_log(), "pointer")) {
      if (p.first == x && p.second == y) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually([&] {
    return input->move_pointer({700, 400}) && moved_to(700, 400);
  })) << input->failure().value_or("")
      << "\n"
      << client_log() << session_->log("mutter.log");
  ASSERT_TRUE(input->move_pointer({960, 540}));
  EXPECT_TRUE(testing::eventually([&] { return moved_to(960, 540); })) << client_log();
  // Wayland tells no application where the pointer is: it is where this one put it.
  auto at = input->pointer_location();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 960);
  EXPECT_EQ(at->y, 540);
  EXPECT_FALSE(input->move_pointer({-5, 10}));  // on no display
  EXPECT_FALSE(input->move_pointer({1920, 10}));

  // Positive points scroll toward the end of the content (down), negative back up, at their size.
  ASSERT_TRUE(input->post_wheel(30, std::nullopt));
  ASSERT_TRUE(testing::eventually([&] { return !reports(client_log(), "wheel").empty(); })) << client_log();
  ASSERT_TRUE(input->post_wheel(-12, std::nullopt));
  ASSERT_TRUE(testing::eventually([&] { return reports(client_log(), "wheel").size() >= 2; })) << client_log();
  // The toolkit counts smooth scrolling in tens of pixels.
  const auto wheel = reports(client_log(), "wheel");
  EXPECT_EQ(wheel[0].first, 0);
  EXPECT_NEAR(wheel[0].second * 10, 30, 0.1);
  EXPECT_EQ(wheel[1].first, 0);
  EXPECT_NEAR(wheel[1].second * 10, -12, 0.1);

  // A step addressed to a window lands at its place: the pointer goes there first.
  ASSERT_TRUE(input->post_wheel(5, platform::WheelToWindow{0, 7, {300, 200}}));
  EXPECT_TRUE(testing::eventually([&] { return moved_to(300, 200); })) << client_log();
  EXPECT_TRUE(testing::eventually([&] { return reports(client_log(), "wheel").size() >= 3; })) << client_log();
  EXPECT_EQ(fake().open_sessions(), 1);
  input.reset();
  EXPECT_EQ(fake().open_sessions(), 0);  // the session closes with the facility
}

TEST_F(PortalInputTest, RestoreTokenSparesTheSecondApproval) {
  TokenBox box;
  const int dialogs = fake().dialogs(), restored = fake().restored();
  auto first = PortalInput::create();
  first->set_tokens(box.hooks());
  EXPECT_FALSE(first->may_synthesise(false));  // nothing approved yet: a dialog is needed
  ASSERT_TRUE(first->start()) << first->failure().value_or("");
  EXPECT_TRUE(first->may_synthesise(false));
  EXPECT_EQ(fake().dialogs(), dialogs + 1);
  EXPECT_EQ(fake().last_persist_mode(), 2u);
  ASSERT_TRUE(box.token);
  const std::string token = *box.token;
  first.reset();

  // Next run: the kept approval counts before any session starts, and the first event starts one without
  // a dialog; the token is replaced by the new one.
  auto second = PortalInput::create();
  second->set_tokens(box.hooks());
  EXPECT_TRUE(second->may_synthesise(false));
  EXPECT_FALSE(second->running());
  EXPECT_TRUE(second->post_wheel(1, std::nullopt)) << second->failure().value_or("");
  EXPECT_TRUE(second->running());
  EXPECT_EQ(fake().dialogs(), dialogs + 1);
  EXPECT_EQ(fake().restored(), restored + 1);
  ASSERT_TRUE(box.token);
  EXPECT_NE(*box.token, token);

  // The compositor ends the session (the person stopped it): the next step goes through a new one that
  // the kept approval starts without a dialog, and is not lost.
  fake().end_sessions();
  EXPECT_TRUE(second->post_wheel(1, std::nullopt)) << second->failure().value_or("");
  EXPECT_EQ(fake().dialogs(), dialogs + 1);
  EXPECT_EQ(fake().restored(), restored + 2);
  EXPECT_EQ(fake().open_sessions(), 1);
  second.reset();

  // A kept approval the person then refuses in the dialog (revoked meanwhile) stands for nothing any more,
  // in the next run either.
  box.token = "revoked";
  fake().set_refusing(true);
  auto third = PortalInput::create();
  third->set_tokens(box.hooks());
  EXPECT_TRUE(third->may_synthesise(false));
  EXPECT_FALSE(third->post_wheel(1, std::nullopt));
  EXPECT_FALSE(third->may_synthesise(false));
  auto fourth = PortalInput::create();
  fourth->set_tokens(box.hooks());
  EXPECT_FALSE(fourth->may_synthesise(false));
}

TEST_F(PortalInputTest, WaylandDesktopSynthesisesAndGrantsThroughThePortal) {
  // Without XWayland: the portal is all there is.
  const char* display = std::getenv("DISPLAY");
  const std::optional<std::string> saved = display ? std::optional<std::string>(display) : std::nullopt;
  ::unsetenv("DISPLAY");
  auto desktop = platform::wayland_platform();
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  auto input = std::dynamic_pointer_cast<PortalInput>(desktop.input);
  ASSERT_TRUE(input);
  ASSERT_TRUE(desktop.permissions);
  EXPECT_FALSE(desktop.permissions->accessibility_trusted());  // nobody approved anything yet
  ASSERT_TRUE(input->start()) << input->failure().value_or("");
  EXPECT_TRUE(desktop.permissions->accessibility_trusted());
}

TEST_F(PortalInputTest, RefusedOrUnansweredDialogAnswersThePermissionWithoutHanging) {
  fake().set_refusing(true);
  auto input = PortalInput::create();
  platform::PortalPermissions permissions(std::make_shared<platform::LinuxPermissions>(), input);
  auto started = input->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), platform::kInputDeclined);
  EXPECT_NE(started.error().find("declined"), std::string::npos);  // read as a refused permission
  EXPECT_FALSE(permissions.accessibility_trusted());

  // Shared screens without remote interaction (the dialog's first state) grant nothing either.
  fake().set_refusing(false);
  fake().set_no_interaction(true);
  auto screens_only = input->start();
  fake().set_no_interaction(false);
  ASSERT_FALSE(screens_only);
  EXPECT_EQ(screens_only.error(), platform::kInputDeclined);
  EXPECT_FALSE(permissions.accessibility_trusted());

  // Events after a refusal ask nobody again: a glide of many steps never raises a dialog each.
  const int dialogs = fake().dialogs();
  EXPECT_FALSE(input->post_wheel(10, std::nullopt));
  EXPECT_FALSE(input->move_pointer({10, 10}));
  EXPECT_EQ(fake().dialogs(), dialogs);

  // Asking with the prompt answers at once and puts the dialog before the person in the background; once
  // approved there, the permission holds.
  EXPECT_FALSE(permissions.accessibility_trusted_with_prompt());
  input->wait_idle();
  EXPECT_EQ(fake().dialogs(), dialogs + 1);
  EXPECT_TRUE(permissions.accessibility_trusted());
  EXPECT_TRUE(input->post_wheel(10, std::nullopt));

  // A dialog that never answers ends at the bound with the portal's sentence.
  fake().set_silent(true);
  PortalInput::Bounds bounds;
  bounds.dialog = std::chrono::milliseconds(500);
  auto silent = PortalInput::create(nullptr, bounds);
  auto unanswered = silent->start();
  ASSERT_FALSE(unanswered);
  EXPECT_NE(unanswered.error().find("did not answer"), std::string::npos) << unanswered.error();
  EXPECT_FALSE(silent->may_synthesise(false));
}

// In a GNOME session the wheel steps this application posts through the portal reach an XWayland window as
// the seat's own scrolling, and XWayland's taps hear them so: they come back marked as this application's, so
// that Auto-Scroll's stop-on-input guard does not take its own glide for the person's wheel. Scrolling of
// anyone else's (here a second remote control) is the person's once this application's steps are past.
TEST(PortalXWaylandInput, OwnWheelStepsComeBackMarkedAndOthersDoNot) {
  WaylandSession session(true);
  if (!session.ok()) GTEST_SKIP() << "no Wayland session with XWayland here: " << session.why_not();
  testing::XWaylandConnection xwayland_connection;
  ::Display* x = xwayland_connection.x;
  ASSERT_NE(x, nullptr) << "XWayland cannot be opened";
  // An X window over the whole screen, so that the pointer is over XWayland wherever it is put.
  const ::Window window = testing::plain_window(x, 0, 0, WaylandSession::kWidth, WaylandSession::kHeight, 0x336699);
  XSelectInput(x, window, ButtonPressMask);
  XMapRaised(x, window);
  XSync(x, False);

  auto base = platform::X11Input::open();
  ASSERT_TRUE(base) << base.error().message;
  auto input = PortalInput::create(*base);
  auto other = PortalInput::create();
  std::mutex mutex;
  std::vector<platform::InputEvent> heard;
  auto tap = input->listen(false, [&](const platform::InputEvent& e) {
    if (e.type != platform::InputEvent::Type::ScrollWheel) return;
    std::lock_guard lock(mutex);
    heard.push_back(e);
  });
  ASSERT_TRUE(tap) << tap.error().message;
  const auto wheels = [&] {
    std::lock_guard lock(mutex);
    return heard;
  };
  ASSERT_TRUE(testing::eventually([&] {
    return input->move_pointer({960, 540}) && input->post_wheel(60, std::nullopt) && !wheels().empty();
  })) << "XWayland heard no wheel: " << session.log("mutter.log");
  for (const auto& e : wheels()) EXPECT_EQ(e.user_data, platform::kSyntheticInputMarker);

  // Past the echo of this application's steps, another client's wheel is the person's.
  const auto settled = std::chrono::steady_clock::now() + PortalInput::kEcho * 2;
  ASSERT_TRUE(testing::eventually([&] { return std::chrono::steady_clock::now() >= settled; }));
  const std::size_t before = wheels().size();
  ASSERT_TRUE(testing::eventually([&] {
    return other->post_wheel(60, std::nullopt) && wheels().size() > before;
  })) << "XWayland heard no wheel of the other client";
  const auto after = wheels();
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_NE(after[i].user_data, platform::kSyntheticInputMarker);
}

}  // namespace
}  // namespace kestrovia::linux_test
