/*
 * Drives the capture target commands end to end through a test application whose desktop is a
 * small virtual one: listing targets, describing one target, the error texts and watchdog
 * time-outs when the desktop's shareable-content call misbehaves, display names while the main
 * thread is busy, and the frame lookup. Each test gets a fresh fixture, and set_answer changes
 * what the desktop's next content call does. ScopedCaptureWaits shortens the waits only for its
 * own scope, so a hanging call ends quickly. Commands are called by name on the "home" page, and
 * their JSON answers are compared whole.
 */
#include <future>

#include <gtest/gtest.h>

#include "capture/targets.h"
#include "capture/watchdog.h"
#include "capture_support.h"
#include "support/log_lines.h"

namespace kestrovia::capture::test {
namespace {

using Answer = VirtualDesktop::Answer;
using AsyncCall = VirtualDesktop::AsyncCall;

class TargetCommandsTest : public ::testing::Test {
 protected:
  // The fixture and the app hold the same desktop pointer, so a test can change the desktop's
  // answers after the app has been built.
  TargetCommandsTest() : desktop_(small_desktop()), app_(with_desktop(desktop_)) {}

  host::App& app() { return app_.application().app(); }

  // Reduces a target list to (kind, id) pairs, so that order and membership can be compared
  // without the other fields.
  static std::vector<std::pair<std::string, std::uint32_t>> kinds_and_ids(const Json& list) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& t : list) out.emplace_back(t["kind"].get<std::string>(), t["id"].get<std::uint32_t>());
    return out;
  }

  std::shared_ptr<VirtualDesktop> desktop_;
  testing::TestApp app_;
};

// Without the flag the list holds the two displays and then the one window big enough to list; the
// application's own windows are left out.
TEST_F(TargetCommandsTest, ListsDisplaysThenWindowsWithOwnWindowsOnRequest) {
  auto plain = app_.call("home", "capture_targets", Json::object());
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  using Items = std::vector<std::pair<std::string, std::uint32_t>>;
  // Displays come before windows, each group in content order.
  EXPECT_EQ(kinds_and_ids(plain.value), (Items{{"display", 1}, {"display", 2}, {"window", kDocWindow}}));
  EXPECT_EQ(plain.value[0]["title"], "Main");
  EXPECT_EQ(plain.value[0]["scale"], 2.0);
  EXPECT_EQ(plain.value[1]["title"], "Display 2");  // named only with spaces
  EXPECT_EQ(plain.value[2], Json::parse(R"({"kind": "window", "id": 30, "title": "Doc", "appName": "Editor",
      "frame": {"x": 50.0, "y": 40.0, "width": 200.0, "height": 150.0}, "scale": 2.0, "pid": 4242, "onScreen": true})"));

  // Own windows come first in the content; the panel is never offered.
  auto own = app_.call("home", "capture_targets", Json({{"includeOwnWindows", true}}));
  // With the flag, the studio window is listed before the document window and after the displays.
  EXPECT_EQ(kinds_and_ids(own.value),
            (Items{{"display", 1}, {"display", 2}, {"window", studio_number()}, {"window", kDocWindow}}));
  // A null flag answers exactly as a missing one does.
  auto null_flag = app_.call("home", "capture_targets", Json({{"includeOwnWindows", nullptr}}));
  EXPECT_EQ(null_flag.value, plain.value);
}

TEST_F(TargetCommandsTest, TargetInfoAnswersExactlyForListedTargets) {
  struct Case {
    Json args;
    Json answer;
  };
  // The kind may be a plain string or a one-key object such as {"window": null}. An info answer
  // carries only id, title, appName and frame. A target the list would not offer answers null
  // rather than an error, and so does the own window unless includeOwnWindows is set.
  const Case cases[] = {
      {Json({{"kind", "display"}, {"id", 2}}), Json::parse(R"({"id": 2, "title": "Display 2", "appName": null,
                      "frame": {"x": 400.0, "y": 0.0, "width": 300.0, "height": 200.0}})")},
      {Json({{"kind", {{"window", nullptr}}}, {"id", kDocWindow}}),
       Json::parse(R"({"id": 30, "title": "Doc", "appName": "Editor",
                      "frame": {"x": 50.0, "y": 40.0, "width": 200.0, "height": 150.0}})")},
      {Json({{"kind", "camera"}, {"id", 1}}), nullptr},
      {Json({{"kind", "window"}, {"id", kTinyWindow}}), nullptr},  // 20 points: never listed
      {Json({{"kind", "window"}, {"id", studio_number()}}), nullptr},
      {Json({{"kind", "window"}, {"id", studio_number()}, {"includeOwnWindows", true}}),
       Json::parse(R"({"id": )" + std::to_string(studio_number()) + R"(, "title": "Kestrovia", "appName": "Kestrovia",
                      "frame": {"x": 220.0, "y": 100.0, "width": 150.0, "height": 120.0}})")},
  };
  for (const auto& c : cases) {
    auto r = app_.call("home", "capture_target_info", c.args);
    ASSERT_TRUE(r.ok) << c.args.dump() << ": " << r.value.dump();
    EXPECT_EQ(r.value, c.answer) << c.args.dump();
  }
  // An unknown kind fails while the arguments are parsed, and the error text names all three
  // accepted variants.
  auto refused = app_.call("home", "capture_target_info", Json({{"kind", "screen"}, {"id", 1}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_text(),
            "invalid args `kind` for command `capture_target_info`: unknown variant `screen`, expected one of "
            "`display`, `window` or `camera`");
}

// The log is captured for the whole test, so the warning count below covers every case.
TEST_F(TargetCommandsTest, WatchdogAndErrorTexts) {
  testing::LogLines log;
  struct Case {
    Answer answer;
    Json error;
  };
  // Never and Dropped both end as a service error with kNotResponding. Failure texts with
  // "declined" or "not authorized", in any case, become permission errors. Other texts become
  // capture errors, and an answer with neither value nor error gets a fixed capture text.
  const Case cases[] = {
      {Answer::never(), Json({{"kind", "service"}, {"message", std::string(kNotResponding)}})},
      {Answer::dropped(), Json({{"kind", "service"}, {"message", std::string(kNotResponding)}})},
      {Answer::failure("The user DECLINED access"),
       Json({{"kind", "permission"}, {"message", "The user DECLINED access"}})},
      {Answer::failure("Not Authorized"), Json({{"kind", "permission"}, {"message", "Not Authorized"}})},
      {Answer::failure("The operation couldn't be completed."),
       Json({{"kind", "capture"}, {"message", "The operation couldn't be completed."}})},
      {Answer::nothing(), Json({{"kind", "capture"}, {"message", "ScreenCaptureKit gave no reason"}})},
  };
  for (const auto& c : cases) {
    desktop_->set_answer(AsyncCall::ShareableContent, c.answer);
    // Only a call that hangs waits the short time: the others answer whatever the machine's speed.
    bool hangs = c.answer.kind == Answer::Kind::Never || c.answer.kind == Answer::Kind::Dropped;
    // The hanging cases wait 100 ms, which appears in the warning as "0.1s"; the other cases get
    // 10 s, so a slow machine never times them out.
    ScopedCaptureWaits waits({std::chrono::milliseconds(hangs ? 100 : 10'000), std::chrono::milliseconds(2000)});
    // Both commands go through the same content call, so each one reports the same error for the
    // same answer.
    EXPECT_EQ(app_.call("home", "capture_targets", Json::object()).value, c.error) << c.error.dump();
    EXPECT_EQ(app_.call("home", "capture_target_info", Json({{"kind", "display"}, {"id", 1}})).value, c.error);
  }
  // Four is the two hanging cases times the two commands; answers that fail or come back empty log
  // no such warning.
  EXPECT_EQ(
      log.count_line(
          "[kestrovia_lib::capture::macos][WARN] capture: the list of screens and windows did not answer in 0.1s"),
      4u);

  // A late answer after the time-out changes nothing, and the next call answers normally.
  EXPECT_GT(desktop_->release_held(), 0u);
  // The loop's shortened waits have ended by now, so this 20 ms delayed answer is awaited with the
  // default waits.
  desktop_->set_answer(AsyncCall::ShareableContent, Answer::value(std::chrono::milliseconds(20)));
  EXPECT_TRUE(app_.call("home", "capture_targets", Json::object()).ok);
}

TEST_F(TargetCommandsTest, ABusyMainThreadLeavesDisplaysNamedByPosition) {
  // The answer wait stays long. Only the second wait is cut to 50 ms, and this test relies on it
  // while the main thread is blocked.
  ScopedCaptureWaits waits({std::chrono::milliseconds(10'000), std::chrono::milliseconds(50)});
  std::promise<void> release;
  auto held = release.get_future().share();
  // Blocks the main thread until the promise is set; the shared future is copied into the task, so
  // it lives as long as the task does.
  app().main().post([held] { held.wait(); });
  // Called as the command's task calls it: page calls themselves go through the busy main thread.
  auto targets = capture_list_targets(app(), capture_screen_names(app()), false);
  // The main thread is released after the call, so it is busy for the whole call, and before the
  // assertions, so a failing ASSERT cannot leave it blocked.
  release.set_value();
  ASSERT_TRUE(targets) << targets.error().message;
  // With no names read, every display falls back to "Display" plus its id.
  EXPECT_EQ((*targets)[0].title, "Display 1");
  EXPECT_EQ((*targets)[1].title, "Display 2");
  // Once the main thread is free again the names are back.
  EXPECT_EQ(app_.call("home", "capture_targets", Json::object()).value[0]["title"], "Main");
}

// A window target gives its own frame, an unknown display gives nullopt, and a failing content
// call also gives nullopt rather than an error.
TEST_F(TargetCommandsTest, DisplayFrameSwallowsEveryFailure) {
  EXPECT_EQ(capture_display_frame(app(), TargetKind::Window, studio_number()), (Rect{220, 100, 150, 120}));
  EXPECT_EQ(capture_display_frame(app(), TargetKind::Display, 9), std::nullopt);
  // A 50 ms answer wait keeps the failing case short.
  ScopedCaptureWaits waits({std::chrono::milliseconds(50), std::chrono::milliseconds(2000)});
  desktop_->set_answer(AsyncCall::ShareableContent, Answer::failure("gone"));
  EXPECT_EQ(capture_display_frame(app(), TargetKind::Display, 1), std::nullopt);
}

}  // namespace
}  // namespace kestrovia::capture::test
