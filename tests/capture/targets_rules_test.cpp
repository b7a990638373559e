/*
 * Unit tests for the pure rules behind capture targets: how pixel sizes are rounded, how error
 * texts are sorted into kinds, how list_targets filters and titles displays and windows, how
 * resolve_target builds a content filter, frame and pixel size, and how the answer channels wait
 * under a watchdog that an open sharing dialog can hold. Content is built by hand from
 * ShareableContent values. Scale and filter information come from lambdas, so results never depend
 * on a real screen. kOwnPid marks which windows belong to the application itself.
 */
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "capture/targets.h"
#include "capture/watchdog.h"
#include "support/log_lines.h"

namespace kestrovia::capture {
namespace {

using platform::CaptureRect;
using platform::ContentFilter;
using platform::FilterInfo;
using platform::ShareableApplication;
using platform::ShareableContent;
using platform::ShareableWindow;

// The application's own process id; windows whose owner has this pid count as the application's
// own.
constexpr std::int32_t kOwnPid = 500;
const ShareableApplication kOwnApp{kOwnPid, "Kestrovia"};
const ShareableApplication kEditor{77, "Editor"};

// Reorders the arguments into ShareableWindow's field order (id, frame, title, layer, on_screen,
// owner); windows default to layer 0 and on screen.
ShareableWindow window(std::uint32_t id, CaptureRect frame, std::optional<std::string> title,
                       std::optional<ShareableApplication> owner, std::int32_t layer = 0, bool on_screen = true) {
  return {id, frame, std::move(title), layer, on_screen, std::move(owner)};
}

// points x scale is rounded half away from zero, an odd result drops by one to even, and anything
// below 2 becomes 2. For example 201.5 rounds to 202 and is kept, 200.5 rounds to 201 and becomes
// 200, 101 x 1.5 = 151.5 becomes 152, and 0 or -10 become 2.
TEST(PixelExtentTest, RoundsHalfAwayThenMakesEvenAndAtLeastTwo) {
  struct Case {
    double points, scale;
    std::uint64_t pixels;
  };
  const Case cases[] = {
      {3, 1, 2}, {5, 1, 4},   {200.5, 1, 200}, {201.5, 1, 202}, {100.25, 2, 200},  {101, 1.5, 152},
      {0, 2, 2}, {0.4, 1, 2}, {-10, 1, 2},     {1440, 2, 2880}, {1964.5, 1, 1964}, {1, 1, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(pixel_extent(c.points, c.scale), c.pixels) << c.points << " x " << c.scale;
}

// Permission phrases match in any case; the message is always the input text unchanged, and an
// empty text counts as a capture error.
TEST(CaptureErrorTextTest, PermissionPhrasesInAnyCaseElseCapture) {
  struct Case {
    const char* text;
    core::ErrorKind kind;
  };
  const Case cases[] = {
      {"The user DECLINED TCCs for application", core::ErrorKind::Permission},
      {"Permission denied by the system", core::ErrorKind::Permission},
      {"app is Not Authorized to capture", core::ErrorKind::Permission},
      {"The display could not be found.", core::ErrorKind::Capture},
      {"", core::ErrorKind::Capture},
  };
  for (const auto& c : cases) {
    auto e = capture_error_from_text(c.text);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.message, c.text);
  }
}

class ListTargetsTest : public ::testing::Test {
 protected:
  // The scale lambda answers 2 for id 2 and 1 for any other id, so display 2 is the only display
  // at scale 2.
  std::vector<CaptureTarget> list(const ShareableContent& content, bool include_own, ScreenNames names = {}) {
    return list_targets(content, names, kOwnPid, include_own, [](std::uint32_t id) { return id == 2 ? 2.0 : 1.0; });
  }
  // Keeps only window ids, in the order the list gives them.
  static std::vector<std::uint32_t> window_ids(const std::vector<CaptureTarget>& targets) {
    std::vector<std::uint32_t> out;
    for (const auto& t : targets) {
      if (t.kind == TargetKind::Window) out.push_back(t.id);
    }
    return out;
  }
};

// Display names are trimmed of spaces, tabs and the trailing non-breaking space; a name that is
// blank after trimming falls back to "Display" plus the id, and names for ids not in the content
// are ignored.
TEST_F(ListTargetsTest, DisplaysAreTitledByNameOrPosition) {
  ShareableContent content;
  content.displays = {{1, {0, 0, 1440, 900}}, {2, {1440, 0, 1920, 1080}}, {3, {0, 900, 800, 600}}};
  auto targets = list(content, false, {{1, "  Built-in Retina\u00a0"}, {2, " \t "}, {9, "Elsewhere"}});
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].title, "Built-in Retina");
  EXPECT_EQ(targets[1].title, "Display 2");
  EXPECT_EQ(targets[2].title, "Display 3");
  EXPECT_EQ(targets[1].scale, 2.0);
  // A display's JSON has null appName and pid, is always onScreen, and writes its frame numbers as
  // doubles.
  EXPECT_EQ(targets[1].to_json().dump(),
            R"({"kind":"display","id":2,"title":"Display 2","appName":null,"frame":{"x":1440.0,"y":0.0,)"
            R"("width":1920.0,"height":1080.0},"scale":2.0,"pid":null,"onScreen":true})");
}

// A window is listed only if it is at least 48 points wide and high and on layer 0. An off-screen
// window needs a non-empty title, an untitled window takes its application's name, and an
// ownerless one keeps an empty title. Own windows appear only on request, and even then the own
// "Kestrovia Panel" and "Kestrovia Overlay" windows are left out.
TEST_F(ListTargetsTest, WindowRules) {
  ShareableContent content;
  content.displays = {{1, {0, 0, 1440, 900}}};
  content.windows = {
      window(10, {0, 0, 48, 48}, "edge", kEditor),                    // listed: 48 is enough
      window(11, {0, 0, 47.9, 300}, "narrow", kEditor),               // too narrow
      window(12, {0, 0, 300, 47}, "flat", kEditor),                   // too low
      window(13, {0, 0, 300, 300}, "menu", kEditor, 3),               // not layer 0
      window(14, {0, 0, 300, 300}, "hidden doc", kEditor, 0, false),  // off screen, titled
      window(15, {0, 0, 300, 300}, std::nullopt, kEditor, 0, false),  // off screen, untitled
      window(16, {0, 0, 300, 300}, "", kEditor, 0, false),            // off screen, empty title
      window(17, {0, 0, 300, 300}, std::nullopt, kEditor),            // titled by its application
      window(18, {0, 0, 300, 300}, "", std::nullopt),                 // no owner at all
      window(19, {0, 0, 300, 300}, "Studio", kOwnApp),                // own
      window(20, {0, 0, 300, 300}, "Kestrovia Panel", kOwnApp),       // own panel
      window(21, {0, 0, 300, 300}, "Kestrovia Overlay", kOwnApp),     // own worker
      window(22, {0, 0, 300, 300}, "Kestrovia Panel", kEditor),       // someone else's, same title
  };
  // The order follows the content order, not size or title.
  EXPECT_EQ(window_ids(list(content, false)), (std::vector<std::uint32_t>{10, 14, 17, 18, 22}));
  auto with_own = list(content, true);
  EXPECT_EQ(window_ids(with_own), (std::vector<std::uint32_t>{10, 14, 17, 18, 19, 22}));

  // Meant only for ids the lines above show are listed.
  auto find = [&](std::uint32_t id) {
    return *std::find_if(with_own.begin(), with_own.end(), [&](const auto& t) { return t.id == id; });
  };
  EXPECT_FALSE(find(14).on_screen);
  EXPECT_EQ(find(17).title, "Editor");
  EXPECT_EQ(find(17).app_name, "Editor");
  EXPECT_EQ(find(17).pid, 77);
  EXPECT_EQ(find(17).scale, 2.0);
  // A window without an owner is written with an empty title and null appName and pid.
  EXPECT_EQ(find(18).to_json().dump(),
            R"({"kind":"window","id":18,"title":"","appName":null,"frame":{"x":0.0,"y":0.0,"width":300.0,)"
            R"("height":300.0},"scale":2.0,"pid":null,"onScreen":true})");
}

class ResolveTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Display 2 starts at x 1440 and is 1000 x 800 points, which the region tests below use.
    content_.displays = {{1, {0, 0, 1440, 900}}, {2, {1440, 0, 1000, 800}}};
    content_.windows = {window(30, {100, 100, 800, 600}, "Doc", kEditor),
                        window(40, {0, 0, 400, 300}, "Studio", kOwnApp),
                        window(41, {0, 0, 400, 300}, "Settings", kOwnApp)};
    content_.applications = {kOwnApp, kEditor};
  }

  // The own-window callback returns the registered window numbers. The filter-info callback
  // answers scale 2 and a 400.25 x 300 content rect for any window filter, and for displays scale
  // 1.5 on display 2 and 2.0 otherwise.
  core::Result<ResolvedTarget> resolve(const TargetRef& target) {
    return resolve_target(
        content_, target, kOwnPid, [this] { return own_numbers_; },
        [](const ContentFilter& f) {
          if (f.kind == ContentFilter::Kind::Window) return FilterInfo{2, {100, 100, 400.25, 300}};
          return FilterInfo{f.display_id == 2 ? 1.5 : 2.0, {}};
        });
  }

  ShareableContent content_;
  // 41 is registered and is an own window in the content; 999 is registered but not in the
  // content.
  std::vector<std::int64_t> own_numbers_{41, 999};
};

// Every refusal is an invalid-argument error with a fixed text.
TEST_F(ResolveTargetTest, Refusals) {
  struct Case {
    TargetRef target;
    const char* message;
  };
  // The three region cases on display 1 leave 5, 7.9 and 5 points on one side after meeting the
  // display's edge, and each is refused.
  const Case cases[] = {
      {{TargetKind::Camera, 1, {}, false}, "the camera is not a screen to capture"},
      {{TargetKind::Window, 12345, Rect{0, 0, 100, 100}, false}, "a region is chosen on a display, not a window"},
      {{TargetKind::Window, 12345, {}, false}, "that window has closed"},
      {{TargetKind::Display, 3, {}, false}, "that display is no longer connected"},
      {{TargetKind::Display, 1, Rect{1435, 0, 300, 300}, false}, "the selected area is too small to capture"},
      {{TargetKind::Display, 1, Rect{0, 0, 7.9, 300}, false}, "the selected area is too small to capture"},
      {{TargetKind::Display, 1, Rect{0, 895, 300, 300}, false}, "the selected area is too small to capture"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.target);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), core::AppError::invalid(c.message));
  }
}

// The window's pixel size comes from the filter's content rect and scale, not from its listed
// frame, while frame is the window's own frame.
TEST_F(ResolveTargetTest, WindowIsCapturedAloneAtItsContentSize) {
  auto r = resolve({TargetKind::Window, 30, {}, true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->filter.kind, ContentFilter::Kind::Window);
  EXPECT_EQ(r->filter.window_id, 30u);
  EXPECT_EQ(r->surface, "window");
  EXPECT_EQ(r->pixel_width, 800u);  // 400.25 x 2 = 800.5, rounded to 801, made even
  EXPECT_EQ(r->pixel_height, 600u);
  EXPECT_EQ(r->frame, (Rect{100, 100, 800, 600}));
  // A window capture has no source rect, either in the resolved target or in its stream config.
  EXPECT_EQ(r->source_rect, std::nullopt);
  EXPECT_EQ(capture_stream_config(*r).source_rect, std::nullopt);
}

// A display capture leaves out the whole own process by pid; 1440 x 900 points at scale 2 gives
// 2880 x 1800 pixels.
TEST_F(ResolveTargetTest, DisplayLeavesTheApplicationOutAndLetsRegisteredWindowsBackIn) {
  auto without = resolve({TargetKind::Display, 1, {}, false});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->filter.kind, ContentFilter::Kind::DisplayExcludingApplications);
  EXPECT_EQ(without->filter.excluded_pids, (std::vector<std::int32_t>{kOwnPid}));
  EXPECT_TRUE(without->filter.excepted_windows.empty());
  EXPECT_EQ(without->surface, "monitor");
  EXPECT_EQ(without->frame, (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(without->pixel_width, 2880u);
  EXPECT_EQ(without->pixel_height, 1800u);

  // Only windows that are both registered and present among the application's windows are let back
  // in.
  auto with = resolve({TargetKind::Display, 1, {}, true});
  ASSERT_TRUE(with);
  // 41 is registered and the application's; 999 is registered but not in the content; 40 is not registered.
  EXPECT_EQ(with->filter.excepted_windows, (std::vector<std::uint32_t>{41}));

  content_.applications = {kEditor};  // the application has no windows: nothing to leave out
  auto alone = resolve({TargetKind::Display, 1, {}, true});
  ASSERT_TRUE(alone);
  // With no own application in the content, the filter switches to excluding windows and leaves
  // the list empty.
  EXPECT_EQ(alone->filter.kind, ContentFilter::Kind::DisplayExcludingWindows);
  EXPECT_TRUE(alone->filter.excluded_windows.empty());
}

// Tracing display 2 (1000 x 800): x -50 moves to 0 and keeps its width of 300, and the height from
// y 100 is cut to 700 at the display's bottom. The frame adds the display's origin 1440, and the
// pixels are the clamped size times 1.5.
TEST_F(ResolveTargetTest, RegionsAreClampedToTheDisplay) {
  auto r = resolve({TargetKind::Display, 2, Rect{-50, 100, 300, 2000}, false});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source_rect, (Rect{0, 100, 300, 700}));
  EXPECT_EQ(r->region, r->source_rect);
  EXPECT_EQ(r->frame, (Rect{1440, 100, 300, 700}));
  EXPECT_EQ(r->pixel_width, 450u);    // 300 x 1.5
  EXPECT_EQ(r->pixel_height, 1050u);  // 700 x 1.5, even already
  // The stream config takes the resolved pixel width, does not scale to fit, and keeps the source
  // rect in the display's own points.
  auto config = capture_stream_config(*r);
  EXPECT_EQ(config.width, r->pixel_width);
  EXPECT_FALSE(config.scales_to_fit);
  EXPECT_EQ(config.source_rect, (platform::CaptureRect{0, 100, 300, 700}));
}

// Covers each way a completion can end: a value from another thread, an error text sorted by kind,
// neither value nor error, a completion dropped uncalled, one held past the wait, and the
// error-only channel.
TEST(AnswerChannelTest, EveryWayAnAnswerCanGo) {
  // Both waits are 50 ms, the figure the warnings below print as "0.05s".
  ScopedCaptureWaits waits({std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
  testing::LogLines log;
  {
    AnswerChannel<int> ch;
    auto done = ch.completion();
    // done is copied into the detached thread, so the completion outlives this block whatever the
    // thread's timing.
    std::thread([done] { done(7, std::nullopt); }).detach();
    EXPECT_EQ(capture_wait_value(ch, "seven"), 7);
  }
  {
    AnswerChannel<int> ch;
    ch.completion()(std::nullopt, "Permission was declined");
    EXPECT_EQ(capture_wait_value(ch, "x"), core::fail(core::AppError::permission("Permission was declined")));
  }
  {
    AnswerChannel<int> ch;
    ch.completion()(std::nullopt, std::nullopt);
    EXPECT_EQ(capture_wait_value(ch, "x"), core::fail(core::AppError::capture("ScreenCaptureKit gave no reason")));
  }
  {
    AnswerChannel<int> ch;
    { auto dropped = ch.completion(); }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(capture_wait_value(ch, "the dropped call"),
              core::fail(core::AppError::service(std::string(kNotResponding))));
    // A dropped completion wakes the waiter at once, well inside the 50 ms wait, yet it is still
    // reported as not responding.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  }
  {
    AnswerChannel<int> ch;
    auto held = ch.completion();  // never called while the caller waits
    EXPECT_EQ(capture_wait_value(ch, "the held call"),
              core::fail(core::AppError::service(std::string(kNotResponding))));
    held(5, std::nullopt);  // late: dropped
  }
  {
    ErrorChannel ch;
    ch.completion()(std::nullopt, std::nullopt);
    // An error channel whose completion carries no error counts as success.
    EXPECT_TRUE(capture_wait_answer(ch, "x"));
    ErrorChannel failing;
    failing.completion()(std::nullopt, "stream stopped");
    EXPECT_EQ(capture_wait_answer(failing, "x"), core::fail(core::AppError::capture("stream stopped")));
  }
  // Each warning names the label given to capture_wait_value, and the dropped call logs one too
  // even though it did not wait out the time.
  EXPECT_EQ(log.count_line("[kestrovia_lib::capture::macos][WARN] capture: the held call did not answer in 0.05s"), 1u);
  EXPECT_EQ(log.count_line("[kestrovia_lib::capture::macos][WARN] capture: the dropped call did not answer in 0.05s"),
            1u);
  // kNotResponding is pinned at 100 characters, so any change to its text shows up here.
  EXPECT_EQ(std::string(kNotResponding).size(), 100u);
}

// While a CaptureDialogOpen exists the time-out does not run; once it is gone the full wait starts
// again.
TEST(AnswerChannelTest, TheDesktopsSharingDialogHoldsTheWaitWhileItIsOpen) {
  using namespace std::chrono_literals;
  ScopedCaptureWaits waits({50ms, 50ms});
  {
    // The person takes far longer than the wait to answer: the answer is still taken.
    AnswerChannel<int> ch;
    auto done = ch.completion();
    // Built in place so that reset can end its life from the other thread, which marks the dialog
    // closed.
    std::optional<platform::CaptureDialogOpen> dialog(std::in_place);
    // The answer comes before the dialog closes, so it arrives while the wait is still held, 250
    // ms past the plain wait.
    std::thread person([&dialog, done] {
      std::this_thread::sleep_for(300ms);
      done(7, std::nullopt);
      dialog.reset();
    });
    EXPECT_EQ(capture_wait_value(ch, "the approved call"), 7);
    person.join();
  }
  {
    // A dialog that closes without an answer leaves the whole wait after it, then the wait gives up.
    AnswerChannel<int> ch;
    auto held = ch.completion();
    std::optional<platform::CaptureDialogOpen> dialog(std::in_place);
    const auto start = std::chrono::steady_clock::now();
    std::thread person([&dialog] {
      std::this_thread::sleep_for(300ms);
      dialog.reset();
    });
    EXPECT_EQ(capture_wait_value(ch, "the dismissed call"),
              core::fail(core::AppError::service(std::string(kNotResponding))));
    // The 300 ms the dialog was open plus the full 50 ms wait after it gives at least 350 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
    person.join();
  }
  // Once both dialogs are gone, none is reported open.
  EXPECT_FALSE(platform::capture_dialog_open());
}

}  // namespace
}  // namespace kestrovia::capture
