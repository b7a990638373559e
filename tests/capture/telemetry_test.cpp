/*
 * Tests the telemetry kept beside a recording. It covers the JSON text of a TelemetryFile and its
 * write through a ".partial" file, the mapping from instants to recording milliseconds around
 * pauses, and the EventRecorder's rules for turning pointer and key input into frame-relative
 * events. It also covers how complete_events merges pointer hints with eased moves, and the
 * telemetry thread that telemetry_start runs over a virtual input. The thread tests set a shared
 * clock through TelemetryTimings, inject input, stop the thread and read back the written file.
 * telemetry_frame, telemetry_add_pointer_hint_at and the ink flag act on a store that exists only
 * between start and stop.
 */
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "capture/telemetry.h"
#include "platform/virtual/virtual_input.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::capture {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using namespace std::chrono_literals;
using platform::InputEvent;
using platform::PointF;
using Type = InputEvent::Type;

// T0 sits 1000 s after the zero instant, so instants a little before it, such as T0 - 5ms, can
// still be written.
const Instant T0 = Instant{} + 1000s;

// Builds an event, by default an observed move without ink.
PointerEvent ev(std::uint64_t t, float x, float y, PointerKind kind = PointerKind::Move,
                PointerOrigin origin = PointerOrigin::Observed, bool ink = false) {
  return PointerEvent{t, x, y, kind, origin, ink};
}

// ---- the file ---------------------------------------------------------------------------------------------

TEST(TelemetryFile, AnEmptyRecordingOfAFrameAtScaleTwo) {
  // Even with no events the file holds one viewport at t 0, with the scale as devicePixelRatio and
  // the frame size as inner width and height.
  TelemetryFile f;
  f.scale = 2;
  f.width = 1440;
  f.height = 900;
  EXPECT_EQ(telemetry_text(f),
            R"({"keyboardCaptured":false,"events":[],"viewports":[{"t":0,"devicePixelRatio":2,"innerWidth":1440,)"
            R"("innerHeight":900,"visualScale":1,"scrollX":0,"scrollY":0}],"marks":[]})");
}

// Event coordinates are rounded to one decimal (0.24 gives 0.2, 7.96 gives 8.0), and a key has no
// coordinates. ink and hint are written only when set, and a First move is written like an
// observed one. Mark points are rounded to one decimal as floats and printed at full double
// precision. NaN and infinity become null, mark keys come out sorted, and quotes in strings are
// escaped.
TEST(TelemetryFile, EveryKindOfEventAndMark) {
  TelemetryFile f;
  f.keyboard_captured = true;
  f.events = {ev(5, 12, -3.5f, PointerKind::Move, PointerOrigin::First),
              ev(20, 0.24f, 7.96f, PointerKind::Click, PointerOrigin::Observed, true),
              ev(33, 1, 2, PointerKind::Scroll),
              ev(40, 0, 0, PointerKind::Key),
              ev(50, 100.04f, 99.96f, PointerKind::Move, PointerOrigin::Hint),
              ev(50, 100, 100, PointerKind::Click, PointerOrigin::Hint)};
  f.scale = 1.5;
  // Width and height are written as given, so a half point stays and a whole number prints without
  // a decimal.
  f.width = 1440.5;
  f.height = 900;
  Stroke pen{"pen", {{12.34f, 5.0f}, {-0.05f, 1e9f}}, 100, 250, "#ff0000", 2.5};
  Stroke odd{"he said \"hi\"", {{std::nanf(""), INFINITY}}, 7, 8, "", INFINITY};
  f.marks = {pen, odd};
  EXPECT_EQ(telemetry_text(f),
            R"({"keyboardCaptured":true,"events":[)"
            R"({"kind":"move","t":5,"x":12.0,"y":-3.5},)"
            R"({"kind":"click","t":20,"x":0.2,"y":8.0,"ink":true},)"
            R"({"kind":"scroll","t":33,"x":1.0,"y":2.0},)"
            R"({"kind":"key","t":40},)"
            R"({"kind":"move","t":50,"x":100.0,"y":100.0,"hint":true},)"
            R"({"kind":"click","t":50,"x":100.0,"y":100.0,"hint":true}],)"
            R"("viewports":[{"t":0,"devicePixelRatio":1.5,"innerWidth":1440.5,"innerHeight":900,"visualScale":1,)"
            R"("scrollX":0,"scrollY":0}],"marks":[)"
            R"({"color":"#ff0000","endMs":250,"points":[[12.300000190734863,5],[-0.10000000149011612,1000000000]],)"
            R"("startMs":100,"thickness":2.5,"tool":"pen"},)"
            R"({"color":"","endMs":8,"points":[[null,null]],"startMs":7,"thickness":null,"tool":"he said \"hi\""}]})");
}

// The text is written under the ".partial" name and then renamed, so only a complete file ever has
// the final name.
TEST(TelemetryFile, IsWrittenUnderItsPartialNameAndMovedIntoPlace) {
  testing::TempDir dir;
  TelemetryFile f;
  f.width = 10, f.height = 10;
  auto path = dir.path() / "rec.telemetry.json";
  ASSERT_TRUE(write_telemetry_file(path, f));
  EXPECT_EQ(read_text(path), telemetry_text(f));
  EXPECT_FALSE(fs::exists(dir.path() / "rec.telemetry.json.partial"));
  // Its mode is what the process's mask leaves of 0666.
  auto mask = ::umask(0);
  ::umask(mask);
  // umask can only be read by setting it, so it was set to 0 and put back above.
  EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), 0666u & ~mask);
}

TEST(TelemetryFile, AFailedRenameLeavesThePartialFile) {
  testing::TempDir dir;
  auto path = dir.path() / "rec.telemetry.json";
  // A folder that is not empty cannot be replaced by a file.
  fs::create_directories(path / "inside");
  TelemetryFile f;
  f.width = 10, f.height = 10;
  // The failed rename is reported as an I/O error, and the partial file keeps the full text.
  auto written = write_telemetry_file(path, f);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, core::ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(path)) << "no telemetry file took its place";
  EXPECT_EQ(read_text(dir.path() / "rec.telemetry.json.partial"), telemetry_text(f));
}

// ---- recording observations -------------------------------------------------------------------------------

TEST(RecordingTime, NoneBeforeTheStartAndWhilePaused) {
  // A default reading has no start, so no instant maps to a recording time.
  RecordingClock::Reading r;
  EXPECT_EQ(recording_time(r, T0), std::nullopt);
  r.start = T0;
  // Times are floored to whole milliseconds: 1500 us gives 1.
  EXPECT_EQ(recording_time(r, T0 + 1500us), 1u) << "whole milliseconds";
  EXPECT_EQ(recording_time(r, T0 - 5ms), 0u) << "an instant before the start counts as zero";
  r.paused_total = 200ms;
  // The paused total is subtracted and the result floors at zero: 150 - 200 gives 0 and 250 - 200
  // gives 50.
  EXPECT_EQ(recording_time(r, T0 + 150ms), 0u);
  EXPECT_EQ(recording_time(r, T0 + 250ms), 50u);
  r.paused_at = T0 + 300ms;
  // Once paused_at is set, every instant has no time until a new segment starts.
  EXPECT_EQ(recording_time(r, T0 + 400ms), std::nullopt);
}

// Events are stored relative to the frame's origin at 100,100. Moves need 16 ms since the last
// kept move, and a poll counts only when the pointer has moved. Clicks and scrolls outside the
// frame, the right edge included, are dropped yet still become the last position. Moves outside
// are kept, ink survives only on clicks, and keys carry 0,0.
TEST(EventRecorder, FollowsThePointerByItsRules) {
  using T = std::optional<std::uint64_t>;
  EventRecorder r({100, 100, 800, 600});
  r.poll(T{}, PointF{150, 150});
  r.record(PointerKind::Click, T{}, {150, 150}, false);
  r.record_key(T{});
  EXPECT_TRUE(r.events().empty()) << "nothing without a recording time (not started, or paused)";

  // The first poll with a time is kept as the First move, whatever the spacing.
  r.poll(5, PointF{150, 150});
  r.poll(8, PointF{150, 150});                         // not moved: nothing
  r.record(PointerKind::Move, 10, {200, 200}, false);  // too soon after the first move
  r.poll(12, PointF{200, 200});                        // still too soon
  r.poll(21, PointF{200, 200});                        // 16 ms on: kept
  r.record(PointerKind::Click, 30, {50, 50}, true);    // outside: dropped, yet the last position
  r.poll(40, PointF{50, 50});                          // so the poll adds nothing
  r.record(PointerKind::Click, 41, {899.5, 699.5}, true);
  r.record(PointerKind::Scroll, 42, {100, 100}, true);
  r.record(PointerKind::Scroll, 43, {900, 100}, false);  // the right edge is outside
  r.record_key(44);
  r.record(PointerKind::Move, 45, {-20, 2000}, false);  // moves outside are kept
  r.record(PointerKind::Move, 60, {300, 300}, false);   // 15 ms on: dropped
  r.record(PointerKind::Click, 60, {300, 300}, false);  // clicks have no spacing

  std::vector<PointerEvent> expected = {
      ev(5, 50, 50, PointerKind::Move, PointerOrigin::First),
      ev(21, 100, 100),
      ev(41, 799.5f, 599.5f, PointerKind::Click, PointerOrigin::Observed, true),
      ev(42, 0, 0, PointerKind::Scroll),
      ev(44, 0, 0, PointerKind::Key),
      ev(45, -120, 1900),
      ev(60, 200, 200, PointerKind::Click),
  };
  EXPECT_EQ(r.events(), expected);
}

// ---- completing with hints --------------------------------------------------------------------------------

TEST(CompleteEvents, WithoutHintsTheEventsStayAsRecorded) {
  // With no hints nothing is removed or reordered, even the observed move outside the 100 x 100
  // frame.
  std::vector<PointerEvent> events = {ev(10, -5, 5), ev(5, 1, 1, PointerKind::Click), ev(7, 0, 0, PointerKind::Key)};
  EXPECT_EQ(complete_events(events, {}, 100, 100), events);
}

// A hint less than 1000 ms after an in-frame observed event is dropped, and observed moves outside
// the frame are removed. A First move outside stays.
TEST(CompleteEvents, HintsNearObservedEventsAreDroppedAndOutsideMovesGo) {
  std::vector<PointerEvent> events = {
      ev(0, -10, -10, PointerKind::Move, PointerOrigin::First),  // outside, but not observed: stays
      ev(100, 50, 50),                                           // observed in the frame
      ev(1500, 150, 50),                                         // observed outside the frame: goes
      ev(1600, 0, 0, PointerKind::Key),
  };
  std::vector<PointerHint> hints = {
      {1099, 50, 50, false},  // 999 ms after an observed event: dropped
      {1100, 50, 50, false},  // 1000 ms after it: kept (same place as its anchor, so no eased moves)
      {900, 50, 50, true},    // dropped
  };
  // The last two arguments are the frame's width and height, which decide what counts as outside.
  auto out = complete_events(events, hints, 100, 100);
  std::vector<PointerEvent> expected = {
      ev(0, -10, -10, PointerKind::Move, PointerOrigin::First),
      ev(100, 50, 50),
      ev(1100, 50, 50, PointerKind::Move, PointerOrigin::Hint),
      ev(1600, 0, 0, PointerKind::Key),
  };
  EXPECT_EQ(out, expected);
}

TEST(CompleteEvents, KeptHintsAreReachedByEasedMovesEvery16Ms) {
  // The anchor is the last event that is not a key at or before the hint; the ease takes the whole way
  // from it, here 320 ms, so that the middle step lands on half the way.
  std::vector<PointerEvent> events = {ev(2680, 100, 100, PointerKind::Move, PointerOrigin::First),
                                      ev(2990, 0, 0, PointerKind::Key)};
  std::vector<PointerHint> hints = {{3000, 400, 300, false}, {3100, 500, 300, true}};
  // The ease runs from the anchor at 2680 to the hint at 3000 in 16 ms steps, 2696 to 2984, and
  // the key at 2990 is not an anchor.
  auto out = complete_events(events, hints, 1000, 1000);

  std::vector<PointerEvent> eased;
  for (const auto& e : out) {
    if (e.origin == PointerOrigin::Hint && e.kind == PointerKind::Move && e.t < 3000) eased.push_back(e);
  }
  ASSERT_EQ(eased.size(), 19u);  // 2696, 2712, ... 2984
  EXPECT_EQ(eased.front().t, 2696u);
  EXPECT_EQ(eased.back().t, 2984u);
  auto at = [&](std::uint64_t t) {
    for (const auto& e : eased) {
      if (e.t == t) return std::pair{e.x, e.y};
    }
    ADD_FAILURE() << "no eased move at " << t;
    return std::pair{0.0f, 0.0f};
  };
  EXPECT_EQ(at(2760), (std::pair{118.75f, 112.5f})) << "a quarter of the time: 4p^3 = 1/16 of the way";
  EXPECT_EQ(at(2840), (std::pair{250.0f, 200.0f})) << "half the time: half the way";
  EXPECT_EQ(at(2920), (std::pair{381.25f, 287.5f})) << "three quarters: 15/16 of the way";

  // The second hint starts from the first (the previous kept hint and its anchor): 3016 ... 3096, then the
  // hint's move and its click.
  std::vector<std::uint64_t> after;
  for (const auto& e : out) {
    if (e.t > 3000) after.push_back(e.t);
  }
  // Tracing the second hint: six eased moves from the first hint, then its own move, then its
  // click, because its flag is set.
  EXPECT_EQ(after, (std::vector<std::uint64_t>{3016, 3032, 3048, 3064, 3080, 3096, 3100, 3100}));
  EXPECT_EQ(out.back(), ev(3100, 500, 300, PointerKind::Click, PointerOrigin::Hint));
  EXPECT_EQ(out[out.size() - 2], ev(3100, 500, 300, PointerKind::Move, PointerOrigin::Hint));
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](auto& a, auto& b) { return a.t < b.t; }));
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](auto& e) { return e.kind == PointerKind::Key; }), 1);
}

// From an anchor at 0, the ease is capped to start 600 ms before the hint at 3000: 2416 to 2992 in
// 16 ms steps is 37 moves, between the anchor and the hint.
TEST(CompleteEvents, EasedMovesBeginAtMost600MsBeforeTheHint) {
  std::vector<PointerEvent> events = {ev(0, 10, 10, PointerKind::Move, PointerOrigin::First)};
  auto out = complete_events(events, {{3000, 400, 300, false}}, 1000, 1000);
  ASSERT_EQ(out.size(), 1u + 37u + 1u);
  EXPECT_EQ(out[1].t, 2416u);
  EXPECT_EQ(out[37].t, 2992u);
  // Without an anchor the hint stands alone.
  EXPECT_EQ(complete_events({}, {{300, 4, 3, false}}, 10, 10),
            (std::vector<PointerEvent>{ev(300, 4, 3, PointerKind::Move, PointerOrigin::Hint)}));
}

// ---- the thread -----------------------------------------------------------------------------------------

// A recording's telemetry over a virtual input whose poll finds no pointer (so that every event comes from
// the tap, in order), on a clock the test sets.
class TelemetryThreadTest : public ::testing::Test {
 protected:
  // The timings' clock reads now_, which the test sets, and the recording segment starts at T0, so
  // recording time equals now_ - T0 until a pause.
  TelemetryThreadTest() : app_(options()) {
    auto timings = std::make_shared<TelemetryTimings>();
    timings->now = [this] { return now_.load(); };
    EXPECT_TRUE(app().states.manage(timings));
    clock_->segment_started(T0);
  }

  testing::TestApp::Options options() {
    testing::TestApp::Options o;
    // Installs the virtual input as the platform's input before the app is built.
    o.platform_setup = [this](platform::Platform& p) { p.input = input_; };
    return o;
  }

  host::App& app() { return app_.application().app(); }
  fs::path path() { return app_.home() / "rec.telemetry.json"; }

  core::Result<std::shared_ptr<TelemetryHandle>> start(bool keyboard = true) {
    // The 2 becomes devicePixelRatio in the written file's viewport.
    return telemetry_start(app(), frame_, clock_, path(), keyboard, 2);
  }

  // Each event at its own instant: the tap stamps it as it arrives.
  void at(std::chrono::milliseconds t, const std::function<void()>& inject) {
    now_ = T0 + t;
    inject();
    input_->drain();
  }

  Json file() {
    auto parsed = core::parse_json(read_text(path()));
    EXPECT_TRUE(parsed) << read_text(path());
    return parsed.value_or(Json());
  }

  // Read by the timings' now callback on the telemetry thread, hence atomic.
  std::atomic<Instant> now_{T0};
  // Answers whether input monitoring is allowed, which the keyboard cases turn off.
  std::atomic<bool> monitoring_{true};
  // Counts pointer reads, so a test can wait until the thread has polled.
  std::atomic<int> pointer_reads_{0};
  std::optional<PointF> pointer_;
  // Its pointer reader returns pointer_, which is empty unless a test sets it. The second callback
  // ignores its argument, and the third reports monitoring_.
  std::shared_ptr<platform::VirtualInput> input_ = std::make_shared<platform::VirtualInput>(
      [this]() -> std::optional<PointF> {
        ++pointer_reads_;
        return pointer_;
      },
      [](std::optional<PointF>) {}, [this] { return monitoring_.load(); });
  platform::CaptureRect frame_{100, 100, 800, 600};
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  testing::TestApp app_;
};

// Traced against frame 100,100: the move at 300,200 becomes 200,100, and the click outside is
// dropped. The right-button click while ink is armed becomes an ink click, while the synthetic
// scroll and the repeated key are ignored. The click at 120 ms during the pause is lost. After 90
// ms paused, the click at 210 ms is recorded at t 120 and the move at 215 ms at t 125.
TEST_F(TelemetryThreadTest, RecordsWhatTheTapHearsAndWritesItOnStop) {
  auto handle = start();
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_EQ(input_->tap_count(), 1u);
  EXPECT_EQ(telemetry_frame(), frame_);

  at(40ms, [&] { input_->move({300, 200}); });
  at(60ms, [&] { input_->click({310.5, 210}); });
  at(70ms, [&] { input_->click({50, 50}); });  // outside the frame
  at(80ms, [&] { input_->scroll({400, 300}); });
  telemetry_set_ink_armed(true);
  at(90ms, [&] { input_->click({400, 300}, Type::RightDown); });
  telemetry_set_ink_armed(false);
  at(95ms, [&] { input_->scroll({400, 300}, platform::kSyntheticInputMarker); });  // the application's own
  at(100ms, [&] {
    input_->key();
    input_->key(/*autorepeat=*/true);
  });
  clock_->pause(T0 + 110ms);
  EXPECT_EQ(telemetry_add_pointer_hint_at(T0 + 120ms, {600, 400}, false), HintOutcome::NotRecording);
  at(120ms, [&] { input_->click({400, 300}, Type::OtherDown); });  // paused
  clock_->segment_started(T0 + 200ms);
  at(210ms, [&] { input_->click({400, 300}); });
  at(215ms, [&] { input_->move({420, 300}); });

  // Hints use recording time, so 2090 ms becomes t 2000. A second hint at the same place 30 ms
  // later is too soon, one at x 900 is outside, and a clicking hint there is kept.
  EXPECT_EQ(telemetry_add_pointer_hint_at(T0 + 2090ms, {600, 400}, false), HintOutcome::Kept);
  EXPECT_EQ(telemetry_add_pointer_hint_at(T0 + 2120ms, {600, 400}, false), HintOutcome::TooSoon);
  EXPECT_EQ(telemetry_add_pointer_hint_at(T0 + 2120ms, {900, 400}, false), HintOutcome::Outside);
  EXPECT_EQ(telemetry_add_pointer_hint_at(T0 + 2120ms, {600, 400}, true), HintOutcome::Kept);
  telemetry_add_stroke(Stroke{"pen", {{12.34f, 5}}, 100, 200, "#ff0000", 3});

  // Stopping writes the file, removes the tap, clears ink and drops the store, so later hints
  // answer NotRecording.
  ASSERT_TRUE(telemetry_stop(**handle));
  EXPECT_FALSE(telemetry_ink_armed()) << "cleared when the thread ends";
  EXPECT_EQ(telemetry_frame(), std::nullopt) << "the store is gone";
  EXPECT_EQ(telemetry_add_pointer_hint_at(T0 + 3000ms, {600, 400}, false), HintOutcome::NotRecording);
  EXPECT_EQ(input_->tap_count(), 0u);

  Json f = file();
  EXPECT_EQ(f["keyboardCaptured"], true);
  Json observed = Json::array();
  Json hinted = Json::array();
  for (const auto& e : f["events"]) (e.contains("hint") ? hinted : observed).push_back(e);
  EXPECT_EQ(observed, core::parse_json(R"([
      {"kind":"move","t":40,"x":200.0,"y":100.0},
      {"kind":"click","t":60,"x":210.5,"y":110.0},
      {"kind":"scroll","t":80,"x":300.0,"y":200.0},
      {"kind":"click","t":90,"x":300.0,"y":200.0,"ink":true},
      {"kind":"key","t":100},
      {"kind":"click","t":120,"x":300.0,"y":200.0},
      {"kind":"move","t":125,"x":320.0,"y":200.0}])")
                          .value());
  // From the last observed move (t 125, 320,200) to the first hint (t 2000, 500,300): eased moves from
  // 600 ms before it; then the clicking hint at the same place.
  ASSERT_EQ(hinted.size(), 37u + 1u + 2u);
  EXPECT_EQ(hinted[0]["t"], 1416);
  EXPECT_EQ(hinted[36]["t"], 1992);
  EXPECT_EQ(hinted[37], Json::parse(R"({"kind":"move","t":2000,"x":500.0,"y":300.0,"hint":true})"));
  EXPECT_EQ(hinted[38], Json::parse(R"({"kind":"move","t":2030,"x":500.0,"y":300.0,"hint":true})"));
  EXPECT_EQ(hinted[39], Json::parse(R"({"kind":"click","t":2030,"x":500.0,"y":300.0,"hint":true})"));

  std::string text = read_text(path());
  // The viewport takes the frame's 800 x 600 size and the scale 2 given at start.
  EXPECT_NE(text.find(R"("viewports":[{"t":0,"devicePixelRatio":2,"innerWidth":800,"innerHeight":600,"visualScale":1,)"
                      R"("scrollX":0,"scrollY":0}],"marks":[{"color":"#ff0000","endMs":200,)"
                      R"("points":[[12.300000190734863,5]],"startMs":100,"thickness":3,"tool":"pen"}]})"),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(path().string() + ".partial"));
}

// The first poll records the pointer at 150,160 as a First move at 50,60 and t 7.
TEST_F(TelemetryThreadTest, WithoutActivityTheFileHoldsTheFirstPosition) {
  pointer_ = PointF{150, 160};
  now_ = T0 + 7ms;
  auto handle = start();
  ASSERT_TRUE(handle);
  // Two reads of the pointer: the first poll has been recorded.
  while (pointer_reads_.load() < 2) std::this_thread::yield();
  // Waiting for two reads makes sure the first poll's event is stored before the stop.
  ASSERT_TRUE(telemetry_stop(**handle));
  EXPECT_EQ(file()["events"], core::parse_json(R"([{"kind":"move","t":7,"x":50.0,"y":60.0}])").value());
  EXPECT_EQ(file()["marks"], Json::array());
}

// A key is recorded only when it is wanted, input monitoring is allowed and the key tap is not
// refused. Only a refused key tap logs a warning, and the click at 200,200, recorded as 100,100,
// is kept in every case.
TEST_F(TelemetryThreadTest, KeysOnlyWithAccessAndAKeyTap) {
  struct Case {
    const char* name;
    bool wanted;
    bool access;
    platform::VirtualInput::TapRefusal refusal;
    bool captured;
    bool warned;
  };
  const Case cases[] = {
      {"wanted and allowed", true, true, platform::VirtualInput::TapRefusal::None, true, false},
      {"not wanted", false, true, platform::VirtualInput::TapRefusal::None, false, false},
      {"no input monitoring", true, false, platform::VirtualInput::TapRefusal::None, false, false},
      {"the key tap refused", true, true, platform::VirtualInput::TapRefusal::Keys, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitoring_ = c.access;
    // Each case sets its own access and refusal, so no case depends on the one before.
    input_->set_tap_refusal(c.refusal);
    testing::LogLines log;
    auto handle = start(c.wanted);
    ASSERT_TRUE(handle) << handle.error().message;
    at(50ms, [&] { input_->key(); });
    at(60ms, [&] { input_->click({200, 200}); });
    ASSERT_TRUE(telemetry_stop(**handle));
    Json f = file();
    EXPECT_EQ(f["keyboardCaptured"], c.captured);
    Json expected = Json::array();
    if (c.captured) expected.push_back(Json{{"kind", "key"}, {"t", 50}});
    expected.push_back(core::parse_json(R"({"kind":"click","t":60,"x":100.0,"y":100.0})").value());
    EXPECT_EQ(f["events"], expected);
    EXPECT_EQ(log.count_line("[kestrovia_lib::capture][WARN] capture: keyboard timing unavailable; retaining pointer "
                             "telemetry"),
              c.warned ? 1u : 0u);
  }
}

// Refusing every tap makes start fail with a permission error, removes the store and writes no
// file.
TEST_F(TelemetryThreadTest, NoTapMeansThePointerCannotBeFollowed) {
  input_->set_tap_refusal(platform::VirtualInput::TapRefusal::All);
  auto handle = start();
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), core::AppError::permission("the pointer could not be followed"));
  EXPECT_EQ(telemetry_frame(), std::nullopt) << "the store is removed";
  EXPECT_FALSE(fs::exists(path()));
}

// A folder that is not empty holds the file's path, so the final rename fails and the partial file
// remains.
TEST_F(TelemetryThreadTest, AFileThatCannotBeWrittenIsTheStopsAnswer) {
  fs::create_directories(path() / "taken");
  auto handle = start();
  ASSERT_TRUE(handle);
  auto stopped = telemetry_stop(**handle);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, core::ErrorKind::Io);
  EXPECT_TRUE(fs::exists(path().string() + ".partial"));
  // A second stop fails too; it does not answer success because the thread has already ended.
  EXPECT_FALSE(telemetry_stop(**handle)) << "a second stop answers the same";
}

}  // namespace
}  // namespace kestrovia::capture
