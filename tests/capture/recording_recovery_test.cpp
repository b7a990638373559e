// What a recording that never stopped left in a captures folder, found and put back together: real
// fragmented files as a writer leaves them when its process dies (copied while they grow), beside the
// files of recordings that ended well, which are left alone.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "capture/recording_recovery.h"
#include "capture_support.h"
#include "platform/media/mp4_fragments.h"
#include "platform/media/mp4_probe.h"
#include "platform/media/mp4_writer.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::capture {
namespace {

namespace fs = std::filesystem;
namespace pmedia = platform::media;
using pmedia::StreamKind;

constexpr int kRecoveryFps = 30;

class RecordingRecovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_ERROR); }

  fs::path file(const std::string& name) const { return dir_.path() / name; }

  // `frames` frames into `name`; with `died_after`, the file as it was when that many frames had been
  // pushed, as a writer leaves it when its process is killed.
  void write(const std::string& name, int frames, std::optional<int> died_after = std::nullopt, bool fragmented = true,
             bool marked = true) {
    pmedia::Mp4WriterOptions o;
    o.video.width = 64;
    o.video.height = 48;
    o.video.fps = kRecoveryFps;
    o.video.preset = "ultrafast";
    o.fragmented = fragmented;
    if (fragmented && marked) o.mark = std::string(platform::kScreenRecordingMark);
    const fs::path target = died_after ? file("writing.tmp") : file(name);
    auto writer = pmedia::Mp4Writer::open(target, o);
    ASSERT_TRUE(writer) << writer.error().message;
    std::vector<std::uint8_t> pixels(64 * 48 * 4, 90);
    for (int i = 0; i < frames; ++i) {
      if (died_after && i == *died_after) fs::copy_file(target, file(name));
      pixels[(i * 4) % pixels.size()] = static_cast<std::uint8_t>(i);
      ASSERT_TRUE((*writer)->push_video({pixels.data(), 64, 48, 64 * 4, std::int64_t{i} * 1'000'000 / kRecoveryFps}));
    }
    ASSERT_TRUE((*writer)->finish());
    if (died_after) fs::remove(target);
  }

  std::vector<std::string> names() const { return test::folder_names(dir_.path()); }

  std::vector<InterruptedRecording> find() const {
    return find_interrupted_recordings(recording_file_candidates(dir_.path()));
  }

  testing::TempDir dir_;
};

TEST_F(RecordingRecovery, OnlyRecordingsThatNeverStoppedAreFound) {
  write("done.mp4", 10, std::nullopt, /*fragmented=*/false);  // saved by a stop
  write("kept.mp4", 40);                                      // a failed join's first segment and part
  write("kept.part2.mp4", 40);
  write("cut.mp4", 80, 70);  // died while recording
  write("cut.part3.mp4", 80, 70);
  write("cut.part2.mp4", 40);
  write("halfjoined.mp4", 40);
  std::ofstream(file("halfjoined.joined.mp4")) << "half a join";
  std::ofstream(file("notes.txt")) << "not a recording";
  write("camera.mp4", 80, 70, /*fragmented=*/true, /*marked=*/false);  // another writer's fragmented file

  auto found = find();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "cut");
  EXPECT_EQ(found[0].segments, (std::vector<fs::path>{file("cut.mp4"), file("cut.part2.mp4"), file("cut.part3.mp4")}));
  EXPECT_TRUE(found[0].leftovers.empty());
  EXPECT_EQ(found[1].id, "halfjoined");
  EXPECT_EQ(found[1].segments, std::vector<fs::path>{file("halfjoined.mp4")});
  EXPECT_EQ(found[1].leftovers, std::vector<fs::path>{file("halfjoined.joined.mp4")});

  // Only what was listed at start counts: files made since belong to a recording that runs now.
  EXPECT_TRUE(find_interrupted_recordings({}).empty());
  EXPECT_EQ(recording_file_candidates(dir_.path()).size(), 9u);  // the .mp4 files, not the notes
}

TEST_F(RecordingRecovery, TheSegmentsBecomeOnePlainRecordingAndNothingElseStays) {
  testing::LogLines logs;
  write("rec.mp4", 75);            // ended by the pause
  write("rec.part2.mp4", 80, 70);  // cut short by the crash
  write("rec.part3.mp4", 10, 0);   // resumed just before it: nothing written yet
  auto found = find();
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(recover_interrupted_recording(found[0], dir_.path()));

  EXPECT_EQ(names(), std::vector<std::string>{"rec.mp4"});
  auto layout = pmedia::mp4_fragments(file("rec.mp4"));
  ASSERT_TRUE(layout);
  EXPECT_FALSE(layout->fragmented);
  auto info = pmedia::mp4_probe(file("rec.mp4"));
  ASSERT_TRUE(info);
  const auto* video = info->first(StreamKind::Video);
  ASSERT_TRUE(video);
  // All of the first segment, and the second up to its last complete fragment (a second of it at least).
  EXPECT_GE(video->frames, 75 + 30);
  EXPECT_LT(video->frames, 75 + 70);
  EXPECT_NEAR(video->duration, static_cast<double>(video->frames) / kRecoveryFps, 0.5 / kRecoveryFps);
  EXPECT_EQ(logs.count("capture: the recording rec was cut short when Kestrovia ended unexpectedly"), 1u);
}

TEST_F(RecordingRecovery, ARecordingThatDiedBeforeItsFirstFragmentLeavesNothing) {
  testing::LogLines logs;
  write("early.mp4", 20, 5);
  write("early.part2.mp4", 20, 0);
  auto found = find();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(recover_interrupted_recording(found[0], dir_.path()));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(logs.count("capture: the recording early ended before anything of it was written"), 1u);
}

TEST_F(RecordingRecovery, AHalfWrittenJoinIsDoneAgain) {
  write("half.mp4", 40);
  write("half.part2.mp4", 40);
  std::ofstream(file("half.joined.mp4")) << "half a join";
  auto found = find();
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(recover_interrupted_recording(found[0], dir_.path()));
  EXPECT_EQ(names(), std::vector<std::string>{"half.mp4"});
  auto info = pmedia::mp4_probe(file("half.mp4"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first(StreamKind::Video)->frames, 80);
}

}  // namespace
}  // namespace kestrovia::capture
