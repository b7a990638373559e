/*
 * Tests wheel gliding, input taps and auto-scroll control against a VirtualInput that records
 * every posted wheel event. The glide tests run glide_loop or autoscroll_glide on FakeClock, whose
 * time moves only when the loop sleeps. After each sleep its callback can check state, move the
 * pointer or stop the loop, and the expectations read one step as 1/60 s, so step 60 is one
 * second. The other tests check pure helpers, covering speeds, frame-interval smoothing, delivery
 * choice and preference parsing. CaptureAutoScroll is tested through ReactFixture, whose clock
 * moves only by advance().
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_input.h"
#include "scroll/auto_scroll.h"
#include "scroll/capture_autoscroll.h"
#include "scroll/wheel_input.h"

namespace kestrovia::scroll {
namespace {

using platform::InputEvent;
using platform::PointF;
using platform::VirtualInput;
using std::chrono::milliseconds;

// A clock that moves only when the loop sleeps; `on_step` runs after each step's sleep, with the step's
// number, and can change the scene or stop the loop.
struct FakeClock {
  // Fake time, starting at the clock's epoch and changed only by the sleep function below.
  Pacer::Clock::time_point t{};
  // Number of sleeps so far; on_step sees it counted from 1.
  int steps = 0;
  std::function<void(int)> on_step;
  // The Pacer captures this, so the FakeClock must outlive any loop that uses it.
  Pacer pacer() {
    return Pacer{[this] { return t; },
                 [this](Pacer::Clock::duration d) {
                   // Time moves by exactly the requested sleep before on_step runs, so a callback
                   // at step n sees the time after n sleeps.
                   t += d;
                   ++steps;
                   if (on_step) on_step(steps);
                 }};
  }
};

// Sum of the points of every wheel event recorded by the input; tests compare it with the glide's
// own count so that posted and counted scrolling must agree.
std::int64_t posted_sum(const VirtualInput& input) {
  std::int64_t sum = 0;
  for (const auto& p : input.posted()) sum += p.points;
  return sum;
}

// With exclusive right and bottom edges this spans x 100 to 499 and y 100 to 399, with its centre
// at 300, 250; the edge tests rely on both facts.
const capture::Rect kArea{100, 100, 400, 300};

InputEvent event(InputEvent::Type type, std::int64_t user_data = 0) {
  InputEvent e;
  e.type = type;
  e.user_data = user_data;
  return e;
}

// A wheel event; continuous distinguishes smooth scrolling from notched steps, as the meter test
// shows.
InputEvent wheel(double points, bool continuous, std::int64_t user_data = 0) {
  InputEvent e = event(InputEvent::Type::ScrollWheel, user_data);
  e.scroll_points = points;
  e.continuous = continuous;
  return e;
}

platform::Modifiers held(bool shift, bool control) {
  platform::Modifiers m;
  m.shift = shift;
  m.control = control;
  return m;
}

// At 30 points a second, one 1/60 s step is worth half a point, so the glide must carry fractions:
// nothing is posted by step 3, and only whole points are posted after that.
TEST(Glide, SlowSpeedCarriesFractionsAndAddsUpOverASecond) {
  VirtualInput input;
  input.move({300, 250});
  Glide glide;
  glide.area = kArea;
  glide.speed = 30;
  glide.delivery = PointerDelivery{};
  FakeClock clock;
  std::int64_t at_one_second = 0;
  clock.on_step = [&](int step) {
    if (step == 3) {
      EXPECT_TRUE(input.posted().empty()) << "no whole point yet";
    }
    // Sampling at step 60 and stopping at step 120 measures the second second, after the ease-in
    // is over.
    if (step == 60) at_one_second = glide.moved.load();
    if (step == 120) glide.stop = true;
  };
  glide_loop(glide, input, clock.pacer());
  // Between the first and the second second, after the ease: 30 points give or take one.
  EXPECT_NEAR(static_cast<double>(glide.moved.load() - at_one_second), 30.0, 1.0);
  // Every counted point was posted, and none more.
  EXPECT_EQ(posted_sum(input), glide.moved.load());
  EXPECT_TRUE(glide.settled.load());
  // Pointer delivery gives events no target, so they land wherever the pointer is.
  for (const auto& p : input.posted()) EXPECT_FALSE(p.to.has_value());
}

TEST(Glide, PointerOnTheEdgeIsAwayAndReturnEasesInAgain) {
  VirtualInput input;
  input.move({kArea.x + kArea.width, 250});  // the right edge is outside
  Glide glide;
  glide.area = kArea;
  glide.speed = 600;
  FakeClock clock;
  std::int64_t before_return = -1, early = -1;
  clock.on_step = [&](int step) {
    // While away the glide scrolls nothing.
    if (step == 5) {
      EXPECT_TRUE(glide.away.load());
      EXPECT_EQ(glide.moved.load(), 0);
      input.move({300, kArea.y + kArea.height});  // the bottom edge too
    }
    if (step == 10) {
      EXPECT_TRUE(glide.away.load());
      input.move({300, 250});
      before_return = glide.moved.load();
    }
    // 0.1 s after coming back the ease has barely begun: far below full speed (60 points in 0.1 s).
    if (step == 16) early = glide.moved.load();
    // By step 70 the glide has settled at full speed; moving out must clear settled within two
    // steps.
    if (step == 70) {
      EXPECT_TRUE(glide.settled.load());
      input.move({10, 10});
    }
    if (step == 72) {
      EXPECT_FALSE(glide.settled.load());
      glide.stop = true;
    }
  };
  glide_loop(glide, input, clock.pacer());
  // Nothing at all was scrolled during the away stretch from step 1 to step 10.
  EXPECT_EQ(before_return, 0);
  EXPECT_GT(early, 0);
  EXPECT_LT(early, 20);
  // The last move to 10, 10 leaves the glide away when it stops.
  EXPECT_TRUE(glide.away.load());
}

TEST(Glide, DirectDeliveryIgnoresThePointerAndAddressesTheWindow) {
  VirtualInput input;
  input.move({5, 5});
  Glide glide;
  glide.area = kArea;
  glide.speed = 600;
  // The expectations read the first value back as pid 42 and the second as window 9.
  glide.delivery = DirectDelivery{42, 9};
  FakeClock clock;
  clock.on_step = [&](int step) {
    if (step == 40) glide.stop = true;
  };
  glide_loop(glide, input, clock.pacer());
  const auto posted = input.posted();
  ASSERT_FALSE(posted.empty());
  const auto& first = posted.front();
  ASSERT_TRUE(first.to.has_value());
  EXPECT_EQ(first.to->pid, 42);
  EXPECT_EQ(first.to->window, 9u);
  // Direct events are aimed at the area's centre, 300, 250, not at the pointer at 5, 5.
  EXPECT_EQ(first.to->at.x, 300);
  EXPECT_EQ(first.to->at.y, 250);
  // Under direct delivery the pointer's place never counts as away.
  EXPECT_FALSE(glide.away.load());
  EXPECT_EQ(delivery_text(glide.delivery), "Direct { pid: 42, win: 9 }");
}

TEST(Taps, MeterAndGuardIgnoreTheApplicationsOwnEvents) {
  ScrollMeter meter;
  // Events tagged with the synthetic marker are the application's own and leave the meter
  // untouched.
  meter_take_event(meter, wheel(-50, true, platform::kSyntheticInputMarker));
  EXPECT_FALSE(meter.seen);
  // A continuous event of -12 leaves 12 points on the meter.
  meter_take_event(meter, wheel(-12, true));
  EXPECT_EQ(meter.points, 12);
  // A notched event sets notched but adds no points.
  meter_take_event(meter, wheel(-3, false));
  EXPECT_EQ(meter.points, 12);
  EXPECT_TRUE(meter.notched);
  EXPECT_TRUE(meter.seen);

  using T = InputEvent::Type;
  // Any untagged click or wheel event trips the guard, and the same event carrying the marker does
  // not.
  for (T t : {T::LeftDown, T::RightDown, T::OtherDown, T::ScrollWheel}) {
    EXPECT_TRUE(guard_trips(event(t)));
    EXPECT_FALSE(guard_trips(event(t, platform::kSyntheticInputMarker)));
  }
  // Keys and pointer moves never trip it.
  EXPECT_FALSE(guard_trips(event(T::KeyDown)));
  EXPECT_FALSE(guard_trips(event(T::MouseMoved)));
}

TEST(Taps, GuardThroughTheVirtualInput) {
  VirtualInput input;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The TapThread is truthy when the tap started; once tripped, it sets the shared flag.
  TapThread guard = guard_start(input, flag);
  ASSERT_TRUE(guard);
  input.post_wheel(30, std::nullopt);  // our own, tagged
  input.move({10, 10});
  input.key();
  input.drain();
  EXPECT_FALSE(flag->load());
  input.click({10, 10});
  input.drain();
  EXPECT_TRUE(flag->load());
  // The tap is stopped before the next start is made to fail.
  guard.reset();

  // When the input refuses every tap, guard_start yields an empty TapThread.
  input.set_tap_refusal(VirtualInput::TapRefusal::All);
  EXPECT_FALSE(guard_start(input, flag));
  TapThread none;
  none.reset();  // stopping a tap that never started returns at once
}

TEST(CaptureAutoScroll, SpeedsAndHeldGlides) {
  // The values pin the corners: 600 scaled by 0.7 to 420, 300 returned unchanged, 4000 capped at
  // 1800, and, with the third argument set, 600 × 5 = 3000 with no cap.
  EXPECT_EQ(capture_autoscroll_speed(600, 0.7, std::nullopt), 420);
  EXPECT_EQ(capture_autoscroll_speed(300, 0.7, std::nullopt), 300);
  EXPECT_EQ(capture_autoscroll_speed(4000, 0.7, std::nullopt), 1800);
  EXPECT_EQ(capture_autoscroll_speed(600, 5, std::string("set when it ran")), 3000);
  EXPECT_EQ(held_glide_speed(3000, 600, 0), 1000);
  EXPECT_EQ(held_glide_speed(700, 1000, 1.0), 500);
  EXPECT_EQ(held_glide_speed(420, 600, 0), 420);
}

TEST(CaptureAutoScroll, FrameIntervalFollowsNewGapsByFourTenths) {
  EXPECT_DOUBLE_EQ(smooth_frame_interval(0, 0.25), 0.25);  // the first gap as it is
  // Each new gap moves the interval four tenths of the way: 0.5 + 0.4 × (0.25 - 0.5) = 0.4.
  EXPECT_DOUBLE_EQ(smooth_frame_interval(0.5, 0.25), 0.4);
  // A negative gap counts as 0: 0.1 + 0.4 × (0 - 0.1) = 0.06.
  EXPECT_DOUBLE_EQ(smooth_frame_interval(0.1, -0.3), 0.06);  // a clock that went back: no gap
  // Frames that slow down from 50 ms to 300 ms apart: after three frames the glide is held by nearly
  // four fifths of the new gap.
  double interval = 0.05;
  for (int i = 0; i < 3; ++i) interval = smooth_frame_interval(interval, 0.3);
  // 0.05, then 0.15, 0.21 and 0.246, each step closing 40% of the distance to 0.3.
  EXPECT_NEAR(interval, 0.246, 1e-9);
}

TEST(CaptureAutoScroll, DeliverySkipsOwnAndUpperWindows) {
  const capture::Rect area{0, 0, 100, 100};  // centre 50, 50
  std::vector<OnscreenWindow> windows{
      {0, 0, 200, 200, 1, 0, 777},  // own
      {0, 0, 200, 200, 2, 25, 31},  // a panel
      {50, 50, 10, 10, 3, 0, 32},   // the centre on its left/top edge: inside
      {0, 0, 200, 200, 4, 0, 33},
  };
  // Fields are x, y, width, height, window, layer and pid. The window of own pid 777 and the
  // layer-25 panel are skipped, and the first remaining window holding the centre wins: window 3
  // of pid 32.
  EXPECT_EQ(choose_delivery(area, windows, 777), WheelDelivery(DirectDelivery{32, 3}));
  windows[2].x = 51;
  // At x 51 the centre 50, 50 lies outside window 3, so window 4 of pid 33 is next.
  EXPECT_EQ(choose_delivery(area, windows, 777), WheelDelivery(DirectDelivery{33, 4}));
  // With no area or no windows, delivery falls back to the pointer.
  EXPECT_EQ(choose_delivery(std::nullopt, windows, 777), WheelDelivery(PointerDelivery{}));
  EXPECT_EQ(choose_delivery(area, {}, 777), WheelDelivery(PointerDelivery{}));
}

// A CaptureAutoScroll over a shared VirtualInput and a fixed window list, with auto-scroll on and
// the pointer at the area's centre.
struct ReactFixture {
  // The time the test moves, which the glide's own thread reads.
  std::atomic<Pacer::Clock::rep> ticks{0};
  std::shared_ptr<VirtualInput> input = std::make_shared<VirtualInput>();
  ScrollShared shared{100};
  std::unique_ptr<CaptureAutoScroll> as;
  ReactFixture(std::vector<OnscreenWindow> windows, double area_height = 600) {
    CaptureAutoScroll::Environment env;
    env.input = input;
    // Each query returns the same copy of the list given to the fixture.
    env.windows = [windows] { return windows; };
    env.own_pid = 1;
    // The glide thread sleeps for real; the fixture's clock only moves when the test says so.
    env.pacer =
        Pacer{[this] { return Pacer::Clock::time_point(Pacer::Clock::duration(ticks.load())); },
              [](Pacer::Clock::duration) { std::this_thread::sleep_for(milliseconds(2)); }};
    as = std::make_unique<CaptureAutoScroll>(std::move(env));
    shared.area = capture::Rect{0, 0, 400, area_height};
    shared.auto_on = 1;
    input->move({200, area_height / 2});
  }
  // Ticks are in Pacer::Clock units, so the milliseconds are converted before adding.
  void advance(milliseconds d) { ticks += Pacer::Clock::duration(d).count(); }
};

TEST(CaptureAutoScroll, LossesScrollBackThenStop) {
  ReactFixture f({}, 2000);
  ASSERT_TRUE(f.as->pass(f.shared));
  // 1400 is 2000 × 0.7, matching capture_autoscroll_speed's scaling for an area 2000 high.
  EXPECT_EQ(f.as->speed(), 1400);
  double hint = 100;
  bool unusable = true;
  // react writes back through hint and unusable, which start at 100 and true so that the reset can
  // be seen.
  EXPECT_EQ(f.as->react(f.shared, FrameOutcome::Kind::Lost, true, hint, unusable, 1.0), "lost");
  EXPECT_EQ(hint, 0);
  EXPECT_FALSE(unusable);
  ASSERT_FALSE(f.input->posted().empty());
  EXPECT_LT(f.input->posted().back().points, 0) << "scrolled back toward the last good frame";
  // Paused for 0.3 s after a loss.
  EXPECT_FALSE(f.as->pass(f.shared));
  f.advance(milliseconds(301));
  EXPECT_TRUE(f.as->pass(f.shared));
  EXPECT_EQ(f.as->react(f.shared, FrameOutcome::Kind::Lost, true, hint, unusable, 1.0), "lost");
  // The second loss slows the glide to 0.7 × 0.7 = 0.49 of its starting speed.
  EXPECT_NEAR(f.as->speed(), 1400 * 0.49, 1e-9);
  f.advance(milliseconds(301));
  EXPECT_TRUE(f.as->pass(f.shared));
  EXPECT_EQ(f.as->react(f.shared, FrameOutcome::Kind::Lost, true, hint, unusable, 1.0), "lost");
  // The third loss switches auto-scroll off in the shared state, and pass refuses from then on.
  EXPECT_EQ(f.shared.auto_on.load(), 0);
  EXPECT_FALSE(f.as->pass(f.shared));
}

TEST(CaptureAutoScroll, UnchangedForHalfASecondIsTheEnd) {
  ReactFixture f({});
  ASSERT_TRUE(f.as->pass(f.shared));
  double hint = 0;
  bool unusable = false;
  EXPECT_EQ(f.as->react(f.shared, FrameOutcome::Kind::Unchanged, true, hint, unusable, 1.0), "unchanged");
  // The end comes 500 ms after the first unchanged frame: 400 ms is not enough.
  f.advance(milliseconds(400));
  EXPECT_EQ(f.as->react(f.shared, FrameOutcome::Kind::Unchanged, true, hint, unusable, 1.0), "unchanged");
  f.advance(milliseconds(100));
  EXPECT_EQ(f.as->react(f.shared, FrameOutcome::Kind::Unchanged, true, hint, unusable, 1.0), "end");
  EXPECT_EQ(f.shared.auto_on.load(), 0);
}

TEST(CaptureAutoScroll, DirectThatMovesNothingFallsBackToThePointer) {
  // One window of pid 55 covering the whole 400 × 600 area makes the first delivery direct.
  ReactFixture f({{0, 0, 400, 600, 9, 0, 55}});
  ASSERT_TRUE(f.as->pass(f.shared));
  ASSERT_TRUE(f.as->delivery().has_value());
  EXPECT_EQ(*f.as->delivery(), WheelDelivery(DirectDelivery{55, 9}));
  double hint = 5;
  bool unusable = true;
  f.advance(milliseconds(300));
  EXPECT_EQ(f.as->react(f.shared, FrameOutcome::Kind::Unchanged, true, hint, unusable, 1.0), "unchanged");
  f.advance(milliseconds(200));
  EXPECT_EQ(*f.as->delivery(), WheelDelivery(DirectDelivery{55, 9})) << "the glide started less than 0.4 s ago";
  // At 500 ms the direct glide falls back to the pointer and clears the hint, and auto-scroll
  // stays on, where the plain unchanged case ends at that time.
  EXPECT_EQ(f.as->react(f.shared, FrameOutcome::Kind::Unchanged, true, hint, unusable, 1.0), "unchanged");
  EXPECT_EQ(*f.as->delivery(), WheelDelivery(PointerDelivery{}));
  EXPECT_EQ(hint, 0);
  EXPECT_EQ(f.shared.auto_on.load(), 1);
}

// A user click trips the guard, so the next pass refuses and turns auto-scroll off.
TEST(CaptureAutoScroll, AClickOfTheUserSwitchesItOff) {
  ReactFixture f({});
  ASSERT_TRUE(f.as->pass(f.shared));
  f.input->click({200, 300});
  f.input->drain();
  EXPECT_FALSE(f.as->pass(f.shared));
  EXPECT_EQ(f.shared.auto_on.load(), 0);
}

TEST(RecordingAutoScroll, EasesInToFullSpeedAndOutOverAQuarterSecond) {
  VirtualInput input;
  std::atomic<bool> stop{false};
  FakeClock clock;
  std::int64_t at_half = 0, at_one = 0;
  clock.on_step = [&](int step) {
    if (step == 30) at_half = posted_sum(input);
    if (step == 60) {
      at_one = posted_sum(input);
      stop = true;
    }
  };
  // Toggle mode at 240 points a second; the return value is the total scrolled.
  const auto total = autoscroll_glide(&input, stop, 240, AutoScrollMode::Toggle, clock.pacer());
  // At full speed from 0.35 s: 240 points a second, about 4 a step.
  EXPECT_NEAR(static_cast<double>(at_one - at_half), 120.0, 2.0);
  // The ease-out adds about half of a quarter second at full speed, and ends within 16 steps.
  EXPECT_NEAR(static_cast<double>(total - at_one), 30.0, 5.0);
  // The ease-out ends within 17 steps after stop is raised at step 60.
  EXPECT_LE(clock.steps, 60 + 17);
  // Every point reported was posted.
  EXPECT_EQ(total, posted_sum(input));
}

TEST(RecordingAutoScroll, HoldEndsWhenEveryModifierIsUpForAQuarterSecond) {
  VirtualInput input;
  // Control is held from the start.
  input.set_modifiers(held(false, true));
  std::atomic<bool> stop{false};
  FakeClock clock;
  int stopped_at = 0;
  clock.on_step = [&](int step) {
    if (step == 20) input.set_modifiers(platform::Modifiers{});
    if (step == 25) input.set_modifiers(held(true, false));  // pressed again in time
    if (step == 40) input.set_modifiers(platform::Modifiers{});
    // The glide itself raises stop when the hold ends; the step at which that is first seen is
    // recorded.
    if (stop.load() && stopped_at == 0) stopped_at = step;
    // A safety stop so the test cannot hang; reaching it would fail the upper bound.
    if (step > 400) stop = true;
  };
  autoscroll_glide(&input, stop, 120, AutoScrollMode::Hold, clock.pacer());
  // Released for good at step 40, the glide stops 15 to 17 steps later, about a quarter second,
  // while the five-step release from step 20 to 25 was too short.
  EXPECT_GE(stopped_at, 40 + 15);
  EXPECT_LE(stopped_at, 40 + 17);
}

TEST(RecordingAutoScroll, SpeedPreference) {
  EXPECT_EQ(scroll_speed_from_prefs(R"({"kestrovia_capture_prefs":{"autoScrollSpeed":"fast"}})"), 240);
  // The preferences value may also be a JSON string holding the object.
  EXPECT_EQ(scroll_speed_from_prefs(R"({"kestrovia_capture_prefs":"{\"autoScrollSpeed\":\"slow\"}"})"), 60);
  // An unknown name, a missing key and unparseable text all give 120.
  EXPECT_EQ(scroll_speed_from_prefs(R"({"kestrovia_capture_prefs":{"autoScrollSpeed":"warp"}})"), 120);
  EXPECT_EQ(scroll_speed_from_prefs(R"({})"), 120);
  EXPECT_EQ(scroll_speed_from_prefs("not json"), 120);
}

}  // namespace
}  // namespace kestrovia::scroll
