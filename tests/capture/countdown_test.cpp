/*
 * Tests the capture countdown over a virtual two-display desktop and a virtual sound device. Each
 * test first installs CountdownTimings in the app's states, then runs capture_countdown on another
 * thread so the test thread can press Escape, show the window or set the shared cancel flag while
 * it counts. TickWatch subscribes to the host's events and records every tick, along with the
 * window and global shortcuts as they stood at the first tick. The placement tests call
 * countdown_position, countdown_place and countdown_query directly, with no countdown running.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "capture/countdown.h"
#include "platform/virtual/virtual_devices.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::capture {
namespace {

using namespace std::chrono_literals;
using platform::VirtualDesktop;
using platform::VirtualSound;

// Display 1 at 0,0, 1920 x 1080 points; display 2 right of it, 1280 x 800 points at scale 2; a window of
// another application on display 2.
std::shared_ptr<VirtualDesktop> two_displays() {
  // Display 1 sets only its id and keeps the Display defaults; the placement expectations (centre
  // 960,540 less half the 260-point window, giving 830,410) show it as 1920 x 1080.
  auto desktop = std::make_shared<VirtualDesktop>();
  VirtualDesktop::Display main;
  main.id = 1;
  VirtualDesktop::Display side;
  side.id = 2;
  side.x = 1920, side.width = 1280, side.height = 800, side.scale = 2;
  side.work_x = 1920, side.work_width = 1280, side.work_height = 800;
  desktop->set_displays({main, side});
  platform::ShareableApplication editor{4242, "Editor"};
  desktop->set_applications({{4242, "Editor", std::nullopt}});
  desktop->set_windows({platform::ShareableWindow{77, {2000, 100, 400, 300}, "Doc", 0, true, editor}});
  return desktop;
}

// What the countdown window's page hears, and the state of the host at the first count.
class TickWatch {
 public:
  explicit TickWatch(testing::TestApp& app) : app_(app) {
    // Ignores every event but ticks. The first tick takes the snapshots while holding the lock, so
    // they show the window and Escape as they were during the count, not after it.
    id_ = app.host().add_event_listener([this](const std::string& label, const std::string& name, const Json& payload) {
      if (name != kCountdownTickEvent) return;
      std::lock_guard lock(mutex_);
      if (ticks_.empty()) {
        at_first_ = std::chrono::steady_clock::now();
        window_at_first_ = app_.host().window(kCountdownLabel);
        shortcuts_at_first_ = app_.host().global_shortcuts();
      }
      labels_.push_back(label);
      ticks_.push_back(payload);
      changed_.notify_all();
    });
  }
  // The listener captures this, so it must be removed before the members it writes to are
  // destroyed.
  ~TickWatch() { app_.host().remove_event_listener(id_); }

  // Answers false if n ticks have not arrived within 10 seconds; the predicate also covers
  // spurious wake-ups.
  bool wait_ticks(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return ticks_.size() >= n; });
  }
  // Each getter copies under the lock because the listener may still be appending.
  Json ticks() {
    std::lock_guard lock(mutex_);
    return Json(ticks_);
  }
  std::vector<std::string> labels() {
    std::lock_guard lock(mutex_);
    return labels_;
  }
  std::optional<host::WindowInfo> window_at_first() {
    std::lock_guard lock(mutex_);
    return window_at_first_;
  }
  std::vector<std::string> shortcuts_at_first() {
    std::lock_guard lock(mutex_);
    return shortcuts_at_first_;
  }
  std::chrono::steady_clock::time_point at_first() {
    std::lock_guard lock(mutex_);
    return at_first_;
  }

 private:
  testing::TestApp& app_;
  int id_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> ticks_;
  std::vector<std::string> labels_;
  std::optional<host::WindowInfo> window_at_first_;
  std::vector<std::string> shortcuts_at_first_;
  std::chrono::steady_clock::time_point at_first_;
};

class CountdownTest : public ::testing::Test {
 protected:
  CountdownTest() : app_(options()) {}

  testing::TestApp::Options options() {
    testing::TestApp::Options o;
    o.desktop = two_displays();
    // Runs while app_ is being constructed; it reads sound_, which is declared before app_ and so
    // already exists.
    o.platform_setup = [this](platform::Platform& p) { p.sound = sound_; };
    return o;
  }

  host::App& app() { return app_.application().app(); }

  // Quick counts, no wait for the window (the headless page never shows it), no warm-up or settling.
  void use_timings(CountdownTimings t) {
    // Tests that change the timings afterwards edit the managed object through try_get instead of
    // calling this again.
    ASSERT_TRUE(app().states.manage(std::make_shared<CountdownTimings>(std::move(t))));
  }
  // The 20 ms tick appears as tickMs=20 in the window's URL and as the 882-frame spacing of the
  // sound. With no sound given, the first test still plays one stream.
  static CountdownTimings quick() { return CountdownTimings{20ms, 0ms, 0ms, 0ms, std::nullopt}; }

  // The default target is the whole of display 2. The future's get blocks until capture_countdown
  // answers: true when it counted to the end, false when cancelled.
  std::future<bool> start(TargetRef target = {TargetKind::Display, 2, std::nullopt, false}) {
    return std::async(std::launch::async, [this, target] { return capture_countdown(app(), target, cancel_); });
  }

  std::shared_ptr<VirtualSound> sound_ = std::make_shared<VirtualSound>();
  // Shared with capture_countdown. The Escape test shows that pressing Escape sets it, and the
  // pre-cancel test shows that setting it beforehand stops the count before the first tick.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  testing::TestApp app_;
};

TEST_F(CountdownTest, CountsThreeTwoOneOverTheTargetWithOneTickStream) {
  use_timings(quick());
  TickWatch watch(app_);
  EXPECT_TRUE(start().get());

  EXPECT_EQ(watch.ticks(), Json({3, 2, 1}));
  EXPECT_EQ(watch.labels(), std::vector<std::string>(3, "countdown")) << "the window's page hears every count";
  // While counting: the window centred on display 2 (1920 + 640 - 130, 400 - 130), Escape held.
  auto window = watch.window_at_first();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url, "kestrovia://localhost/windows/countdown.html?n=3&tickMs=20&x=2430&y=270&w=260&h=260");
  EXPECT_EQ(window->position, (host::Position{2430, 270}));
  EXPECT_EQ(std::ranges::count(watch.shortcuts_at_first(), std::string("Escape")), 1);
  // Afterwards: the window destroyed and Escape let go.
  EXPECT_FALSE(app_.window("countdown"));
  EXPECT_FALSE(app_.host().global_shortcut_registered("Escape"));

  auto played = sound_->played();
  ASSERT_EQ(played.size(), 1u) << "one stream carries all three ticks";
  // 20 ms at 44,100 frames per second is 882 frames, so the three ticks start at 0, 882 and 1764
  // within a single stream.
  EXPECT_EQ(played[0].offsets, (std::vector<std::uint64_t>{0, 882, 1764})) << "one tick interval apart at 44.1 kHz";
  EXPECT_LT(played[0].frames, played[0].sample_rate) << "each tick ends before the next";
  EXPECT_GT(played[0].frames, 0u);
  EXPECT_TRUE(played[0].played);
  EXPECT_TRUE(played[0].stopped);
}

TEST_F(CountdownTest, EscapeCancelsWithinATickAndReleasesAreIgnored) {
  auto t = quick();
  // A sixty-second tick would outlast the ten-second wait, so the future can only be ready because
  // Escape cancelled it.
  t.tick = 60s;  // only a cancel can end it in time
  use_timings(t);
  TickWatch watch(app_);
  auto done = start();
  ASSERT_TRUE(watch.wait_ticks(1));

  // The second argument tells press from release: false (release) leaves the flag clear, and only
  // true (press) cancels.
  EXPECT_TRUE(app_.press_shortcut("Escape", false));
  EXPECT_FALSE(cancel_->load()) << "a release does not cancel";
  EXPECT_TRUE(app_.press_shortcut("Escape", true));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());

  EXPECT_TRUE(cancel_->load());
  EXPECT_EQ(watch.ticks(), Json({3}));
  EXPECT_FALSE(app_.window("countdown"));
  // press_shortcut answers false because the countdown has unregistered Escape by now.
  EXPECT_FALSE(app_.press_shortcut("Escape")) << "Escape is no longer held";
  ASSERT_EQ(sound_->played().size(), 1u);
  EXPECT_TRUE(sound_->played()[0].stopped);
}

TEST_F(CountdownTest, ACancelSetBeforehandEndsItWithoutACount) {
  use_timings(quick());
  TickWatch watch(app_);
  cancel_->store(true);
  EXPECT_FALSE(start().get());
  EXPECT_EQ(watch.ticks(), Json::array());
  EXPECT_FALSE(app_.window("countdown"));
}

TEST_F(CountdownTest, WaitsForTheWindowToShowButNotForEver) {
  {
    // Never shown: the counts begin once the wait is over.
    auto t = quick();
    // The headless page never shows the window, so the first tick arrives only after the whole 150
    // ms wait.
    t.visible_wait = 150ms;
    use_timings(t);
    TickWatch watch(app_);
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(start().get());
    EXPECT_GE(watch.at_first() - began, 150ms);
    EXPECT_EQ(watch.ticks(), Json({3, 2, 1}));
  }
  {
    // Shown by its page: the counts begin then, long before a wait of a minute.
    auto timings = app().states.try_get<CountdownTimings>();
    // Raises the wait on the object already managed, so this second run uses the same timings with
    // a one-minute wait.
    timings->visible_wait = 60s;
    TickWatch watch(app_);
    auto done = start();
    while (!app_.window("countdown")) std::this_thread::yield();
    EXPECT_TRUE(app_.shell("countdown", "window.show").ok);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(watch.ticks(), Json({3, 2, 1}));
  }
}

TEST_F(CountdownTest, EscapeTakenElsewhereLeavesOnlyTheStopRequest) {
  use_timings(quick());
  testing::LogLines log;
  // The test takes Escape first, so the countdown cannot register it. It still counts to the end,
  // logs exactly one warning, and unregisters Escape afterwards, which also drops the test's own
  // registration.
  ASSERT_TRUE(app_.host().register_global_shortcut("Escape", [](bool) {}));
  EXPECT_TRUE(start().get());
  EXPECT_EQ(
      log.count_line("[kestrovia_lib::shortcuts][WARN] Esc not held; the tray and the shortcuts still end what it "
                     "would: the shortcut Escape is already registered"),
      1u);
  // Escape is let go at the end whether or not the countdown held it.
  EXPECT_FALSE(app_.host().global_shortcut_registered("Escape"));
}

TEST_F(CountdownTest, ASoundThatCannotBePreparedLeavesTheCountdownSilent) {
  // Builds a WAV of constant samples. For example, 8000 frames at 8000 Hz lasts exactly one
  // second, too long for a tick.
  auto clip_of = [](std::uint32_t rate, std::size_t frames) {
    platform::SoundClip c;
    c.sample_rate = rate;
    c.samples.assign(frames, 0.25f);
    return platform::wav_encode(c);
  };
  struct Case {
    const char* name;
    std::optional<std::string> wav;
    std::optional<std::string> output_failure;
    std::string warning;
  };
  const Case cases[] = {
      {"one second long", clip_of(8000, 8000), {}, "Tink must finish within one countdown second"},
      {"empty", clip_of(8000, 0), {}, "Tink must finish within one countdown second"},
      {"not a sound file", std::string("RIFF....AIFF"), {}, "not a usable WAV file: no RIFF/WAVE header"},
      {"no output", std::nullopt, std::string("the audio device is busy"), "the audio device is busy"},
  };
  use_timings(quick());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app().states.try_get<CountdownTimings>()->sound = c.wav;
    // Reset on every pass, so only the last case has a failing output device; the other three fail
    // while preparing the clip.
    sound_->set_failure(c.output_failure);
    testing::LogLines log;
    TickWatch watch(app_);
    EXPECT_TRUE(start().get());
    EXPECT_EQ(watch.ticks(), Json({3, 2, 1}));
    EXPECT_EQ(log.count_line("[kestrovia_lib::capture][WARN] countdown: could not prepare Tink: " + c.warning), 1u);
    // In every case the count still completes, but nothing is played.
    EXPECT_TRUE(sound_->played().empty());
  }
}

TEST_F(CountdownTest, TheBuiltInTickIsShortEnough) {
  auto clip = tick_clip(tick_sound_wav());
  ASSERT_TRUE(clip) << clip.error().message;
  EXPECT_GT((*clip)->frames(), 0u);
  // For example, at 44,100 frames per second the clip must stay under 4410 frames.
  EXPECT_LT((*clip)->frames(), (*clip)->sample_rate / 10) << "well under a tenth of a second";
  float peak = 0;
  for (float s : (*clip)->samples) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.1f) << "it is audible";
  EXPECT_LT(std::abs((*clip)->samples.back()), 0.01f) << "it fades out instead of clicking off";
}

// ---- placement ------------------------------------------------------------------------------------------

TEST_F(CountdownTest, ThePlaceFollowsTheTargetsCentre) {
  using P = std::optional<host::Position>;
  // Each centre is the display's centre less half of the 260 x 260 window: 960 - 130 = 830 and 540
  // - 130 = 410 on display 1; 1920 + 640 - 130 = 2430 and 400 - 130 = 270 on display 2.
  const P main_centre = host::Position{830, 410};
  const P side_centre = host::Position{2430, 270};
  struct Case {
    const char* name;
    TargetRef target;
    P expected;
  };
  // A region is placed on its own display: a 10 x 10 region at 0,0 of display 2 still lands on
  // display 2. Window 77 spans 2000..2400 by 100..400; its centre 2200,250 lies on display 2. An
  // unknown window or display gets no place, and a camera without an open window falls to display
  // 1.
  const Case cases[] = {
      {"display 1", {TargetKind::Display, 1, std::nullopt, false}, main_centre},
      {"display 2", {TargetKind::Display, 2, std::nullopt, false}, side_centre},
      // A region near display 1's right edge whose centre lies on display 1.
      {"region of display 1", {TargetKind::Display, 1, Rect{1800, 0, 100, 100}, false}, main_centre},
      {"region of display 2", {TargetKind::Display, 2, Rect{0, 0, 10, 10}, false}, side_centre},
      {"window on display 2", {TargetKind::Window, 77, std::nullopt, false}, side_centre},
      {"unknown window", {TargetKind::Window, 78, std::nullopt, false}, std::nullopt},
      {"unknown display", {TargetKind::Display, 9, std::nullopt, false}, std::nullopt},
      {"camera without its window", {TargetKind::Camera, 0, std::nullopt, false}, main_centre},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countdown_position(app(), c.target), c.expected) << c.name;
  }

  // The camera window's frame decides once it is open: moved onto display 2, its centre is there.
  ASSERT_TRUE(app_.open("camera", "camera").ok);
  // Moved to 2100,200, the camera window's centre lies beyond x = 1920, on display 2.
  ASSERT_TRUE(app_.host().set_position("camera", {2100, 200}));
  EXPECT_EQ(countdown_position(app(), {TargetKind::Camera, 0, std::nullopt, false}), side_centre);
}

TEST(CountdownPlace, WithoutDisplaysTheTargetStandsIn) {
  std::vector<page_api::DisplayFrame> none;
  // With no displays, the region's centre 500,300 less 130 gives 370,170. Without a region there
  // is nothing to centre on, so the answer is empty.
  EXPECT_EQ(countdown_place(none, platform::PointF{5, 5}, Rect{0, 0, 1000, 600}), (host::Position{370, 170}));
  EXPECT_EQ(countdown_place(none, platform::PointF{5, 5}, std::nullopt), std::nullopt) << "a camera gets no place";
  std::vector<page_api::DisplayFrame> one{{-1000, 0, 1000, 700}};
  // The point 5000,5 lies on no display, so the first display's centre -500,350 less 130 gives
  // -630,220.
  EXPECT_EQ(countdown_place(one, platform::PointF{5000, 5}, std::nullopt), (host::Position{-630, 220}))
      << "a centre on no display takes the first";
}

TEST(CountdownQuery, NumbersInTheirShortestForm) {
  // Without a position only the count and the tick go in. With one, x, y and the fixed 260 x 260
  // size follow, each number in its shortest form: 1150.5 keeps its fraction, and -130 has no
  // trailing .0.
  EXPECT_EQ(countdown_query(std::nullopt, 1000ms), "n=3&tickMs=1000");
  EXPECT_EQ(countdown_query(host::Position{1150.5, -130}, 1000ms), "n=3&tickMs=1000&x=1150.5&y=-130&w=260&h=260");
}

}  // namespace
}  // namespace kestrovia::capture
