#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/recording_delegate.h"
#include "support/log_lines.h"

namespace kestrovia::capture {
namespace {

using namespace std::chrono_literals;

struct Output : platform::RecordingOutput {
  std::filesystem::path p = "rec.mp4";
  const std::filesystem::path& path() const override { return p; }
};

// A delegate on its own: its channel's receiving end, its shared state, a clock the test moves and the
// failures its ended handler heard.
struct Fixture {
  Instant now = MonotonicClock::now();
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  std::shared_ptr<StreamStopReport> report = std::make_shared<StreamStopReport>();
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> ended;
  SegmentReceiver completions;
  std::shared_ptr<RecordingDelegate> delegate;

  Fixture() {
    auto [sender, receiver] = segment_channel();
    completions = std::move(receiver);
    delegate = std::make_shared<RecordingDelegate>(
        std::move(sender), clock, report, stopping, [this](const std::string& text) { ended.push_back(text); },
        [this] { return now; });
  }

  // Every message sent so far: "done" or the failure text.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    while (auto m = completions.receive_until(MonotonicClock::now())) out.push_back(m->value_or("done"));
    return out;
  }
};

TEST(RecordingDelegate, EachSegmentsStartKeepsTheRecordingClockAcrossPauses) {
  Fixture f;
  Output first, second;
  const Instant t0 = f.now;
  f.delegate->output_started(first);
  f.clock->pause(t0 + 4s);  // the pause detaches the first output
  f.now = t0 + 14s;
  f.delegate->output_started(second);  // the resume's segment ends the pause
  auto clock = f.clock->read();
  EXPECT_EQ(clock.start, t0);
  EXPECT_EQ(clock.paused_at, std::nullopt);
  EXPECT_EQ(clock.paused_total, 10s);
  EXPECT_EQ(f.clock->recorded_ms(t0, t0 + 20s), 10'000u);
}

TEST(RecordingDelegate, EveryOutputEndsOnceWhateverItReports) {
  Fixture f;
  testing::LogLines logs;
  Output failed_then_finished, finished_twice, finished_then_failed;
  failed_then_finished.p = "rec.mp4";
  finished_twice.p = "rec.part2.mp4";
  finished_then_failed.p = "rec.part3.mp4";
  f.delegate->output_failed(failed_then_finished, {"the disk is full", 3, "d"});
  f.delegate->output_finished(failed_then_finished);
  f.delegate->output_finished(finished_twice);
  f.delegate->output_finished(finished_twice);
  f.delegate->output_finished(finished_then_failed);
  f.delegate->output_failed(finished_then_failed, {"late", 3, "d"});
  EXPECT_EQ(f.messages(), (std::vector<std::string>{"the disk is full", "done", "done"}));
  // Failures still count as the recording's first failure, once.
  EXPECT_EQ(f.ended, std::vector<std::string>{"the disk is full"});
  EXPECT_EQ(f.report->read()->text, "the disk is full");
  EXPECT_EQ(logs.count("capture: the recording output failed: late"), 1u);
  EXPECT_EQ(logs.count("capture: a segment was written after its stream ended"), 4u);
}

// A segment's output is freed once it has ended, and a later segment's output may be made at its address:
// that one's end must still reach the recording, or its stop waits for ever.
TEST(RecordingDelegate, ALaterSegmentAtAnEarlierOnesAddressStillEnds) {
  Fixture f;
  Output reused;
  for (const char* file : {"rec.mp4", "rec.part2.mp4", "rec.part3.mp4"}) {
    reused.p = file;
    f.delegate->output_finished(reused);
  }
  EXPECT_EQ(f.messages(), (std::vector<std::string>{"done", "done", "done"}));
}

TEST(RecordingDelegate, OnlyTheFirstFailureBeforeAStopAsksForTheStop) {
  Fixture f;
  testing::LogLines logs;
  Output output;
  f.now += 7s;
  f.delegate->stream_stopped({"The display was disconnected.", -3821, "SCStreamErrorDomain"});
  f.delegate->output_failed(output, {"The output failed.", 1, "d"});
  EXPECT_EQ(f.ended, std::vector<std::string>{"The display was disconnected."});
  EXPECT_EQ(f.report->read()->at, f.now);
  EXPECT_EQ(f.messages(), std::vector<std::string>{"The output failed."});
  EXPECT_EQ(logs.count("after Stop"), 0u);

  Fixture stopped;
  stopped.stopping->store(true);
  stopped.delegate->stream_stopped({"Stopped.", 0, "d"});
  stopped.delegate->output_failed(output, {"Cut short.", 0, "d"});
  EXPECT_TRUE(stopped.ended.empty());
  EXPECT_FALSE(stopped.report->read());
  // The save still learns that the segment is damaged.
  EXPECT_EQ(stopped.messages(), std::vector<std::string>{"Cut short."});
  EXPECT_EQ(logs.count("capture: after Stop, ScreenCaptureKit reported: Stopped."), 1u);
  EXPECT_EQ(logs.count("capture: after Stop, ScreenCaptureKit reported: Cut short."), 1u);
}

}  // namespace
}  // namespace kestrovia::capture
