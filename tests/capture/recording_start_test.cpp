/*
 * Tests the start command of a recording against RecordingApp and its scripted desktop: the stream
 * configuration taken from the target and request, the order of countdown, stream start and file
 * attachment, and the answers to concurrent starts, stops during the countdown, existing names, a
 * missing folder and desktop failures. Each test drives commands through r.call or r.call_async,
 * then reads back the desktop's recorded calls, the published states and the log notes.
 * HeldCountdown replaces the countdown so a test can hold a start mid-countdown and release it
 * with a chosen outcome. recording_config is also called directly to check the size, scale and
 * frame interval it picks.
 */
#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/recording_start.h"
#include "capture/watchdog.h"
#include "recording_support.h"
#include "support/log_lines.h"

namespace kestrovia::capture {
namespace {

using test::RecordingApp;
using test::Reply;
using test::display_request;

// Returns the lines with every one that starts with prefix removed, so the remaining sequence can
// be compared exactly while the bubble to display lines are waited for or ignored on their own.
std::vector<std::string> without(std::vector<std::string> lines, const std::string& prefix) {
  std::erase_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
  return lines;
}

// Reads the state field out of each published payload, keeping their order.
std::vector<std::string> state_names(const std::vector<std::string>& payloads) {
  std::vector<std::string> out;
  for (const auto& p : payloads) out.push_back(Json::parse(p)["state"].get<std::string>());
  return out;
}

// The countdown announces itself and then blocks until the test lets it end.
struct HeldCountdown {
  // Set once by the test: true lets the start go on, false acts as a countdown ended by escape.
  std::promise<bool> outcome;
  // Shared so the countdown callback can block on it while the test still holds the promise.
  std::shared_future<bool> ends = outcome.get_future().share();
  // The cancellation flag the start hands to the countdown, stored when the countdown runs.
  std::shared_ptr<std::atomic<bool>> cancel;

  // Installs a countdown that keeps the flag, notes countdown so the test can wait for it, and
  // blocks until outcome is set; the callback captures this, so the HeldCountdown must outlive the
  // start it holds.
  void install(RecordingApp& r) {
    r.engine().neighbours.countdown = [this, &r](host::App&, const TargetRef&,
                                                 std::shared_ptr<std::atomic<bool>> flag) {
      cancel = flag;
      r.log.note("countdown");
      return ends.get();
    };
  }
};

TEST(RecordingStart, RecordsTheDisplayIntoOneFileThatTheStopSaves) {
  RecordingApp r;
  auto started = r.call("recording_start", display_request("rec-1"));
  ASSERT_TRUE(started.ok) << started.error_text();
  // A fresh start reports zero elapsed time.
  EXPECT_EQ(started.value.dump(), R"({"state":"recording","id":"rec-1","elapsedMs":0})");

  auto stream = r.desktop().last_stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->filter.display_id, 1u);
  EXPECT_EQ(stream->config.width, 800u);  // 400 x 300 points at scale 2
  EXPECT_EQ(stream->config.height, 600u);
  EXPECT_FALSE(stream->config.scales_to_fit);
  EXPECT_TRUE(stream->config.shows_cursor);  // no telemetry: the pointer is drawn
  // The default request asks for at most 60 frames per second, given as a minimum interval of 1/60
  // s.
  EXPECT_DOUBLE_EQ(stream->config.minimum_frame_interval, 1.0 / 60);
  EXPECT_FALSE(stream->config.captures_audio);
  EXPECT_FALSE(stream->config.captures_microphone);
  EXPECT_TRUE(stream->config.excludes_current_process_audio);
  // The panel window is open while a display is recorded.
  EXPECT_TRUE(r.test_app().window("panel"));
  EXPECT_EQ(r.call("recording_status").value["state"], "recording");

  auto stopped = r.call("recording_stop");
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  auto result = stopped.value;
  EXPECT_TRUE(result["durationMs"].is_number_unsigned());
  // durationMs depends on wall-clock time, so only its type is checked before it is dropped for
  // the exact comparison.
  result.erase("durationMs");
  // bytes is 8 because the scripted segment holds segment plus a newline.
  EXPECT_EQ(result.dump(),
            R"({"id":"rec-1","name":"rec-1.mp4","telemetryName":null,"bytes":8,)"
            R"("geometry":{"cursorEmbedded":true,"surface":"monitor","frameWidth":800,"frameHeight":600},)"
            R"("hasAudio":false})");
  EXPECT_EQ(test::read_file(r.folder() / "rec-1.mp4"), "segment\n");
  // One file for one uninterrupted segment: start, attach, detach on stop, then stop.
  EXPECT_EQ(r.desktop().calls(), (std::vector<std::string>{"start", "add rec-1.mp4", "remove rec-1.mp4", "stop"}));
  // No state is published before recording.
  EXPECT_EQ(state_names(r.states()), (std::vector<std::string>{"recording", "stopping", "idle"}));
  EXPECT_EQ(r.call("recording_status").value.dump(), R"({"state":"idle","id":null,"elapsedMs":0})");

  // The bubble's move to the display is waited for before the rest of the log is read.
  EXPECT_TRUE(r.log.wait_for("bubble to display of 1"));
  EXPECT_EQ(without(r.log.lines(), "bubble to display"),
            (std::vector<std::string>{"updates started", "bubble refresh", "tray recording", "ink on", "tray saving",
                                      "ink off", "tray idle", "bubble put back", "bubble refresh", "updates after"}));
}

TEST(RecordingStart, TwoStartsAtOnceMakeExactlyOneRecording) {
  RecordingApp r;
  auto a = r.call_async("recording_start", display_request("a"));
  auto b = r.call_async("recording_start", display_request("b"));
  auto got_a = a.get(), got_b = b.get();
  // Exactly one of the two concurrent starts succeeds; which one depends on scheduling, so the
  // refused reply is picked by outcome.
  ASSERT_NE(got_a.ok, got_b.ok) << got_a.error_text() << " / " << got_b.error_text();
  const auto& refused = got_a.ok ? got_b : got_a;
  EXPECT_EQ(refused.value.dump(), R"({"kind":"invalid","message":"a recording is already running"})");
  // Only one stream is ever started.
  EXPECT_EQ(r.desktop().stream_count(), 1u);
  EXPECT_EQ(r.call("recording_status").value["id"], got_a.ok ? "a" : "b");
}

TEST(RecordingStart, IsRefusedWhileAnotherCountsDownOrSaves) {
  RecordingApp r;
  HeldCountdown countdown;
  countdown.install(r);
  auto first = r.call_async("recording_start", display_request("first"));
  // With the first start held in its countdown, a second start is refused as already running.
  ASSERT_TRUE(r.log.wait_for("countdown"));
  EXPECT_EQ(r.call("recording_start", display_request("second")).error_text(), "a recording is already running");
  // Stopping is the stop request's business while a start counts down: nothing is recording yet.
  EXPECT_EQ(r.call("recording_stop").error_text(), "nothing is recording");
  // Releasing the countdown lets the first start attach its file and succeed.
  countdown.outcome.set_value(true);
  ASSERT_TRUE(first.get().ok);

  // The first segment never reports its end, so the save goes on.
  r.desktop().ends[0] = test::SegmentEnd::Never;
  auto stop = r.call_async("recording_stop");
  // Once the output is removed the stop is saving; a start now gets a different refusal, and the
  // status reads stopping.
  ASSERT_TRUE(r.desktop().wait_for_call("remove first.mp4"));
  auto while_saving = r.call("recording_start", display_request("third"));
  EXPECT_EQ(while_saving.value.dump(), R"({"kind":"invalid","message":"the last recording is still being saved"})");
  EXPECT_EQ(r.call("recording_status").value["state"], "stopping");
  // The held segment is released so the stop can complete.
  r.desktop().end_held_segments();
  EXPECT_TRUE(stop.get().ok);
  EXPECT_EQ(r.desktop().stream_count(), 1u);
}

TEST(RecordingStart, AStopRequestOrEscapeDuringTheCountdownCancelsTheStart) {
  // Both ways of cancelling run: the stop request sets the pending-start flag while the countdown
  // still ends normally, escape makes the countdown return false.
  for (bool by_request : {true, false}) {
    SCOPED_TRACE(by_request ? "stop request" : "escape");
    RecordingApp r;
    HeldCountdown countdown;
    countdown.install(r);
    auto start = r.call_async("recording_start", display_request("rec"));
    ASSERT_TRUE(r.log.wait_for("countdown"));
    // Counting down reads as idle, yet busy.
    EXPECT_EQ(r.call("recording_status").value["state"], "idle");
    // Busy stays true through the countdown although the status says idle.
    EXPECT_TRUE(capture_busy(r.state()));
    if (by_request) {
      EXPECT_TRUE(capture_cancel_pending_start(r.state()));
      countdown.outcome.set_value(true);  // the counts ran out, yet the flag was set
    } else {
      countdown.outcome.set_value(false);
    }
    auto answer = start.get();
    // Either way the start answers with the same cancellation error and frees the capture.
    EXPECT_EQ(answer.value.dump(),
              R"({"kind":"invalid","message":"the recording was cancelled before it started"})");
    EXPECT_FALSE(capture_busy(r.state()));
    // The stream started for the countdown is stopped, and no file was ever attached to it.
    EXPECT_TRUE(r.desktop().wait_for_call("stop"));
    EXPECT_FALSE(r.desktop().called("add rec.mp4"));
    auto lines = without(r.log.lines(), "bubble to display");
    // Only the countdown ran between taking and putting back the bubble: no tray or ink lines
    // appear.
    EXPECT_EQ(lines, (std::vector<std::string>{"updates started", "bubble refresh", "countdown", "bubble put back",
                                               "bubble refresh", "updates after"}));
    // No state is ever published for a cancelled start.
    EXPECT_TRUE(r.states().empty());
  }
}

// A desktop may take seconds to start a stream; the recording must begin as the countdown ends, not that
// much later. The stream starts while the counts run, and the file is attached only once they have ended,
// so that nothing from before the end is in it.
TEST(RecordingStart, TheStreamStartsDuringTheCountdownAndTheFileAfterIt) {
  RecordingApp r;
  HeldCountdown countdown;
  countdown.install(r);
  auto start = r.call_async("recording_start", display_request("rec"));
  ASSERT_TRUE(r.log.wait_for("countdown"));
  // Seeing the start call while the countdown still blocks shows the stream starts alongside it.
  ASSERT_TRUE(r.desktop().wait_for_call("start")) << "the stream did not start during the countdown";
  EXPECT_FALSE(r.desktop().called("add rec.mp4"));
  countdown.outcome.set_value(true);
  auto answer = start.get();
  ASSERT_TRUE(answer.ok) << answer.error_text();
  // After the countdown only the file was attached, and nothing else was called.
  EXPECT_EQ(r.desktop().calls(), (std::vector<std::string>{"start", "add rec.mp4"}));
  ASSERT_TRUE(r.call("recording_stop").ok);
}

TEST(RecordingStart, NeverReplacesACaptureAndSaysSoBeforeTheCountdown) {
  struct Case {
    std::string existing;
    bool telemetry;
  };
  // Each name belonging to the recording's id blocks the start: the file itself, a join in
  // progress, any numbered part, and the telemetry file when telemetry is asked for.
  for (const auto& c : std::vector<Case>{{"rec.mp4", false},
                                         {"rec.joined.mp4", false},
                                         {"rec.part2.mp4", false},
                                         {"rec.part17.mp4", false},
                                         {"rec.telemetry.json", true}}) {
    SCOPED_TRACE(c.existing);
    RecordingApp r;
    // A countdown that returns at once but notes itself, so the empty log below shows it never
    // ran.
    r.engine().neighbours.countdown = [&](host::App&, const TargetRef&, auto) {
      r.log.note("countdown");
      return true;
    };
    std::ofstream(r.folder() / c.existing) << "an earlier capture";
    auto answer = r.call("recording_start", display_request("rec", {{"telemetry", c.telemetry}}));
    EXPECT_EQ(answer.value.dump(),
              Json({{"kind", "invalid"}, {"message", "a capture with that name already exists: " + c.existing}})
                  .dump());
    // An empty log shows the name check came before the countdown and before any bubble or update
    // lines.
    EXPECT_TRUE(r.log.lines().empty());
    // The earlier capture is left as it was.
    EXPECT_EQ(test::read_file(r.folder() / c.existing), "an earlier capture");
    EXPECT_FALSE(capture_busy(r.state()));
  }

  // Names that are not the recording's own do not count: another id's part file, a telemetry file when no
  // telemetry is written.
  RecordingApp r;
  std::ofstream(r.folder() / "record.part2.mp4") << "x";
  // rec.partial.mp4 has no number after part, so it is not taken for a segment of rec.
  std::ofstream(r.folder() / "rec.partial.mp4") << "x";
  std::ofstream(r.folder() / "rec.telemetry.json") << "x";
  EXPECT_TRUE(r.call("recording_start", display_request("rec", {{"telemetry", false}})).ok);
}

TEST(RecordingStart, AMissingCapturesFolderIsRefusedWithItsPath) {
  RecordingApp r;
  auto folder = r.folder();
  std::filesystem::remove_all(folder);
  auto answer = r.call("recording_start", display_request("rec"));
  // The folder error carries the folder's path as its message, and the capture is left free.
  EXPECT_EQ(answer.value.dump(), Json({{"kind", "folder"}, {"message", folder.string()}}).dump());
  EXPECT_FALSE(capture_busy(r.state()));
}

TEST(RecordingStart, FailuresAfterTheCountdownLeaveNothingRunning) {
  // Both capture waits are shortened to 200 ms within this test so that the never-answering start
  // fails quickly.
  ScopedCaptureWaits short_waits({std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
  struct Case {
    std::string name;
    std::function<void(test::RecordingDesktop&)> script;
    Json request;
    std::string kind;
    std::string message;
    bool stream_asked_to_stop = false;
  };
  const std::string long_id(190, 'a');  // "{id}.mp4" fits the name rule, "{id}.telemetry.json" does not
  // With 190 characters of id, the .mp4 name is 194 characters and the telemetry name 205, so only
  // the second is refused, and this happens after the countdown with a stream already asked to
  // stop.
  std::vector<Case> cases{
      {"no recording here", [](auto& d) { d.recording_allowed = false; }, display_request("rec"), "unsupported",
       "recording needs macOS 15 or later"},
      {"refused by the user",
       [](auto& d) {
         d.start_reply = Reply::Fail;
         d.reply_error = "The user declined TCCs for application, window, display capture";
       },
       display_request("rec"), "permission", "The user declined TCCs for application, window, display capture", true},
      {"start fails",
       [](auto& d) {
         d.start_reply = Reply::Fail;
         d.reply_error = "the stream broke";
       },
       display_request("rec"), "capture", "the stream broke", true},
      {"output refused", [](auto& d) { d.refuse_add = "no room for another output"; }, display_request("rec"),
       "capture", "no room for another output", true},
      {"start never answers", [](auto& d) { d.start_reply = Reply::Never; }, display_request("rec"), "service",
       std::string(kNotResponding), true},
      {"display gone", [](auto&) {}, Json{{"request", {{"id", "rec"}, {"target", {{"kind", "display"}, {"id", 9}}}}}},
       "invalid", "that display is no longer connected"},
      {"name too long with telemetry", [](auto&) {}, display_request(long_id, {{"telemetry", true}}), "invalid",
       "not a media file name: " + long_id + ".telemetry.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp r;
    bool counted = false;
    // The countdown records that it ran; every case reaches it, so each failure below comes after
    // the countdown.
    r.engine().neighbours.countdown = [&](host::App&, const TargetRef&, auto) { return counted = true; };
    bool telemetry_started = false;
    // Telemetry would fail if started, but no case gets that far, so the flag must stay false.
    r.engine().neighbours.telemetry_start = [&](auto&&...) -> core::Result<std::shared_ptr<TelemetryHandle>> {
      telemetry_started = true;
      return core::fail(core::AppError::permission("the pointer could not be followed"));
    };
    c.script(r.desktop());
    auto answer = r.call("recording_start", c.request);
    EXPECT_EQ(answer.value.dump(), Json({{"kind", c.kind}, {"message", c.message}}).dump());
    EXPECT_TRUE(counted);
    EXPECT_FALSE(telemetry_started);
    EXPECT_FALSE(capture_busy(r.state()));
    EXPECT_EQ(r.call("recording_status").value["state"], "idle");
    // The desktop is told to stop only in the cases marked for it.
    EXPECT_EQ(r.desktop().called("stop"), c.stream_asked_to_stop);
    EXPECT_FALSE(r.test_app().window("panel"));
    auto lines = without(r.log.lines(), "bubble to display");
    ASSERT_GE(lines.size(), 3u);
    // Whatever failed, the last three log lines put the bubble back and resume updates.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"bubble put back", "bubble refresh", "updates after"}));
    // Releases a start reply still held by the never-answering case so nothing waits on it when r
    // is destroyed.
    r.desktop().answer_held();
  }
}

TEST(RecordingStart, TheStatusNeverWaitsForAStreamThatIsSlowToStart) {
  ScopedCaptureWaits restored(capture_waits());  // outlives the application
  RecordingApp r;
  r.desktop().start_reply = Reply::Never;
  auto start = r.call_async("recording_start", display_request("slow"));
  // The start is now blocked on the desktop's reply.
  ASSERT_TRUE(r.desktop().wait_for_held_reply());
  // Answered on the main thread while the start still waits for the stream.
  EXPECT_EQ(r.call("recording_status").value["state"], "idle");
  // The capture counts as busy even though the status reads idle.
  EXPECT_TRUE(capture_busy(r.state()));
  r.desktop().answer_held();
  auto answer = start.get();
  ASSERT_TRUE(answer.ok) << answer.error_text();
  EXPECT_EQ(r.call("recording_status").value["state"], "recording");
  // The application saves the recording as it exits; the scripted stream would keep it waiting.
  set_capture_waits({std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
  // The save timeout is shortened too, so the exit does not wait long on the scripted stream.
  r.engine().timings.save_timeout = std::chrono::milliseconds(50);
}

TEST(RecordingStart, ACameraRecordingHasNoStreamNoPanelAndNoFile) {
  RecordingApp r;
  auto started = r.call("recording_start", Json{{"request", {{"id", "cam"}, {"target", {{"kind", "camera"}, {"id", 0}}}}}});
  ASSERT_TRUE(started.ok) << started.error_text();
  EXPECT_EQ(started.value.dump(), R"({"state":"recording","id":"cam","elapsedMs":0,"camera":true})");
  // A camera recording starts no stream, opens no panel and writes no file, but marks the camera
  // as in use.
  EXPECT_EQ(r.desktop().stream_count(), 0u);
  EXPECT_FALSE(r.test_app().window("panel"));
  EXPECT_TRUE(capture_camera_in_use(r.state()));
  EXPECT_TRUE(std::filesystem::is_empty(r.folder()));

  auto paused = r.call("recording_pause");
  ASSERT_TRUE(paused.ok) << paused.error_text();
  EXPECT_EQ(paused.value["state"], "paused");
  auto stopped = r.call("recording_stop");
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  auto expected = Json::parse(R"({"id":"cam","name":"cam.mp4","telemetryName":null,"bytes":0,"durationMs":0,)"
                              R"("geometry":{"surface":"camera","frameWidth":0,"frameHeight":0},"hasAudio":false})");
  // The duration equals the elapsed time frozen by the pause, and bytes is 0 since nothing was
  // written.
  expected["durationMs"] = paused.value["elapsedMs"];
  EXPECT_EQ(stopped.value.dump(), expected.dump());
  EXPECT_TRUE(std::filesystem::is_empty(r.folder()));
  // The bubble never moves to a display for a camera.
  for (const auto& line : r.log.lines()) EXPECT_FALSE(line.starts_with("bubble to display")) << line;
}

TEST(RecordingStart, TheRequestShapesTheStream) {
  ResolvedTarget retina;
  retina.scale = 2;
  retina.pixel_width = 2880;
  retina.pixel_height = 1800;
  ResolvedTarget tiny = retina;
  // Same scale 2 as retina, but only 6 by 6 pixels.
  tiny.pixel_width = tiny.pixel_height = 6;
  ResolvedTarget plain = retina;
  plain.scale = 1;
  plain.pixel_width = 1920;
  plain.pixel_height = 1080;

  struct Case {
    std::string name;
    const ResolvedTarget& target;
    RecordingRequest request;
    std::uint64_t width, height;
    bool scales_to_fit;
    double scale;
    double interval;
  };
  RecordingRequest standard;
  standard.standard = true;
  RecordingRequest slow;
  slow.fps = 0;
  RecordingRequest fast;
  fast.fps = 240;
  // Worked cases: standard halves 2880x1800 at scale 2 to 1440x900 and scales to fit; at scale 1
  // the size stays and nothing scales; 6x6 halves to 3 and is expected as 2; fps 0 gives a
  // one-second interval and fps 240 is held to 1/120 s.
  for (const auto& c : std::vector<Case>{
           {"native", retina, {}, 2880, 1800, false, 2, 1.0 / 60},
           {"standard", retina, standard, 1440, 900, true, 1, 1.0 / 60},
           {"standard tiny", tiny, standard, 2, 2, true, 1, 1.0 / 60},
           {"standard at scale 1", plain, standard, 1920, 1080, false, 1, 1.0 / 60},
           {"fps 0", plain, slow, 1920, 1080, false, 1, 1.0},
           {"fps 240", plain, fast, 1920, 1080, false, 1, 1.0 / 120},
       }) {
    SCOPED_TRACE(c.name);
    auto made = recording_config(c.target, c.request);
    EXPECT_EQ(made.config.width, c.width);
    EXPECT_EQ(made.config.height, c.height);
    EXPECT_EQ(made.config.scales_to_fit, c.scales_to_fit);
    EXPECT_DOUBLE_EQ(made.scale, c.scale);
    EXPECT_DOUBLE_EQ(made.config.minimum_frame_interval, c.interval);
  }

  RecordingRequest sound;
  sound.microphone = true;
  sound.microphone_id = "mic-7";
  sound.system_audio = true;
  sound.shows_cursor = false;
  // Microphone, its id and system audio all pass through, and the application's own audio is
  // excluded by default.
  auto made = recording_config(plain, sound);
  EXPECT_TRUE(made.config.captures_microphone);
  EXPECT_EQ(made.config.microphone_id, "mic-7");
  EXPECT_TRUE(made.config.captures_audio);
  EXPECT_TRUE(made.config.excludes_current_process_audio);
  EXPECT_FALSE(made.config.shows_cursor);
  // Letting the application's own windows in also lets its audio in, and turning the microphone
  // off clears its id.
  sound.target.include_own_windows = true;
  sound.microphone = false;
  made = recording_config(plain, sound);
  EXPECT_FALSE(made.config.excludes_current_process_audio);
  EXPECT_FALSE(made.config.captures_microphone);
  EXPECT_FALSE(made.config.microphone_id);
}

TEST(RecordingStart, WithoutPointerTelemetryThePointerIsDrawnIntoTheVideo) {
  RecordingApp r;
  testing::LogLines logs;
  // Telemetry is made to fail so the start must fall back to drawing the pointer.
  r.engine().neighbours.telemetry_start = [](auto&&...) -> core::Result<std::shared_ptr<TelemetryHandle>> {
    return core::fail(core::AppError::permission("the pointer could not be followed"));
  };
  ASSERT_TRUE(r.call("recording_start", display_request("rec", {{"telemetry", true}})).ok);
  // The fallback draws the pointer into the video and logs the failure once.
  EXPECT_TRUE(r.desktop().last_stream()->config.shows_cursor);
  EXPECT_EQ(logs.count("capture: pointer telemetry unavailable: the pointer could not be followed"), 1u);
  auto stopped = r.call("recording_stop");
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  // No telemetry file is named, and the geometry says the cursor is in the frames.
  EXPECT_EQ(stopped.value["telemetryName"], nullptr);
  EXPECT_EQ(stopped.value["geometry"]["cursorEmbedded"], true);
}

TEST(RecordingStart, AWindowOfTheApplicationIsLetIntoADisplayRecordingThatKeepsThem) {
  for (bool include_own : {true, false}) {
    SCOPED_TRACE(include_own);
    RecordingApp r;
    ASSERT_TRUE(r.call("recording_start", display_request("rec", {{"target", {{"kind", "display"},
                                                                              {"id", 1},
                                                                              {"includeOwnWindows", include_own}}}}))
                    .ok);
    // The filter is changed only when the request let the application's own windows in.
    recording_let_own_windows_in(r.app());
    EXPECT_EQ(r.desktop().called("filter"), include_own);
    // The application's audio is excluded exactly when its windows are kept out.
    EXPECT_EQ(r.desktop().last_stream()->config.excludes_current_process_audio, !include_own);
  }
}

}  // namespace
}  // namespace kestrovia::capture
