/*
 * Tests the shell's window behaviour through a TestApp with short timings, one fresh app per test
 * or case. The tests cover which closes bring the home window back, the hand-off that skips that
 * return exactly once, commands that a page calls on its own window, the delayed bubble refresh
 * after a window is destroyed, and the teleprompter's frame saver. app_of reaches the host::App,
 * whose states hold the WindowEventState and the WindowHooks that the tests read or replace.
 */
#include "shell/app_windows.h"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "page_api/flags.h"
#include "page_api/windows.h"
#include "shell/shell_support.h"
#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LogLines;
using testing::TestApp;

// Short settle and teleprompter-quiet timings, so delayed work finishes soon after the event that
// queues it.
TestApp::Options quick() {
  TestApp::Options o;
  o.timings.settle = 5ms;
  o.timings.teleprompter_quiet = 20ms;
  return o;
}

host::App& app_of(TestApp& app) {
  return app.application().app();
}

// The first kind name that the label starts with becomes the kind: "teleprompter" opens that kind
// under its own label. A label matching no kind is used as both kind and label.
bool open(TestApp& app, const std::string& label) {
  for (std::string_view name : kWindowKindNames) {
    if (label.starts_with(name)) return app.open(std::string(name), label).ok;
  }
  return app.open(label, label).ok;
}

// The window as the user's close button closes it.
void close_button(TestApp& app, const std::string& label) {
  // Goes through the host's close, unlike destroy, which the tests use to remove a window without
  // this path.
  ASSERT_TRUE(app.host().close(label)) << label;
}

// ---- the return to the home window --------------------------------------------------------------

TEST(ReturnToHome, ClosingTheRecorderOrCameraBringsBackTheHomeOthersDoNot) {
  // Only the recorder and the camera bring the home window back when closed; every other kind
  // listed here leaves it closed.
  struct Case {
    std::string closed;
    bool home_comes_back;
  };
  for (const Case& c : std::vector<Case>{{"recorder", true},
                                         {"camera", true},
                                         {"studio", false},
                                         {"settings", false},
                                         {"permissions", false},
                                         {"panel", false},
                                         {"teleprompter", false}}) {
    SCOPED_TRACE(c.closed);
    // A new app for each case, so a home window left by one case cannot hide the result of the
    // next.
    TestApp app(quick());
    ASSERT_TRUE(open(app, c.closed));
    close_button(app, c.closed);
    EXPECT_EQ(app.window("home").has_value(), c.home_comes_back);
  }
}

TEST(ReturnToHome, AnOpenHomeWindowIsShownAndFocused) {
  TestApp app(quick());
  ASSERT_TRUE(open(app, "home"));
  ASSERT_TRUE(open(app, "recorder"));
  // Home is hidden and minimized before the recorder closes; the return must show it, focus it and
  // restore it from the dock.
  ASSERT_TRUE(app.host().hide("home"));
  ASSERT_TRUE(app.host().minimize("home"));
  close_button(app, "recorder");
  auto home = app.window("home");
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->visible);
  EXPECT_TRUE(home->focused);
  EXPECT_FALSE(home->minimized);
}

TEST(ReturnToHome, AHandOffCoversExactlyOneClose) {
  TestApp app(quick());
  for (std::string label : {"recorder", "camera"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(open(app, label));
    // The hand-off answers null and queues the window's destroy, and that close does not bring the
    // home back.
    auto answer = app.call(label, "window_hand_off");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, Json(nullptr));
    // on_main runs an empty task on the main thread and waits for it, so any work queued before
    // it, including the destroy, has finished.
    app.on_main([] {});  // the queued destroy has run
    EXPECT_FALSE(app.window(label));
    EXPECT_FALSE(app.window("home"));

    // The next one that is simply closed brings the home back.
    ASSERT_TRUE(open(app, label));
    close_button(app, label);
    EXPECT_TRUE(app.window("home"));
    // Home is destroyed so the camera round starts with no home window, as the recorder round did.
    ASSERT_TRUE(app.host().destroy("home"));
  }
  // Each hand-off label is used up by its close, so none remain after both rounds.
  EXPECT_TRUE(app_of(app).states.try_get<WindowEventState>()->handed_off.empty());
}

TEST(ReturnToHome, NotWhileTheMenuClosesOrTheApplicationQuits) {
  // Pointers to members pick each flag in turn; while either flag is set, closing the recorder
  // brings nothing back.
  for (auto flag : {&ShellFlags::MENU_CLOSING, &ShellFlags::QUITTING}) {
    TestApp app(quick());
    auto& flags = shell_flags(app_of(app));
    (flags.*flag).store(true);
    ASSERT_TRUE(open(app, "recorder"));
    close_button(app, "recorder");
    EXPECT_FALSE(app.window("home"));
    (flags.*flag).store(false);
  }
}

TEST(ReturnToHome, AFailedHandOffLeavesNoLabelBehind) {
  TestApp app(quick());
  ASSERT_TRUE(open(app, "recorder"));
  LogLines log;
  // The event loop no longer takes work: the destroy cannot be queued.
  app.host().main_thread().stop();
  auto done = window_hand_off(app_of(app), "recorder");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, core::ErrorKind::Shell);
  EXPECT_TRUE(app_of(app).states.try_get<WindowEventState>()->handed_off.empty());
  EXPECT_EQ(log.count_line("[kestrovia_lib::app_windows][WARN] could not hand off recorder: " + done.error().message),
            1u);
}

// ---- the window commands ------------------------------------------------------------------------

TEST(WindowCommands, CloseSelfAnswersFirstAndTheWindowGoesWithoutACloseRequest) {
  TestApp app(quick());
  ASSERT_TRUE(open(app, "settings"));
  std::vector<host::WindowEvent::Kind> seen;
  // The wrapper records each event kind before passing it on, so the test can see that only
  // Destroyed arrives and no close request.
  app.host().set_window_event_handler([&](const host::WindowEvent& e) {
    seen.push_back(e.kind);
    on_window_event(app_of(app), e);
  });
  auto answer = app.call("settings", "window_close_self");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, Json(nullptr));
  app.on_main([] {});
  EXPECT_FALSE(app.window("settings"));
  EXPECT_EQ(seen, std::vector<host::WindowEvent::Kind>{host::WindowEvent::Kind::Destroyed});
}

TEST(WindowCommands, NeedTheWindowOfTheCallingPage) {
  TestApp app(quick());
  for (const char* command : {"window_close_self", "window_hand_off", "window_make_key"}) {
    // "nowhere" has no window, so each command fails with the same error string.
    auto answer = app.call("nowhere", command);
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value, Json("current webview is not the webview of a window")) << command;
  }
}

TEST(WindowCommands, MakeKeyBringsTheCallingWindowToTheFront) {
  TestApp app(quick());
  ASSERT_TRUE(open(app, "home"));
  ASSERT_TRUE(open(app, "settings"));
  // Settings holds the focus first, so the call has to move both key status and focus to home.
  ASSERT_TRUE(app.host().set_focus("settings"));
  auto answer = app.call("home", "window_make_key");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(app.window("home")->native.key);
  EXPECT_TRUE(app.window("home")->focused);
  EXPECT_FALSE(app.window("settings")->focused);
}

TEST(WindowCommands, IsOpenLooksForTheBareLabelOfTheKind) {
  TestApp app(quick());
  // picker-1 is open, but the check looks for the bare label "picker", so the answer is false.
  // scrollPreview's bare label is "scroll-preview", so the answer is true. Kind names are
  // case-sensitive: "Picker" is an unknown variant.
  ASSERT_TRUE(app.open("picker", "picker-1").ok);
  EXPECT_EQ(app.call("picker-1", "window_is_open", {{"kind", "picker"}}).value, Json(false));
  ASSERT_TRUE(app.open("scrollPreview", "scroll-preview").ok);
  EXPECT_EQ(app.call("picker-1", "window_is_open", {{"kind", "scrollPreview"}}).value, Json(true));
  auto bad = app.call("picker-1", "window_is_open", {{"kind", "Picker"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(
      bad.error_text().starts_with("invalid args `kind` for command `window_is_open`: unknown variant `Picker`"))
      << bad.error_text();
}

// ---- tidying after a window has gone ------------------------------------------------------------

TEST(DestroyedWindows, EveryWindowButTheBubbleRefreshesTheBubbleAfterTheDelay) {
  TestApp app(quick());
  std::atomic<int> refreshes{0};
  ASSERT_TRUE(open(app, "bubble"));
  ASSERT_TRUE(open(app, "panel"));
  // The hook is swapped on the main thread, where the hooks are used, and counts calls in an
  // atomic that the test thread reads.
  app.on_main([&] { app_of(app).states.try_get<WindowHooks>()->bubble_refresh = [&] { ++refreshes; }; });

  // The bubble and the panel go together; only the panel's end calls for a refresh, and at least
  // one arrives.
  ASSERT_TRUE(app.host().destroy("bubble"));
  ASSERT_TRUE(app.host().destroy("panel"));
  EXPECT_TRUE(eventually([&] { return refreshes.load() >= 1; }));
  // A window gone later refreshes after its own delay, after any refresh the bubble's end had asked for.
  ASSERT_TRUE(open(app, "settings"));
  ASSERT_TRUE(app.host().destroy("settings"));
  EXPECT_TRUE(eventually([&] { return refreshes.load() >= 2; }));
  // Exactly two in all: one for the panel, one for settings, and none for the bubble.
  EXPECT_EQ(refreshes.load(), 2);
}

// ---- the teleprompter's frame -------------------------------------------------------------------

struct SavedFrame {
  std::string display;
  Frame frame;
};

TEST(Teleprompter, MovesGoToOneSaverWhichKeepsTheRestedFrameUnderItsDisplay) {
  // One display named "Main" with a scale of 2, so frames read in physical pixels must come back
  // in points.
  auto desktop = std::make_shared<platform::VirtualDesktop>();
  platform::VirtualDesktop::Display main;
  main.name = "Main";
  main.width = 1920, main.height = 1080, main.work_width = 1920, main.work_height = 1080;
  main.scale = 2;
  desktop->set_displays({main});
  auto options = quick();
  options.desktop = desktop;
  TestApp app(options);

  std::mutex mutex;
  std::vector<SavedFrame> saved;
  auto& state = *app_of(app).states.try_get<WindowEventState>();
  // The store is replaced by one that records display and frame; the mutex is there because the
  // test thread reads saved while the saver writes to it.
  state.teleprompter.set_store([&](const std::string& display, const Frame& f) -> core::VoidResult {
    std::lock_guard lock(mutex);
    saved.push_back({display, f});
    return {};
  });

  ASSERT_TRUE(open(app, "teleprompter"));
  ASSERT_TRUE(open(app, "home"));
  // Three user changes while the teleprompter is open start only one saver. The frame it should
  // keep takes x 300 and y 60 from the last move, and width 500 and height 150 from the resize.
  ASSERT_TRUE(app.host().user_move("teleprompter", {100, 40}));
  ASSERT_TRUE(app.host().user_resize("teleprompter", {500, 150}));
  ASSERT_TRUE(app.host().user_move("teleprompter", {300, 60}));
  EXPECT_EQ(state.teleprompter.started(), 1);
  // On a busy machine a frame on the way may rest long enough to be saved first: the last one is kept.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !saved.empty() && saved.back().frame == Frame{300, 60, 500, 150};
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(saved.back().display, "Main");
    // Read in physical pixels and divided by the scale: the window's frame in points.
    EXPECT_EQ(saved.back().frame, (Frame{300, 60, 500, 150}));
  }

  // Closing it ends the saver and tells every window.
  close_button(app, "teleprompter");
  bool told_home = false;
  for (const auto& e : app.events("home")) told_home |= e.name == "teleprompter://open" && e.payload == Json(false);
  EXPECT_TRUE(told_home);

  // Reopened and moved: a new saver.
  ASSERT_TRUE(open(app, "teleprompter"));
  ASSERT_TRUE(app.host().user_move("teleprompter", {10, 20}));
  // A second saver starts for the reopened window; the wait ends once the saved frame takes the
  // new position 10, 20.
  EXPECT_EQ(state.teleprompter.started(), 2);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return saved.back().frame.x == 10 && saved.back().frame.y == 20;
  }));
}

TEST(Teleprompter, OtherWindowsMovingSaveNothing) {
  TestApp app(quick());
  ASSERT_TRUE(open(app, "settings"));
  ASSERT_TRUE(app.host().user_move("settings", {10, 10}));
  ASSERT_TRUE(app.host().user_resize("settings", {900, 700}));
  // Moving and resizing a window of another kind never starts the saver.
  EXPECT_EQ(app_of(app).states.try_get<WindowEventState>()->teleprompter.started(), 0);
}

TEST(TeleprompterSaver, AFailedSaveIsLogged) {
  LogLines log;
  TestApp app(quick());
  auto& saver = app_of(app).states.try_get<WindowEventState>()->teleprompter;
  // A store that always fails with "disk full"; a frame sent straight to the saver must produce
  // exactly one warning line carrying that message.
  saver.set_store(
      [](const std::string&, const Frame&) -> core::VoidResult { return core::fail(core::AppError::io("disk full")); });
  saver.send(app_of(app), Frame{10, 10, 400, 120});
  EXPECT_TRUE(eventually([&] {
    return log.count_line("[kestrovia_lib::teleprompter][WARN] teleprompter: could not save its frame: disk full") == 1;
  }));
}

}  // namespace
}  // namespace kestrovia::shell
