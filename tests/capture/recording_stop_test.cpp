#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/recording_delegate.h"
#include "capture/recording_stop.h"
#include "capture/telemetry.h"
#include "platform/media/mp4_probe.h"
#include "recording_support.h"
#include "support/log_lines.h"

namespace kestrovia::capture {
namespace {

namespace fs = std::filesystem;
using test::RecordingApp;
using test::SegmentEnd;
using test::display_request;
using namespace std::chrono_literals;

// A stop with nothing running is refused as "invalid", emits no state event and tells no
// neighbour; after one start and stop, a second stop is refused the same way, so a stop leaves
// nothing behind to stop.
TEST(RecordingStop, NothingRunningIsRefusedAndTellsNobody) {
  RecordingApp r;
  EXPECT_EQ(r.call("recording_stop").value.dump(), R"({"kind":"invalid","message":"nothing is recording"})");
  EXPECT_TRUE(r.states().empty());
  EXPECT_TRUE(r.log.lines().empty());

  ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
  auto first = r.call("recording_stop");
  EXPECT_TRUE(first.ok) << first.error_text();
  EXPECT_EQ(r.call("recording_stop").error_text(), "nothing is recording");
}

TEST(RecordingStop, TheSaveWaitsForEverySegmentToBeFinal) {
  RecordingApp r;
  r.desktop().real_media = true;
  // The first segment's file is still being finished when the stop begins.
  r.desktop().ends[0] = SegmentEnd::Never;
  ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
  // Pause and resume make a second segment, output index 1, written to rec.part2.mp4.
  ASSERT_TRUE(r.call("recording_pause").ok);
  ASSERT_TRUE(r.call("recording_resume").ok);
  // Run on another thread so the test can look at the desktop while the stop is blocked on segment
  // 0.
  auto stop = r.call_async("recording_stop");
  // The second segment's detach is noted only once the stop has begun, and segment 0 is still held
  // at that point.
  ASSERT_TRUE(r.desktop().wait_for_call("remove rec.part2.mp4"));
  // However long it takes: the stream is stopped and the files joined only once every segment is final.
  EXPECT_FALSE(r.desktop().called("stop"));
  // The part file is still there because the segments have not yet been joined.
  EXPECT_TRUE(fs::exists(r.folder() / "rec.part2.mp4"));
  // Segment 0 now writes its real frames and reports finished, which lets the stop go on.
  r.desktop().end_held_segments();
  auto stopped = stop.get();
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  EXPECT_FALSE(stopped.value.contains("interrupted")) << stopped.value.dump();
  EXPECT_TRUE(r.desktop().called("stop"));
  // Joining leaves exactly one file; the part files are gone.
  EXPECT_EQ(test::folder_names(r.folder()), (std::vector<std::string>{"rec.mp4"}));
}

TEST(RecordingStop, ASegmentThatFailsAndThenFinishesCountsOnce) {
  // The second segment reports twice while the first never ends: counting both reports would end the wait
  // with the first segment's file still open.
  RecordingApp r;
  // Kept short because segment 0 never ends here, so the stop can only end by timing out.
  r.engine().timings.save_timeout = std::chrono::milliseconds(100);
  ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
  // Set after the start, which works because `ends` is read when an output ends, not when it is
  // made.
  r.desktop().ends[0] = SegmentEnd::Never;
  r.desktop().ends[1] = SegmentEnd::FailThenFinish;
  ASSERT_TRUE(r.call("recording_pause").ok);
  ASSERT_TRUE(r.call("recording_resume").ok);
  auto stopped = r.call("recording_stop");
  // The wait expects two segment reports; counting segment 1's failure and finish separately would
  // reach two, so only a timeout ends it.
  EXPECT_EQ(stopped.value.dump(),
            R"({"kind":"capture","message":"the recording took too long to finish saving"})");
  // Idle again, and the capture no longer runs.
  EXPECT_EQ(r.call("recording_status").value.dump(), R"({"state":"idle","id":null,"elapsedMs":0})");
  EXPECT_EQ(Json::parse(r.states().back())["state"], "idle");
  EXPECT_TRUE(r.desktop().called("stop"));
  EXPECT_FALSE(capture_busy(r.state()));
  // Releases the held segment 0 before the app is torn down.
  r.desktop().end_held_segments();
}

TEST(RecordingStop, AFailedSegmentIsReportedAsInterruptedOrFailsTheSaveWhenNothingIsLeft) {
  // Run once with the segment's file left in place and once with it deleted.
  for (bool file_left : {true, false}) {
    SCOPED_TRACE(file_left);
    RecordingApp r;
    // Output 0 reports end_error ("the disk is full") and then a finish for the same file.
    r.desktop().ends[0] = SegmentEnd::FailThenFinish;
    ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
    // Deleting the file after the start leaves the stop with nothing to save.
    if (!file_left) fs::remove(r.folder() / "rec.mp4");
    auto stopped = r.call("recording_stop");
    if (file_left) {
      ASSERT_TRUE(stopped.ok) << stopped.error_text();
      EXPECT_EQ(stopped.value["interrupted"], "the disk is full");
      // 8 bytes is the "segment\n" that the fake output writes when it begins.
      EXPECT_EQ(stopped.value["bytes"], 8);
    } else {
      // With nothing on disk the segment failure becomes the save's own error, with end_error as
      // the reason.
      EXPECT_EQ(stopped.value.dump(),
                R"({"kind":"capture","message":"the recording could not be saved: the disk is full"})");
    }
    EXPECT_EQ(r.call("recording_status").value["state"], "idle");
  }
}

TEST(RecordingStop, AStreamThatEndsByItselfIsToldOnceAndSavedThroughTheNormalStop) {
  RecordingApp r;
  testing::LogLines logs;
  ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
  ASSERT_TRUE(r.test_app().window("panel"));
  auto stream = r.desktop().last_stream();
  // Fails the stream, which ends its still-attached output 0 with the default Finish.
  stream->fail_by_itself("The display was disconnected.");
  // A second failure must add neither a log line for the first text nor a second notice.
  stream->fail_by_itself("Something else went wrong.");

  EXPECT_EQ(logs.count("capture: the stream stopped by itself: The display was disconnected. (code -3821, domain "
                       "com.apple.ScreenCaptureKit.SCStreamErrorDomain)"),
            1u);
  // Output 0 finishes after the stream has already failed, hence the "written after its stream
  // ended" line.
  EXPECT_EQ(logs.count("capture: the recording stream ended by itself: The display was disconnected."), 1u);
  EXPECT_EQ(logs.count("capture: a segment was written after its stream ended"), 1u);
  auto lines = r.log.lines();
  // Exactly one notice despite two failures of the stream.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("notify"); }), 1);
  EXPECT_TRUE(r.log.wait_for(
      "notify Recording stopped: The display was disconnected. What was recorded is being saved."));
  // The panel is open, so every window hears the request; its page then stops the recording.
  ASSERT_TRUE(r.test_app().wait_for_event("home", "recording://stop-requested"));
  std::size_t asked = 0;
  for (const auto& e : r.test_app().events("home")) asked += e.name == "recording://stop-requested";
  EXPECT_EQ(asked, 1u);

  // The page's stop goes through the normal command and reports the stream's first failure as
  // "interrupted".
  auto stopped = r.call("recording_stop");
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  EXPECT_EQ(stopped.value["interrupted"], "The display was disconnected.");
  // Nothing is detached from a stream that has failed; it is still told to stop.
  EXPECT_FALSE(r.desktop().called("remove rec.mp4"));
  EXPECT_TRUE(r.desktop().called("stop"));
  // The failure came before the stop, so it is not logged as something reported after Stop.
  EXPECT_EQ(logs.count("capture: after Stop, ScreenCaptureKit reported"), 0u);
}

TEST(RecordingStop, AnEarlierSegmentsFailureDoesNotKeepTheCurrentOneOpen) {
  // The first segment fails as the pause ends it (nothing had reached it yet); the stream runs on and the
  // recording goes on into the next segment, which the stop must still end.
  RecordingApp r;
  // A generous timeout, so a stop that waited on the failed segment would show up as a long delay
  // rather than a quick error.
  r.engine().timings.save_timeout = std::chrono::seconds(5);
  // Output 0 reports a failure and never a finish.
  r.desktop().ends[0] = SegmentEnd::Fail;
  ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
  ASSERT_TRUE(r.call("recording_pause").ok);
  // The failure at the pause is announced right away, before any stop.
  ASSERT_TRUE(r.log.wait_for("notify Recording stopped: the disk is full What was recorded is being saved."));
  ASSERT_TRUE(r.call("recording_resume").ok);
  auto stopped = r.call("recording_stop");
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  // The current segment, rec.part2.mp4, is still detached by the stop.
  EXPECT_TRUE(r.desktop().called("remove rec.part2.mp4"));
  EXPECT_EQ(stopped.value["interrupted"], "the disk is full");
}

// A stream failure that arrives while the stop is waiting is logged, not reported or notified.
TEST(RecordingStop, AFailureReportedAfterTheStopIsOnlyLogged) {
  RecordingApp r;
  testing::LogLines logs;
  r.desktop().ends[0] = SegmentEnd::Never;
  ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
  auto stop = r.call_async("recording_stop");
  // The stop has begun once it has detached rec.mp4, which is held.
  ASSERT_TRUE(r.desktop().wait_for_call("remove rec.mp4"));
  r.desktop().last_stream()->fail_by_itself("The stream was stopped.");
  r.desktop().end_held_segments();
  auto stopped = stop.get();
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  EXPECT_FALSE(stopped.value.contains("interrupted"));
  EXPECT_EQ(logs.count("capture: after Stop, ScreenCaptureKit reported: The stream was stopped."), 1u);
  for (const auto& line : r.log.lines()) EXPECT_FALSE(line.starts_with("notify")) << line;
}

// Builds a RecordingSession by hand and saves it directly, so each case can place its pause or
// failure at exact instants.
TEST(RecordingStop, TheDurationEndsAtAFailureOrAPause) {
  RecordingApp r;
  int n = 0;
  struct Case {
    std::string name;
    std::function<void(RecordingSession&, Instant t0)> script;
    std::uint64_t duration_ms;
    std::optional<std::string> interrupted;
  };
  for (const auto& c : std::vector<Case>{
           {"failed two minutes in",
            [](RecordingSession& s, Instant t0) { s.stop_report->record("The display was disconnected.", t0 + 120s); },
            120'000, "The display was disconnected."},
           {"paused after five seconds", [](RecordingSession& s, Instant t0) { s.clock->pause(t0 + 5s); }, 5'000,
            std::nullopt},
           {"resumed after a pause",
            [](RecordingSession& s, Instant t0) {
              // Worked case: 5 s before the first pause, plus 70 − 65 = 5 s in the next segment,
              // gives 10000 ms.
              s.clock->pause(t0 + 5s);
              s.clock->segment_started(t0 + 65s);
              s.clock->pause(t0 + 70s);
            },
            10'000, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh id per case (d1, d2, d3) keeps the cases' files apart in the one folder.
    const auto id = "d" + std::to_string(++n);
    const auto path = r.folder() / (id + ".mp4");
    // "recorded" is 8 bytes, which is the size expected below.
    std::ofstream(path) << "recorded";
    auto [sender, receiver] = segment_channel();
    auto session = std::make_unique<RecordingSession>();
    session->completions = std::move(receiver);
    auto native = std::make_shared<RecordingStream>();
    native->stream = r.desktop().create_stream({}, {}, nullptr);
    native->outputs.push_back(r.desktop().create_recording_output(path, nullptr));
    session->stream = native;
    session->segment_paths = {path};
    session->geometry.surface = "monitor";
    // Ten minutes back, so a duration not cut by a pause or failure would come out near 600000 ms.
    const Instant t0 = MonotonicClock::now() - 10min;
    session->clock->segment_started(t0);
    c.script(*session, t0);
    // A std::nullopt completion stands for a segment that finished without an error.
    sender.send(std::nullopt);  // the segment was detached before and has finished

    auto saved = capture_stop_and_save(r.app(), std::move(session), id, r.folder(), t0 - 1s);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->duration_ms, c.duration_ms);
    EXPECT_EQ(saved->interrupted, c.interrupted);
    EXPECT_EQ(saved->bytes, 8u);
  }
}

TEST(RecordingStop, TheMicrophoneGoesOffBeforeTheStreamStops) {
  RecordingApp r;
  testing::LogLines logs;
  ASSERT_TRUE(r.call("recording_start",
                     display_request("a", {{"microphone", true}, {"microphoneId", "mic-7"}, {"systemAudio", true}}))
                  .ok);
  // The chosen microphone id reaches the stream's configuration.
  EXPECT_EQ(r.desktop().last_stream()->config.microphone_id, "mic-7");
  auto stopped = r.call("recording_stop");
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  EXPECT_EQ(stopped.value["hasAudio"], true);
  // The microphone is turned off after the segment is detached and before the stream is stopped.
  EXPECT_EQ(r.desktop().calls(),
            (std::vector<std::string>{"start", "add a.mp4", "remove a.mp4", "configure mic=0", "stop"}));

  // Neither a refused microphone change nor an unclean stop costs the recording.
  r.desktop().config_reply = test::Reply::Fail;
  r.desktop().stop_reply = test::Reply::Fail;
  ASSERT_TRUE(r.call("recording_start", display_request("b", {{"microphone", true}})).ok);
  stopped = r.call("recording_stop");
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  EXPECT_FALSE(stopped.value.contains("interrupted"));
  EXPECT_EQ(logs.count("capture: the microphone was not turned off first: the stream broke"), 1u);
  EXPECT_EQ(logs.count("capture: the stream did not stop cleanly: the stream broke"), 1u);
}

TEST(RecordingStop, TheTelemetryFileIsNamedOnlyWhenItWasWritten) {
  for (bool written : {true, false}) {
    SCOPED_TRACE(written);
    RecordingApp r;
    testing::LogLines logs;
    if (!written) {
      // Still stops the telemetry, but reports an I/O failure in place of success.
      r.engine().neighbours.telemetry_stop = [](TelemetryHandle& handle) -> core::VoidResult {
        (void)telemetry_stop(handle);
        return core::fail(core::AppError::io("No space left on device"));
      };
    }
    ASSERT_TRUE(r.call("recording_start", display_request("rec", {{"telemetry", true}})).ok);
    // The pointer is recorded as telemetry, so it is not drawn into the video.
    EXPECT_FALSE(r.desktop().last_stream()->config.shows_cursor);
    auto stopped = r.call("recording_stop");
    ASSERT_TRUE(stopped.ok) << stopped.error_text();
    EXPECT_EQ(stopped.value["geometry"]["cursorEmbedded"], false);
    if (written) {
      EXPECT_EQ(stopped.value["telemetryName"], "rec.telemetry.json");
      auto telemetry = Json::parse(test::read_file(r.folder() / "rec.telemetry.json"));
      EXPECT_TRUE(telemetry.contains("events"));
    } else {
      // A failed telemetry write gives a null name and one log line.
      EXPECT_EQ(stopped.value["telemetryName"], nullptr);
      EXPECT_EQ(logs.count("capture: telemetry not saved: No space left on device"), 1u);
    }
  }
}

TEST(RecordingStop, TheSaveTimeOutGrowsWithTheRecording) {
  // Worked values: 0 s → 30 s and 2 min → 90 s, while 19 min and 40 min both stop at 600 s. A
  // negative length gets the 30 s floor. The values fit 30 s plus 30 s per minute recorded, capped
  // at 600 s.
  EXPECT_EQ(save_timeout(0s), 30s);
  EXPECT_EQ(save_timeout(2min), 90s);
  EXPECT_EQ(save_timeout(19min), 600s);
  EXPECT_EQ(save_timeout(40min), 600s);
  EXPECT_EQ(save_timeout(-5s), 30s);
}

TEST(RecordingStop, TheExitSavesARecordingStillRunningWithoutPassingThroughSaving) {
  RecordingApp r;
  ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
  auto before = r.states().size();
  // Finalising on exit stops the stream and saves without going through the saving state, so no
  // new state event is sent.
  capture_finalise_on_exit(r.app());
  EXPECT_FALSE(r.state().running.occupied());
  EXPECT_FALSE(r.state().saving.occupied());
  EXPECT_EQ(r.states().size(), before);
  EXPECT_TRUE(r.desktop().called("stop"));
  // The content is the fake segment's "segment\n", so the single segment was put in place as
  // rec.mp4.
  EXPECT_EQ(test::read_file(r.folder() / "rec.mp4"), "segment\n");
}

TEST(RecordingStop, TheExitPutsACameraRecordingsPartialFileInPlaceWithoutReplacingAnything) {
  for (bool final_exists : {false, true}) {
    SCOPED_TRACE(final_exists);
    RecordingApp r;
    testing::LogLines logs;
    std::vector<fs::path> repaired;
    // Replaced so the test can see which files would have their durations repaired.
    r.engine().neighbours.fmp4_repair_durations = [&](const fs::path& p) -> core::VoidResult {
      repaired.push_back(p);
      return {};
    };
    ASSERT_TRUE(r.call("recording_start", Json{{"request", {{"id", "cam"}, {"target", {{"kind", "camera"}, {"id", 0}}}}}}).ok);
    // Stands in for the fragments a camera recording writes to its .partial file.
    std::ofstream(r.folder() / "cam.mp4.partial") << "fragments";
    if (final_exists) std::ofstream(r.folder() / "cam.mp4") << "an earlier capture";
    // If cam.mp4 already exists, finalising must neither replace it nor repair anything; it logs
    // the failure.
    capture_finalise_on_exit(r.app());
    EXPECT_FALSE(r.state().running.occupied());
    if (final_exists) {
      EXPECT_EQ(test::read_file(r.folder() / "cam.mp4"), "an earlier capture");
      EXPECT_EQ(logs.count("capture: could not finalise the recording on exit: "), 1u);
      EXPECT_TRUE(repaired.empty());
    } else {
      EXPECT_EQ(test::read_file(r.folder() / "cam.mp4"), "fragments");
      // The repair runs on the final path, after the partial file has been moved there.
      EXPECT_EQ(repaired, std::vector<fs::path>{r.folder() / "cam.mp4"});
    }
  }
}

}  // namespace
}  // namespace kestrovia::capture
