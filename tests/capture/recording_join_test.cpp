/*
 * Checks how the segments of one recording are joined into a single MP4 named after it, using
 * small real MP4s made by the media writer. join_segments answers nullopt on success and otherwise
 * a reason ending in kKept; each test checks that answer, the folder's file names and the probed
 * frame counts. The JoinSegments fixture gives each test a temporary folder and can swap the
 * join's copy and spawn tools, so a copy can be counted, made to fail or held past the time limit.
 * Segments without content are skipped, and when fewer than two hold content no copy is made.
 */
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/segments_join.h"
#include "platform/media/mp4_join.h"
#include "platform/media/mp4_probe.h"
#include "platform/media/mp4_writer.h"
#include "recording_support.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every failed join's answer is its reason followed by this text, so the tests compare against
// reason + kKept.
constexpr std::string_view kKept = ". Only the part before the first pause is in the library; the other parts are kept beside it.";

// A real segment: `frames` frames of 64 x 48 at 10 frames a second.
void write_segment(const fs::path& path, int frames, std::uint8_t shade = 0x80) {
  // An ASSERT in this void helper returns only from the helper, not from the test that called it.
  platform::media::Mp4WriterOptions options;
  options.video = {.width = 64, .height = 48, .fps = 10, .preset = "ultrafast"};
  options.replace_existing = true;
  auto writer = platform::media::Mp4Writer::open(path, options);
  ASSERT_TRUE(writer) << writer.error().message;
  // Four bytes a pixel, hence 64 * 48 * 4 = 12288 bytes and a row stride of 64 * 4; every byte is
  // `shade`, so segments written with different shades differ.
  std::vector<std::uint8_t> pixels(64 * 48 * 4, shade);
  // Frame i is stamped i * 100'000, so frames sit evenly one step apart: 5 frames run from 0 to
  // 400'000.
  for (int i = 0; i < frames; ++i) ASSERT_TRUE((*writer)->push_video({pixels.data(), 64, 48, 64 * 4, i * 100'000}));
  ASSERT_TRUE((*writer)->finish());
}

// Writing "" leaves a zero-byte file, which the cases below treat as a segment with nothing in it.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Answers -1 when the probe fails or finds no video stream, so a caller can tell that apart from a
// real count.
std::int64_t frames_of(const fs::path& path) {
  auto info = platform::media::mp4_probe(path);
  EXPECT_TRUE(info) << path << ": " << (info ? "" : info.error().message);
  if (!info) return -1;
  auto* video = info->first(platform::media::StreamKind::Video);
  return video ? video->frames : -1;
}

class JoinSegments : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) { return dir_.path() / name; }
  std::vector<fs::path> paths(std::initializer_list<const char*> names) {
    std::vector<fs::path> out;
    for (const auto* n : names) out.push_back(at(n));
    return out;
  }
  std::vector<std::string> names() { return test::folder_names(dir_.path()); }

  // The standard tools, with the copies counted.
  SegmentJoinTools counted() {
    auto tools = SegmentJoinTools::standard();
    // The original copy is captured by value so the wrapper can still call it after replacing
    // tools.copy; copies_ then shows whether the join copied at all.
    tools.copy = [this, copy = tools.copy](const std::vector<fs::path>& segments, const fs::path& output) {
      ++copies_;
      return copy(segments, output);
    };
    return tools;
  }

  testing::TempDir dir_;
  int copies_ = 0;
};

TEST_F(JoinSegments, SegmentsWithContentBecomeOneRecordingAndThePartsGo) {
  write_segment(at("rec.mp4"), 5);
  write_segment(at("rec.part2.mp4"), 3);
  write_segment(at("rec.part3.mp4"), 2);
  // 5 + 3 + 2 = 10 frames at 10 a second, about 1.0 s, with 0.11 s allowed for roughly one frame.
  EXPECT_EQ(join_segments(paths({"rec.mp4", "rec.part2.mp4", "rec.part3.mp4"}), "rec", dir_.path(), 10s), std::nullopt);
  EXPECT_EQ(names(), (std::vector<std::string>{"rec.mp4"}));
  EXPECT_EQ(frames_of(at("rec.mp4")), 10);
  auto info = platform::media::mp4_probe(at("rec.mp4"));
  ASSERT_TRUE(info);
  EXPECT_NEAR(info->duration, 1.0, 0.11);
}

TEST_F(JoinSegments, WithFewerThanTwoSegmentsWithContentTheOneWithContentIsTheRecording) {
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, int>> files;  // frames; 0 an empty file, -1 no file
    std::vector<std::string> left;
    std::int64_t frames;  // of "rec.mp4"; -1 when there is none
  };
  // In "first missing", only rec.part3.mp4 holds content and still ends up as rec.mp4; in "none
  // with content", the zero-byte rec.mp4 stays and is not probed, because frames is negative.
  for (const auto& c : std::vector<Case>{
           {"second empty", {{"rec.mp4", 5}, {"rec.part2.mp4", 0}}, {"rec.mp4"}, 5},
           {"first empty", {{"rec.mp4", 0}, {"rec.part2.mp4", 3}}, {"rec.mp4"}, 3},
           {"second missing", {{"rec.mp4", 5}, {"rec.part2.mp4", -1}}, {"rec.mp4"}, 5},
           {"first missing", {{"rec.mp4", -1}, {"rec.part2.mp4", 0}, {"rec.part3.mp4", 4}}, {"rec.mp4"}, 4},
           {"none with content", {{"rec.mp4", 0}, {"rec.part2.mp4", 0}, {"rec.part3.mp4", -1}}, {"rec.mp4"}, -2},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so each starts by emptying it.
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    std::vector<fs::path> segments;
    for (const auto& [name, frames] : c.files) {
      segments.push_back(at(name));
      // A count of -1 writes nothing: the path is still passed to the join but has no file.
      if (frames > 0) write_segment(at(name), frames);
      if (frames == 0) write_text(at(name), "");
    }
    copies_ = 0;
    // copies_ is reset first so the zero checks only this case's join.
    EXPECT_EQ(join_segments(segments, "rec", dir_.path(), 10s, counted()), std::nullopt);
    EXPECT_EQ(copies_, 0);
    EXPECT_EQ(names(), c.left);
    if (c.frames >= 0) {
      EXPECT_EQ(frames_of(at("rec.mp4")), c.frames);
    } else {
      EXPECT_EQ(fs::file_size(at("rec.mp4")), 0u);  // left as it was
    }
  }
}

TEST_F(JoinSegments, ASegmentWithNothingInItIsLeftOut) {
  testing::LogLines logs;
  write_segment(at("rec.mp4"), 5);
  // This file is not an MP4, so only 5 + 2 = 7 frames reach the joined recording.
  write_text(at("rec.part2.mp4"), "not a recording");
  write_segment(at("rec.part3.mp4"), 2);
  EXPECT_EQ(join_segments(paths({"rec.mp4", "rec.part2.mp4", "rec.part3.mp4"}), "rec", dir_.path(), 10s), std::nullopt);
  EXPECT_EQ(logs.count_line("[kestrovia_lib::capture::join][WARN] capture: a segment with nothing in it was left out: " +
                            at("rec.part2.mp4").string()),
            1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"rec.mp4"}));
  EXPECT_EQ(frames_of(at("rec.mp4")), 7);
}

TEST_F(JoinSegments, AFailedJoinKeepsTheFirstSegmentAsTheRecordingAndThePartsBesideIt) {
  struct Case {
    std::string name;
    std::function<void(SegmentJoinTools&)> tools;
    std::string reason;
  };
  // The promise holds the slow copy until both cases have run, so the 20 ms limit always expires
  // first.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> slow;
  for (const auto& c : std::vector<Case>{
           {"the copy fails",
            [](SegmentJoinTools& t) {
              t.copy = [](const std::vector<fs::path>&, const fs::path& out) -> core::VoidResult {
                write_text(out, "half");
                return core::fail(core::AppError::capture("the segments do not match"));
              };
            },
            "the segments could not be joined: the segments do not match"},
           {"the copy takes too long",
            [&](SegmentJoinTools& t) {
              // The slow copy runs on a thread kept in `slow`, so join_segments can stop waiting
              // and return while the copy is still blocked.
              t.spawn = [&](std::function<void()> work) { slow.emplace_back(std::move(work)); };
              t.copy = [released](const std::vector<fs::path>& s, const fs::path& out) {
                released.wait();
                return platform::media::mp4_join(s, out);
              };
            },
            "joining the segments took too long"},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogLines logs;
    write_segment(at("rec.mp4"), 5, 0x10);
    write_segment(at("rec.part2.mp4"), 3, 0x20);
    auto first = test::read_file(at("rec.mp4"));
    auto tools = SegmentJoinTools::standard();
    c.tools(tools);
    auto answer = join_segments(paths({"rec.mp4", "rec.part2.mp4"}), "rec", dir_.path(), 20ms, tools);
    EXPECT_EQ(answer, c.reason + std::string(kKept));
    EXPECT_EQ(logs.count_line("[kestrovia_lib::capture::macos][ERROR] capture: the recording's segments were not "
                              "joined: " +
                              c.reason),
              1u);
    EXPECT_EQ(names(), (std::vector<std::string>{"rec.mp4", "rec.part2.mp4"}));
    // The first segment stays byte for byte as it was written, even though the failing copy wrote
    // "half" to its output.
    EXPECT_EQ(test::read_file(at("rec.mp4")), first);
  }
  // The copy that was given up on ends later; what it wrote goes with it.
  release.set_value();
  // The threads are joined before the folder is read, so the late copy has finished and cleaned up
  // when names() is checked.
  for (auto& t : slow) t.join();
  EXPECT_EQ(names(), (std::vector<std::string>{"rec.mp4", "rec.part2.mp4"}));
}

TEST_F(JoinSegments, AJoinedFileThatCannotBePutInPlaceLeavesTheSegments) {
  // The segments were recorded into another folder, and the folder the recording is saved to holds a
  // capture of the same name: it is not replaced.
  auto other = at("other");
  fs::create_directory(other);
  write_segment(other / "rec.mp4", 5);
  write_segment(other / "rec.part2.mp4", 3);
  // A file that already has the recording's name in the save folder; the join must not replace it.
  write_text(at("rec.mp4"), "an earlier capture");
  auto answer = join_segments({other / "rec.mp4", other / "rec.part2.mp4"}, "rec", dir_.path(), 10s);
  ASSERT_TRUE(answer);
  // "File exists" is the system's error text for the existing target, placed between the fixed
  // prefix and kKept.
  EXPECT_TRUE(answer->starts_with("the joined recording could not be put in place: File exists")) << *answer;
  EXPECT_TRUE(answer->ends_with(kKept)) << *answer;
  EXPECT_EQ(test::read_file(at("rec.mp4")), "an earlier capture");
  EXPECT_EQ(test::folder_names(other), (std::vector<std::string>{"rec.mp4", "rec.part2.mp4"}));
  // Only the earlier capture and the folder of segments remain; no joined file is left in the save
  // folder.
  EXPECT_EQ(names(), (std::vector<std::string>{"other", "rec.mp4"}));
}

TEST_F(JoinSegments, APathThatIsNotUtf8IsNotJoined) {
  // A lone 0xff byte is never valid UTF-8, so the folder's path is not UTF-8 and the join gives up
  // before copying.
  auto odd = at("odd\xff");
  fs::create_directory(odd);
  write_segment(odd / "rec.mp4", 5);
  write_segment(odd / "rec.part2.mp4", 3);
  auto answer = join_segments({odd / "rec.mp4", odd / "rec.part2.mp4"}, "rec", odd, 10s);
  EXPECT_EQ(answer, "media path is not UTF-8" + std::string(kKept));
  EXPECT_EQ(test::folder_names(odd), (std::vector<std::string>{"rec.mp4", "rec.part2.mp4"}));
}

TEST(RecordingFileNames, SegmentsFollowTheFirst) {
  EXPECT_EQ(recording_file_name("rec"), "rec.mp4");
  // Segment 1 has no part number; numbering of the later parts begins at 2.
  EXPECT_EQ(segment_file_name("rec", 1), "rec.mp4");
  EXPECT_EQ(segment_file_name("rec", 2), "rec.part2.mp4");
  EXPECT_EQ(segment_file_name("rec", 12), "rec.part12.mp4");
  EXPECT_EQ(joined_file_name("rec"), "rec.joined.mp4");
}

}  // namespace
}  // namespace kestrovia::capture
