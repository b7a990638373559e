// A recording's file against its reported duration when frames come late or not at all: the capture
// stamps each frame with the moment its picture is taken (a clock the test moves, so nothing sleeps), the
// recording clock starts at each segment's first picture, and the saved file lasts as long as
// `durationMs` says within two frame intervals, pauses or not. Frames that never reached a segment are
// counted and logged once for that segment.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "capture/recording_delegate.h"
#include "capture/segments_join.h"
#include "capture_support.h"
#include "platform/media/mp4_probe.h"
#include "platform/virtual/virtual_desktop.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::media::StreamKind;

constexpr int kFps = 30;
constexpr auto kInterval = std::chrono::nanoseconds(1'000'000'000 / kFps);

// One segment: the gap before each frame, in frame intervals (1: on time; 4: three frames left out).
using Gaps = std::vector<int>;

std::optional<std::string> wait_done(const std::function<void(platform::CaptureDone)>& call) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  call([promise](std::optional<std::string> error) { promise->set_value(std::move(error)); });
  return future.get();
}

class RecordingTiming : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_ERROR); }

  RecordingTiming() : desktop_(test::small_desktop()) {
    desktop_->set_stream_clock(platform::VirtualDesktop::StreamClock::Manual);
    desktop_->set_capture_clock([this] { return now_.load(); });
    desktop_->set_recording_encoding("ultrafast", 30);
  }

  struct Outcome {
    std::uint64_t duration_ms = 0;  // the recording clock's, as the save reports it
    double file_seconds = 0;        // of the saved file's video
    std::int64_t file_frames = 0;
  };

  // Records the segments with a pause of ten seconds between them, the way the engine drives the
  // capture facility, and saves them into "rec.mp4".
  Outcome record(const std::vector<Gaps>& segments) {
    Outcome out;
    auto [sender, receiver] = segment_channel();
    auto clock = std::make_shared<RecordingClock>();
    auto delegate = std::make_shared<RecordingDelegate>(
        std::move(sender), clock, std::make_shared<StreamStopReport>(), std::make_shared<std::atomic<bool>>(false),
        [](const std::string&) {}, [this] { return now_.load(); });
    platform::ContentFilter filter;
    filter.display_id = 1;
    platform::StreamConfig config;
    config.width = 800;
    config.height = 600;
    config.minimum_frame_interval = 1.0 / kFps;
    auto stream = std::dynamic_pointer_cast<platform::VirtualStream>(desktop_->create_stream(filter, config, delegate));
    const Instant started = now_;
    std::vector<fs::path> paths;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      paths.push_back(dir_.path() / segment_file_name("rec", k + 1));
      auto output = desktop_->create_recording_output(paths.back(), delegate);
      EXPECT_EQ(stream->add_recording_output(output), std::nullopt);
      if (k == 0) {
        EXPECT_EQ(wait_done([&](platform::CaptureDone d) { stream->start(std::move(d)); }), std::nullopt);
      }
      bool first = true;
      for (int gap : segments[k]) {
        if (!first) move_clock(gap * kInterval);
        first = false;
        EXPECT_EQ(stream->advance(1), 1u);
      }
      // The segment's start report has been heard (it goes out on the facility's thread, ahead of the
      // answer to this call) before the user pauses or stops, half a frame after the last frame.
      EXPECT_EQ(wait_done([&](platform::CaptureDone d) { stream->update_configuration(config, std::move(d)); }),
                std::nullopt);
      move_clock(kInterval / 2);
      EXPECT_EQ(stream->remove_recording_output(output), std::nullopt);
      if (k + 1 < segments.size()) {
        clock->pause(now_);
        move_clock(10s);
      }
    }
    const Instant end = now_;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      auto done = receiver.receive_until(MonotonicClock::now() + 20s);
      EXPECT_TRUE(done && !*done) << (done && *done ? **done : "no answer");
    }
    (void)wait_done([&](platform::CaptureDone d) { stream->stop(std::move(d)); });
    out.duration_ms = clock->recorded_ms(started, end);

    if (paths.size() >= 2) {
      EXPECT_EQ(join_segments(paths, "rec", dir_.path(), 60s), std::nullopt);
    } else {
      finish_recording_file("rec", dir_.path(), 60s);
    }
    auto info = platform::media::mp4_probe(dir_.path() / "rec.mp4");
    EXPECT_TRUE(info) << info.error().message;
    if (!info || !info->first(StreamKind::Video)) return out;
    out.file_seconds = info->first(StreamKind::Video)->duration;
    out.file_frames = info->first(StreamKind::Video)->frames;
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<platform::VirtualDesktop> desktop_;
  // The test's clock: the delegate reads it on the capture facility's thread, while the test moves it.
  std::atomic<Instant> now_{MonotonicClock::now()};
  void move_clock(std::chrono::nanoseconds by) { now_.store(now_.load() + by); }
};

TEST_F(RecordingTiming, TheFileAndTheDurationAgreeWhateverTheFramesDo) {
  const Gaps on_time(30, 1);
  const Gaps late = {1, 1, 1, 4, 1, 1, 9, 1, 2, 1, 1, 1, 15, 1, 1};  // 29 frames of 50 left out
  struct Case {
    std::string name;
    std::vector<Gaps> segments;
    std::int64_t frames;
    double seconds;  // what was recorded: every gap, and half a frame before each pause and the stop
    std::vector<std::string> logged;
  };
  const double half = 0.5 / kFps;
  for (const auto& c : std::vector<Case>{
           {"every frame on time", {on_time}, 30, 29.0 / kFps + half, {}},
           {"late and left out", {late}, 15, 40.0 / kFps + half, {"capture: 26 of 41 frames were dropped in rec.mp4"}},
           {"two pauses",
            {late, on_time, late},
            60,
            109.0 / kFps + 3 * half,
            {"capture: 26 of 41 frames were dropped in rec.mp4",
             "capture: 26 of 41 frames were dropped in rec.part3.mp4"}},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogLines logs;
    fs::remove(dir_.path() / "rec.mp4");
    const auto got = record(c.segments);
    EXPECT_EQ(got.file_frames, c.frames);
    EXPECT_NEAR(got.file_seconds, c.seconds, 0.5 / kFps);
    EXPECT_NEAR(static_cast<double>(got.duration_ms) / 1000, got.file_seconds, 2.0 / kFps);
    EXPECT_EQ(logs.count("frames were dropped in"), c.logged.size());
    for (const auto& line : c.logged) EXPECT_EQ(logs.count(line), 1u) << line;
    EXPECT_EQ(test::folder_names(dir_.path()), std::vector<std::string>{"rec.mp4"});
  }
}

}  // namespace
}  // namespace kestrovia::capture
