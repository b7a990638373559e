#include "capture/capture_state.h"

#include <algorithm>
#include <future>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "shell/dispatcher.h"
#include "support/test_app.h"

namespace kestrovia::capture {

// Declared in the capture namespace so gtest finds it by argument-dependent lookup and prints a
// RecordingStatus as its JSON in failure messages.
void PrintTo(const RecordingStatus& status, std::ostream* os) {
  *os << recording_status_json(status).dump();
}

namespace {

using namespace std::chrono_literals;
using testing::TestApp;

// A monotonic clock the test moves by hand.
struct ManualClock {
  // The instant is shared, so every function returned by fn() sees later calls to advance.
  std::shared_ptr<Instant> at = std::make_shared<Instant>(Instant{} + 1000s);
  CaptureState::Now fn() const {
    return [at = at] { return *at; };
  }
  void advance(Span by) { *at += by; }
  Instant now() const { return *at; }
};

// A camera recording is built without a session, and the queries below report camera from that
// alone.
RunningRecording running(std::string id, Instant since, bool camera = false) {
  RunningRecording r;
  r.id = std::move(id);
  r.started = since;
  r.counting_since = since;
  if (!camera) r.session = std::make_unique<RecordingSession>();
  return r;
}

TEST(RecordingStatusJson, WritesItsKeysInOrderAndCameraOnlyWhenTrue) {
  auto json = [](RecordingStatus status) { return recording_status_json(status).dump(); };
  // Idle writes a null id and no camera key.
  EXPECT_EQ(json({}), R"({"state":"idle","id":null,"elapsedMs":0})");
  EXPECT_EQ(json({RecordingPhase::Recording, "rec-1", 1234, false}),
            R"({"state":"recording","id":"rec-1","elapsedMs":1234})");
  EXPECT_EQ(json({RecordingPhase::Paused, "cam", 5, true}),
            R"({"state":"paused","id":"cam","elapsedMs":5,"camera":true})");
  // The largest uint64 is written exactly, not as a rounded double.
  EXPECT_EQ(json({RecordingPhase::Stopping, "rec-2", 18446744073709551615ull, false}),
            R"({"state":"stopping","id":"rec-2","elapsedMs":18446744073709551615})");
}

TEST(RecordingGeometryJson, LeavesOutWhatIsNotKnown) {
  // An absent cursorEmbedded or region leaves its key out entirely, while zero frame sizes are
  // still written.
  EXPECT_EQ(recording_geometry_json({std::nullopt, "camera", 0, 0, std::nullopt}).dump(),
            R"({"surface":"camera","frameWidth":0,"frameHeight":0})");
  EXPECT_EQ(recording_geometry_json({false, "monitor", 800, 600, Rect{10, 20.5, 400, 300}}).dump(),
            R"({"cursorEmbedded":false,"surface":"monitor","frameWidth":800,"frameHeight":600,)"
            R"("region":{"x":10.0,"y":20.5,"width":400.0,"height":300.0}})");
}

// ---- the status clock -------------------------------------------------------------------------------

TEST(StatusClock, StandsStillWhilePausedAndLeavesThePauseOutAfterResume) {
  ManualClock clock;
  CaptureState state(clock.fn());
  state.running.put(running("rec", clock.now()));
  auto status = [&] { return recording_status(state); };
  auto pause = [&] { state.running.with([&](auto& r) { r->pause_clock(clock.now()); }); };
  auto resume = [&] { state.running.with([&](auto& r) { r->resume_clock(clock.now()); }); };

  // Worked trace: 4000 ms running, then paused for 13 s and still 4000. Resume adds the 13 s to
  // the paused total; then 1500 ms gives 5500. A 2 s pause and 250 ms more give 5750.
  clock.advance(4000ms);
  EXPECT_EQ(status(), (RecordingStatus{RecordingPhase::Recording, "rec", 4000, false}));
  pause();
  clock.advance(10s);
  EXPECT_EQ(status(), (RecordingStatus{RecordingPhase::Paused, "rec", 4000, false}));
  clock.advance(3s);
  EXPECT_EQ(status().elapsed_ms, 4000u) << "a paused recording's time must not move";
  // A second pause keeps the pause's beginning.
  pause();
  resume();
  EXPECT_EQ(status(), (RecordingStatus{RecordingPhase::Recording, "rec", 4000, false}));
  clock.advance(1500ms);
  // Resuming a recording that is not paused adds nothing.
  resume();
  EXPECT_EQ(status().elapsed_ms, 5500u);
  pause();
  clock.advance(2s);
  resume();
  clock.advance(250ms);
  EXPECT_EQ(status().elapsed_ms, 5750u);
}

TEST(StatusClock, RoundsDownAndNeverGoesNegative) {
  Instant t0 = Instant{} + 100s;
  struct Case {
    std::optional<Instant> counting_since;
    std::optional<Instant> paused_since;
    Span paused_total;
    Instant now;
    std::uint64_t ms;
  };
  // Worked cases: 3 s minus (1.5 s + 1 ns) paused is 1499.999999 ms, rounded down to 1499. A pause
  // at t0 + 2 s with 500 ms already paused gives 2000 - 500 = 1500, whatever now is.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0s, t0 + 5s, 0},     // the clock never started
      {t0, std::nullopt, 0s, t0 + 1999999999ns, 1999},  // whole milliseconds, rounded down
      {t0, std::nullopt, 0s, t0 - 3s, 0},               // the clock went backwards
      {t0, std::nullopt, 5s, t0 + 3s, 0},               // more paused than elapsed
      {t0, std::nullopt, 1500ms + 1ns, t0 + 3s, 1499},  // borrowing across the second
      {t0, t0 + 2s, 500ms, t0 + 60s, 1500},             // paused: ends at the pause
      {t0, t0 - 1s, 0s, t0 + 60s, 0},                   // a pause before the start
  };
  for (const auto& c : cases) {
    RunningRecording r;
    r.counting_since = c.counting_since;
    r.paused_since = c.paused_since;
    r.paused_total = c.paused_total;
    // The failure label is now minus t0 in clock ticks.
    EXPECT_EQ(r.elapsed_ms(c.now), c.ms) << (c.now - t0).count();
  }
}

// pause_clock does nothing on a clock with no counting_since, and resume_clock then starts it at
// the resume instant.
TEST(StatusClock, ResumeStartsAClockThatNeverStarted) {
  Instant t0 = Instant{} + 100s;
  RunningRecording r;
  r.pause_clock(t0);
  EXPECT_FALSE(r.paused()) << "a clock that never started cannot pause";
  r.resume_clock(t0 + 1s);
  EXPECT_EQ(r.counting_since, t0 + 1s);
  EXPECT_EQ(r.elapsed_ms(t0 + 3s), 2000u);
}

// ---- the session's clock, report and channel ---------------------------------------------------------

TEST(RecordingClock, FirstSegmentStartsItAndEachLaterOneEndsThePauseBeforeIt) {
  Instant t0 = Instant{} + 100s;
  RecordingClock clock;
  clock.pause(t0);
  EXPECT_FALSE(clock.read().paused_at) << "no pause before the first segment";
  // Before any segment, pause is ignored and recorded_ms counts from its first argument: t0 - 2 s
  // to t0 is 2000.
  EXPECT_EQ(clock.recorded_ms(t0 - 2s, t0), 2000u) << "without a start the span from `started` counts";

  clock.segment_started(t0);
  clock.pause(t0 + 4s);
  clock.pause(t0 + 6s);  // already paused: the first instant stays
  EXPECT_EQ(clock.read().paused_at, t0 + 4s);
  // Frozen at the pause: t0 + 4 s minus the start t0 is 4000.
  EXPECT_EQ(clock.recorded_ms(t0, t0 + 60s), 4000u) << "a paused clock ends at its pause";

  clock.segment_started(t0 + 14s);
  EXPECT_FALSE(clock.read().paused_at);
  EXPECT_EQ(clock.read().paused_total, 10s);
  // The segment at t0 + 14 s ended the pause begun at t0 + 4 s, adding 10 s: 15 s - 10 s = 5000.
  EXPECT_EQ(clock.recorded_ms(t0, t0 + 15s), 5000u);

  // A segment reporting its start at an earlier instant than the pause adds nothing.
  clock.pause(t0 + 20s);
  clock.segment_started(t0 + 19s);
  EXPECT_EQ(clock.read().paused_total, 10s);
  // The start stays at the first segment's instant; later segments only end pauses.
  EXPECT_EQ(clock.read().start, t0);
}

TEST(StreamStopReport, KeepsTheFirstFailureOnly) {
  Instant t0 = Instant{} + 100s;
  StreamStopReport report;
  EXPECT_FALSE(report.read());
  // record returns true only for the first failure; later ones are dropped and the first text and
  // instant are kept.
  EXPECT_TRUE(report.record("the display went away", t0));
  EXPECT_FALSE(report.record("the output failed", t0 + 1s));
  ASSERT_TRUE(report.read());
  EXPECT_EQ(report.read()->text, "the display went away");
  EXPECT_EQ(report.read()->at, t0);
}

TEST(SegmentChannel, DeliversInOrderThenClosesWhenTheLastSenderIsGone) {
  auto [sender, receiver] = segment_channel();
  auto past = MonotonicClock::now() - 1s;
  // A deadline in the past makes receive_until return at once; with nothing queued it answers
  // TimedOut.
  EXPECT_EQ(receiver.receive_until(past).error(), SegmentReceiver::Failure::TimedOut);

  auto copy = sender;
  sender.send(std::nullopt);
  copy.send("the disk is full");
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.receive_until(past).value(), std::nullopt);
  EXPECT_EQ(receiver.receive_until(past).value(), "the disk is full");
  EXPECT_EQ(receiver.receive_until(past).error(), SegmentReceiver::Failure::TimedOut)
      << "a copy of the sender still lives";

  // A sender on another thread wakes a receiver that waits.
  std::thread late([copy = std::move(copy)]() mutable { copy.send(std::nullopt); });
  EXPECT_EQ(receiver.receive_until(MonotonicClock::now() + 30s).value(), std::nullopt);
  late.join();
  // Once the last copy ends with the thread, an empty channel answers Closed instead of waiting
  // out its deadline.
  EXPECT_EQ(receiver.receive_until(MonotonicClock::now() + 30s).error(), SegmentReceiver::Failure::Closed);
  // A default-constructed receiver has no sender and is Closed at once.
  EXPECT_EQ(SegmentReceiver().receive_until(past).error(), SegmentReceiver::Failure::Closed);
}

// ---- the queries across the state's life -------------------------------------------------------------

TEST(CaptureQueries, FollowTheStateFromPendingToSaving) {
  ManualClock clock;
  CaptureState state(clock.fn());
  auto idle = RecordingStatus{};
  EXPECT_EQ(recording_status(state), idle);
  EXPECT_FALSE(capture_busy(state));
  EXPECT_FALSE(capture_camera_in_use(state));
  EXPECT_FALSE(capture_recording_owner(state));
  EXPECT_FALSE(capture_cancel_pending_start(state));

  for (bool camera : {false, true}) {
    PendingStart pending{.camera = camera};
    auto cancel = pending.cancel;
    state.pending.put(pending);
    // A pending start reports idle but counts as busy. Cancelling it sets the cancel flag that the
    // PendingStart shares with its countdown.
    EXPECT_EQ(recording_status(state), idle) << "a countdown reads as idle";
    EXPECT_TRUE(capture_busy(state));
    EXPECT_EQ(capture_camera_in_use(state), camera);
    EXPECT_FALSE(capture_recording_owner(state));
    EXPECT_TRUE(capture_cancel_pending_start(state));
    EXPECT_TRUE(cancel->load()) << "the countdown shares the flag";
    state.pending.take();
  }

  for (bool camera : {false, true}) {
    state.running.put(running("rec-9", clock.now(), camera));
    clock.advance(2500ms);
    EXPECT_EQ(recording_status(state), (RecordingStatus{RecordingPhase::Recording, "rec-9", 2500, camera}));
    EXPECT_TRUE(capture_busy(state));
    EXPECT_EQ(capture_camera_in_use(state), camera);
    EXPECT_EQ(capture_recording_owner(state), "rec-9");
    EXPECT_FALSE(capture_cancel_pending_start(state));

    // The stop: the running slot is emptied, then the saving slot set; the saving status is frozen.
    auto stopped = state.running.take();
    // Saving stores the elapsed time taken at the stop, so the 30 s advance below leaves it at
    // 2500.
    state.saving.put({stopped->id, stopped->elapsed_ms(clock.now()), stopped->camera()});
    clock.advance(30s);
    EXPECT_EQ(recording_status(state), (RecordingStatus{RecordingPhase::Stopping, "rec-9", 2500, camera}));
    EXPECT_TRUE(capture_busy(state));
    EXPECT_EQ(capture_camera_in_use(state), camera);
    EXPECT_FALSE(capture_recording_owner(state)) << "a saving recording has no owner";
    state.saving.take();
    EXPECT_FALSE(capture_busy(state));
  }
}

// ---- the start claim ---------------------------------------------------------------------------------

TEST(StartClaim, RefusesASecondStartAndWhileRecordingOrSaving) {
  CaptureState state;
  const auto already = core::AppError::invalid("a recording is already running");
  {
    // The claim lives to the end of this block; its destruction without commit is what opens the
    // gate again.
    auto first = capture_claim_start(state);
    ASSERT_TRUE(first);
    EXPECT_EQ(capture_claim_start(state).error(), already);
    // Between the countdown and the stored recording every slot is empty, yet the state is busy.
    EXPECT_TRUE(capture_busy(state));
    EXPECT_EQ(recording_status(state), RecordingStatus{});
  }
  EXPECT_FALSE(capture_busy(state)) << "a failed start opens the gate";

  state.pending.put({});
  EXPECT_EQ(capture_claim_start(state).error(), already);
  state.pending.take();
  state.running.put(running("rec", state.now()));
  EXPECT_EQ(capture_claim_start(state).error(), already);
  state.running.take();
  state.saving.put({"rec", 10, false});
  // Saving is refused with its own message, separate from pending or running.
  EXPECT_EQ(capture_claim_start(state).error(), core::AppError::invalid("the last recording is still being saved"));
  state.saving.take();
  EXPECT_FALSE(state.start_gate.claimed()) << "refusals leave the gate open";

  auto claim = capture_claim_start(state);
  ASSERT_TRUE(claim);
  // Commit stores the recording in the running slot and releases the gate in one step.
  claim->commit(running("rec-2", state.now()));
  EXPECT_FALSE(state.start_gate.claimed());
  EXPECT_EQ(capture_recording_owner(state), "rec-2");
}

TEST(StartClaim, ConcurrentStartsLeaveExactlyOneClaim) {
  CaptureState state;
  constexpr int kStarts = 8;
  std::promise<void> go;
  auto shared_go = go.get_future().share();
  std::vector<std::future<bool>> results;
  std::vector<std::thread> threads;
  std::vector<std::promise<bool>> promises(kStarts);
  std::promise<void> done_claiming;
  std::atomic<int> attempts{0};
  auto finish = done_claiming.get_future().share();
  // Eight threads wait on one shared future so their claims race. Each keeps its claim until all
  // eight have tried; a winner releasing early would let a later thread claim too and make the
  // count wrong.
  for (int i = 0; i < kStarts; ++i) {
    results.push_back(promises[i].get_future());
    threads.emplace_back([&, i] {
      shared_go.wait();
      auto claim = capture_claim_start(state);
      promises[i].set_value(claim.has_value());
      // Keep the claim until every start has tried.
      if (++attempts == kStarts) done_claiming.set_value();
      finish.wait();
    });
  }
  go.set_value();
  int claimed = 0;
  for (auto& r : results) claimed += r.get();
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed, 1);
  // When the threads end, the winning claim is dropped without commit, which leaves the gate open.
  EXPECT_FALSE(state.start_gate.claimed());
}

TEST(StartClaim, TheStatusNeverWaitsForAStartThatIsUnderWay) {
  CaptureState state;
  auto claim = capture_claim_start(state);
  ASSERT_TRUE(claim);
  // wait_released(0ms) answers false at once while a claim holds the gate.
  EXPECT_FALSE(state.start_gate.wait_released(0ms));
  // The start's long wait holds only the gate: the status and the queries answer from another thread.
  auto status = std::async(std::launch::async, [&] {
    return std::make_tuple(recording_status(state), capture_busy(state), capture_recording_owner(state));
  });
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(std::get<0>(status.get()), RecordingStatus{});

  // The waiter blocks until commit releases the gate and then answers true.
  auto waiter = std::async(std::launch::async, [&] { return state.start_gate.wait_released(30s); });
  claim->commit(running("rec", state.now()));
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(recording_status(state).state, RecordingPhase::Recording);
}

// ---- through the application ------------------------------------------------------------------------

class RecordingStatusCommand : public ::testing::Test {
 protected:
  RecordingStatusCommand() {
    EXPECT_TRUE(app_.open("home", "home").ok);
    // On the main thread, the fixture reuses the app's CaptureState if one is registered;
    // otherwise it creates one and registers it with manage.
    app_.on_main([&] {
      auto& states = app_.application().app().states;
      state_ = states.try_get<CaptureState>();
      if (!state_) {
        state_ = std::make_shared<CaptureState>();
        EXPECT_TRUE(states.manage(state_));
      }
    });
  }

  // As a page calls it.
  testing::CallResult status() { return app_.call("home", "recording_status"); }

  TestApp app_;
  std::shared_ptr<CaptureState> state_;
};

TEST_F(RecordingStatusCommand, AnswersIdleRunningAndSaving) {
  auto idle = status();
  ASSERT_TRUE(idle.ok) << idle.value.dump();
  EXPECT_EQ(idle.value.dump(), R"({"state":"idle","id":null,"elapsedMs":0})");

  // A camera recording paused 1.5 s after it began: its time does not depend on when the page asks.
  auto since = state_->now() - 20s;
  auto r = running("cam-1", since, /*camera=*/true);
  r.paused_since = since + 1500ms;
  state_->running.put(std::move(r));
  EXPECT_EQ(status().value.dump(), R"({"state":"paused","id":"cam-1","elapsedMs":1500,"camera":true})");

  state_->running.take();
  state_->saving.put({"rec-3", 42000, false});
  EXPECT_EQ(status().value.dump(), R"({"state":"stopping","id":"rec-3","elapsedMs":42000})");
  // capture_busy called with the App finds the same managed state, now in its saving slot.
  EXPECT_TRUE(capture_busy(app_.application().app()));
}

TEST_F(RecordingStatusCommand, StateEventCarriesTheStatusToEveryWindow) {
  EXPECT_TRUE(app_.open("settings", "settings").ok);
  // The event goes to every open window, here home and settings.
  emit_recording_state(app_.application().app(), {RecordingPhase::Recording, "rec-4", 0, false});
  std::vector<std::string> got;
  for (const auto& e : app_.events()) {
    if (e.name == "recording://state") got.push_back(e.label + " " + e.payload.dump());
  }
  // The events are sorted because their order across windows is not asserted.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{R"(home {"state":"recording","id":"rec-4","elapsedMs":0})",
                                           R"(settings {"state":"recording","id":"rec-4","elapsedMs":0})"}));
}

}  // namespace
}  // namespace kestrovia::capture
