// End to end on the virtual desktop's own capture streams: each target kind started, paused, resumed and
// stopped through the page commands, with the real countdown (shortened), the real pointer telemetry and
// the real neighbours, and the saved MP4 read back. The streams run on the desktop's manual clock, so each
// segment holds the frames the test made. A desktop that cannot record skips the stream tests with a note.

#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/countdown.h"
#include "capture/recording_engine.h"
#include "capture/watchdog.h"
#include "platform/media/mp4_fragments.h"
#include "platform/media/mp4_probe.h"
#include "platform/virtual/virtual_input.h"
#include "recording_support.h"
#include "support/log_lines.h"

namespace kestrovia::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::media::StreamKind;

class RecordingEndToEnd : public ::testing::Test {
 protected:
  RecordingEndToEnd() : desktop_(test::small_desktop()), app_(options(desktop_)) {
    // Frames come when the test makes them, so what each segment holds is known.
    desktop_->set_stream_clock(platform::VirtualDesktop::StreamClock::Manual);
    desktop_->set_recording_encoding("ultrafast", 30);
    EXPECT_TRUE(app_.open("home", "home").ok);
    app_.on_main([&] {
      auto& states = app().states;
      if (!states.has<CaptureState>()) {
        EXPECT_TRUE(states.manage(std::make_shared<CaptureState>()));
      }
      if (!states.has<CountdownTimings>()) {
        CountdownTimings quick;
        quick.tick = 1ms;
        quick.visible_wait = 0ms;
        quick.sound_warmup = 0ms;
        quick.settle = 0ms;
        EXPECT_TRUE(states.manage(std::make_shared<CountdownTimings>(quick)));
      }
    });
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : logs_.all()) std::cerr << line << "\n";
    }
  }

  bool records() { return app().platform.capture && app().platform.capture->can_record(); }

  host::App& app() { return app_.application().app(); }
  fs::path folder() { return test::captures_folder(app()); }

  testing::CallResult call(const std::string& command, const Json& args = Json::object()) {
    return test::call_recording_command(app_, command, args);
  }

  static testing::TestApp::Options options(std::shared_ptr<platform::VirtualDesktop> desktop) {
    auto o = test::with_desktop(desktop);
    // The pointer telemetry follows the desktop's pointer through a scripted input facility.
    o.platform_setup = [desktop](platform::Platform& p) {
      p.input = std::make_shared<platform::VirtualInput>([desktop] { return desktop->pointer_location(); },
                                                         [desktop](auto at) { desktop->set_pointer(at); },
                                                         [] { return true; });
    };
    return o;
  }

  // Starts, records `frames[0]` frames, then for each further count pauses, resumes and records that
  // many; stops. Answers the stop's answer, none when a step failed.
  std::optional<Json> record(const Json& request, const std::vector<std::uint64_t>& frames) {
    auto started = call("recording_start", {{"request", request}});
    if (!started.ok) {
      ADD_FAILURE() << started.error_text();
      return std::nullopt;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (i > 0) {
        EXPECT_EQ(call("recording_pause").value["state"], "paused");
        EXPECT_EQ(call("recording_resume").value["state"], "recording");
      }
      if (frames[i] > 0) {
        EXPECT_EQ(desktop_->advance_streams(frames[i]), 1u);
      }
    }
    auto stopped = call("recording_stop");
    if (!stopped.ok) {
      ADD_FAILURE() << stopped.error_text();
      return std::nullopt;
    }
    return stopped.value;
  }

  // The file the answer names holds `frames` frames at `fps`, with sound when asked, and nothing else is
  // left in the captures folder but its telemetry.
  void expect_file_matches(const Json& result, std::int64_t frames, int fps, bool sound) {
    SCOPED_TRACE(result.dump());
    EXPECT_FALSE(result.contains("interrupted"));
    const auto path = folder() / result["name"].get<std::string>();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(result["bytes"], fs::file_size(path));
    auto info = platform::media::mp4_probe(path);
    ASSERT_TRUE(info) << info.error().message;
    // Written in fragments while recording, saved as a plain MP4.
    auto layout = platform::media::mp4_fragments(path);
    ASSERT_TRUE(layout) << layout.error().message;
    EXPECT_FALSE(layout->fragmented);
    auto* video = info->first(StreamKind::Video);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(video->width, result["geometry"]["frameWidth"]);
    EXPECT_EQ(video->height, result["geometry"]["frameHeight"]);
    EXPECT_EQ(video->frames, frames);
    EXPECT_NEAR(video->duration, static_cast<double>(frames) / fps, 1.5 / fps);
    auto* audio = info->first(StreamKind::Audio);
    EXPECT_EQ(audio != nullptr, sound);
    if (audio) {
      EXPECT_EQ(audio->codec, "aac");
      EXPECT_NEAR(audio->duration, static_cast<double>(frames) / fps, 0.1);
    }
    EXPECT_TRUE(result["durationMs"].is_number_unsigned());
    // Only the recording and its telemetry are left.
    std::vector<std::string> left = test::folder_names(folder());
    std::vector<std::string> want{result["name"].get<std::string>()};
    if (!result["telemetryName"].is_null()) want.push_back(result["telemetryName"].get<std::string>());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
  }

  testing::LogLines logs_;
  std::shared_ptr<platform::VirtualDesktop> desktop_;
  testing::TestApp app_;
};

TEST_F(RecordingEndToEnd, ADisplayWithSoundAndTelemetry) {
  if (!records()) GTEST_SKIP() << "the virtual desktop does not record streams yet";
  auto got = record({{"id", "display"},
                     {"target", {{"kind", "display"}, {"id", 1}}},
                     {"fps", 30},
                     {"systemAudio", true},
                     {"microphone", true}},
                    {6, 3, 4});
  ASSERT_TRUE(got);
  const auto& result = *got;
  EXPECT_EQ(result["geometry"]["surface"], "monitor");
  EXPECT_EQ(result["geometry"]["frameWidth"], 800);
  EXPECT_EQ(result["geometry"]["cursorEmbedded"], false);
  EXPECT_EQ(result["telemetryName"], "display.telemetry.json");
  EXPECT_EQ(result["hasAudio"], true);
  expect_file_matches(result, 13, 30, true);
  auto telemetry = Json::parse(test::read_file(folder() / "display.telemetry.json"));
  EXPECT_EQ(telemetry["viewports"][0]["devicePixelRatio"], 2);
}

TEST_F(RecordingEndToEnd, AnAreaAtStandardResolution) {
  if (!records()) GTEST_SKIP() << "the virtual desktop does not record streams yet";
  auto got = record({{"id", "area"},
                     {"target",
                      {{"kind", "display"}, {"id", 1}, {"region", {{"x", 10}, {"y", 20}, {"width", 200}, {"height", 100}}}}},
                     {"fps", 20},
                     {"standard", true},
                     {"telemetry", false}},
                    {5, 5});
  ASSERT_TRUE(got);
  const auto& result = *got;
  EXPECT_EQ(result["geometry"]["frameWidth"], 200);
  EXPECT_EQ(result["geometry"]["frameHeight"], 100);
  EXPECT_EQ(result["geometry"]["region"], Json::parse(R"({"x":10.0,"y":20.0,"width":200.0,"height":100.0})"));
  EXPECT_EQ(result["telemetryName"], nullptr);
  expect_file_matches(result, 10, 20, false);
}

TEST_F(RecordingEndToEnd, AWindow) {
  if (!records()) GTEST_SKIP() << "the virtual desktop does not record streams yet";
  auto got = record({{"id", "window"}, {"target", {{"kind", "window"}, {"id", test::kDocWindow}}}, {"fps", 60}}, {7});
  ASSERT_TRUE(got);
  const auto& result = *got;
  EXPECT_EQ(result["geometry"]["surface"], "window");
  EXPECT_EQ(result["geometry"]["frameWidth"], 400);  // 200 x 150 points, windows listed at scale 2
  expect_file_matches(result, 7, 60, false);
}

// The recording controls sit where the recording cannot see them whenever the desktop has room: on
// another display than the one recorded whole, and where they are not over the recorded display, they stay.
TEST_F(RecordingEndToEnd, TheControlsLeaveTheRecordedDisplay) {
  if (!records()) GTEST_SKIP() << "the virtual desktop does not record streams yet";
  platform::VirtualDesktop::Display main;
  main.id = 1;
  main.width = 1920, main.height = 1080;
  main.work_y = 25, main.work_width = 1920, main.work_height = 1055;
  platform::VirtualDesktop::Display side;
  side.id = 2;
  side.x = 1920, side.width = 1280, side.height = 800;
  side.work_x = 1920, side.work_width = 1280, side.work_height = 800;
  desktop_->set_displays({main, side});
  struct Case {
    std::uint32_t display;
    double x, y;
  };
  // The panel's own place is the bottom middle of the first display's work area: (820, 1018).
  for (const Case c : {Case{1, 2420, 738}, Case{2, 820, 1018}}) {
    SCOPED_TRACE(c.display);
    const Json target = {{"kind", "display"}, {"id", c.display}};
    ASSERT_TRUE(call("recording_start", {{"request", {{"id", fmt::format("controls-{}", c.display)}, {"target", target}, {"telemetry", false}}}}).ok);
    auto panel = app_.window("panel");
    ASSERT_TRUE(panel && panel->position);
    EXPECT_EQ(panel->position->x, c.x);
    EXPECT_EQ(panel->position->y, c.y);
    ASSERT_EQ(desktop_->advance_streams(2), 1u);
    ASSERT_TRUE(call("recording_stop").ok);
    (void)app_.host().destroy("panel");
  }
}

TEST_F(RecordingEndToEnd, AStreamThatEndsByItselfIsSavedWithWhatItRecorded) {
  if (!records()) GTEST_SKIP() << "the virtual desktop does not record streams yet";
  ASSERT_TRUE(call("recording_start", {{"request", {{"id", "lost"}, {"target", {{"kind", "display"}, {"id", 2}}}, {"fps", 10}, {"telemetry", false}}}}).ok);
  ASSERT_EQ(desktop_->advance_streams(4), 1u);
  ASSERT_EQ(desktop_->end_streams({"The display was disconnected.", -3815, "SCStreamErrorDomain"}), 1u);
  EXPECT_TRUE(logs_.wait_for("capture: the recording stream ended by itself: The display was disconnected."));
  // The panel drives the recording: it is asked to stop, and stops. (The request went out on the
  // facility's thread before the stream's stop was answered there.)
  auto stopped = call("recording_stop");
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  std::size_t asked = 0;
  for (const auto& e : app_.events("panel")) asked += e.name == "recording://stop-requested";
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(stopped.value["interrupted"], "The display was disconnected.");
  auto info = platform::media::mp4_probe(folder() / "lost.mp4");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->first(StreamKind::Video)->frames, 4);
}

TEST_F(RecordingEndToEnd, AStartThatNeverAnswersHitsItsTimeOut) {
  if (!records()) GTEST_SKIP() << "the virtual desktop does not record streams yet";
  ScopedCaptureWaits short_waits({std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
  desktop_->set_answer(platform::VirtualDesktop::AsyncCall::StreamStart, platform::VirtualDesktop::Answer::never());
  auto answer = call("recording_start", {{"request", {{"id", "hung"}, {"target", {{"kind", "display"}, {"id", 1}}}}}});
  EXPECT_EQ(answer.value.dump(), Json({{"kind", "service"}, {"message", kNotResponding}}).dump());
  EXPECT_EQ(call("recording_status").value["state"], "idle");
  EXPECT_FALSE(capture_busy(app()));
  desktop_->release_held();
}

TEST_F(RecordingEndToEnd, TheCameraKeepsOnlyTheState) {
  auto got = record({{"id", "camera"}, {"target", {{"kind", "camera"}, {"id", 0}}}}, {0, 0});
  ASSERT_TRUE(got);
  const auto& result = *got;
  EXPECT_EQ(result["geometry"], Json::parse(R"({"surface":"camera","frameWidth":0,"frameHeight":0})"));
  EXPECT_EQ(result["bytes"], 0);
  EXPECT_TRUE(fs::is_empty(folder()));
}

}  // namespace
}  // namespace kestrovia::capture

namespace kestrovia::capture {
namespace {

// The menu-bar item follows the engine through a whole recording: the engine tells it of each change.
TEST_F(RecordingEndToEnd, TheMenuBarItemFollowsTheRecording) {
  auto tray = [&] { return app_.host().status_item_json(); };
  auto labels = [&] {
    std::vector<std::string> out;
    Json t = tray();
    for (const auto& e : t["menu"]) {
      if (e["kind"] != "separator") out.push_back(e["label"].get<std::string>());
    }
    return out;
  };
  auto has = [&](const std::string& label) {
    auto l = labels();
    return std::find(l.begin(), l.end(), label) != l.end();
  };
  ASSERT_TRUE(call("recording_start", {{"request", {{"id", "camera"}, {"target", {{"kind", "camera"}, {"id", 0}}}}}}).ok);
  EXPECT_EQ(tray()["tooltip"], "Kestrovia \u2014 recording");
  EXPECT_TRUE(has("Stop Recording"));
  EXPECT_TRUE(has("Pause Recording"));
  EXPECT_TRUE(has("Draw with Pen"));
  ASSERT_TRUE(call("recording_pause").ok);
  EXPECT_EQ(tray()["tooltip"], "Kestrovia \u2014 recording paused");
  EXPECT_TRUE(has("Resume Recording"));
  ASSERT_TRUE(call("recording_resume").ok);
  EXPECT_TRUE(has("Pause Recording"));
  ASSERT_TRUE(call("recording_stop").ok);
  EXPECT_EQ(tray()["tooltip"], "Kestrovia");
  EXPECT_TRUE(has("Start Recording"));
  EXPECT_FALSE(has("Pause Recording"));
  EXPECT_FALSE(has("Draw with Pen"));
}

}  // namespace
}  // namespace kestrovia::capture
