/*
 * Tests fmp4_repair_durations, which walks a fragmented MP4's boxes in place, resets sample
 * durations of 0x80000000 or more (wrapped negatives) to 1, and answers how many it changed. Small
 * files are built byte by byte from big-endian box helpers. They cover which fields count, the
 * moof size cap, truncated or hostile sizes, and the size-zero box. A real ffmpeg recording is
 * then wrapped, repaired and torn part way through to show it still plays. The last tests go
 * through the media_repair_fragments command, which refuses bad names and files still being
 * recorded, and through the exit-time finalising of a camera recording.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av/fmp4.h"
#include "capture/capture_state.h"
#include "capture/recording_stop.h"
#include "media/media_dir.h"
#include "support/test_app.h"

namespace kestrovia::av {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::TestApp;

// Four big-endian bytes, the byte order of every ISO BMFF integer field.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A box is a 32-bit size that counts its own 8-byte header, then the four-character type, then the
// payload.
std::string box(std::string_view type, const std::string& payload) {
  return be32(static_cast<std::uint32_t>(payload.size() + 8)) + std::string(type) + payload;
}

// A trun with the given flags and, per sample, the duration followed by the other present fields.
std::string trun(std::uint32_t flags, std::uint32_t count, const std::vector<std::uint32_t>& durations) {
  // The first word is version 0 with the 24-bit flags. The optional data offset (0x1) and
  // first-sample flags (0x4) follow the count. Each sample always gets its duration word first,
  // whatever the flags. Without 0x100 that word is therefore read as the next present field, such
  // as the size under 0x200.
  std::string p = be32(flags) + be32(count);
  if (flags & 0x1) p += be32(0x1234);
  if (flags & 0x4) p += be32(0x02000000);
  for (auto d : durations) {
    p += be32(d);
    for (std::uint32_t bit : {0x200u, 0x400u, 0x800u}) {
      if (flags & bit) p += be32(0x77);
    }
  }
  return box("trun", p);
}

// Version/flags, then track id 1. The base data offset (0x1) takes 8 bytes, and the sample
// description index (0x2) and default duration (0x8) take 4 each, in that order.
std::string tfhd(std::uint32_t flags, std::uint32_t duration) {
  std::string p = be32(flags) + be32(1);
  if (flags & 0x1) p += be32(0) + be32(0x40);
  if (flags & 0x2) p += be32(1);
  if (flags & 0x8) p += be32(duration);
  return box("tfhd", p);
}

std::string moof(const std::string& children) {
  // Each fragment opens with an mfhd of version/flags 0 and sequence number 1.
  return box("moof", box("mfhd", be32(0) + be32(1)) + children);
}

class Fmp4Test : public ::testing::Test {
 protected:
  // Writes the bytes into the test's temporary folder and returns the path. The default name makes
  // repeated writes replace one file.
  fs::path write(const std::string& bytes, const std::string& name = "rec.mp4") {
    auto path = tmp_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Reads a big-endian 32-bit value at offset. The caller must keep offset + 4 within the string.
  static std::uint32_t at(const std::string& bytes, std::size_t offset) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  }
  TempDir tmp_;
};

// A header with no fragments: an ftyp box and a moov box holding a zero-filled mvhd.
const std::string kHead =
    box("ftyp", "isom" + be32(0x200) + "isomiso6") + box("moov", box("mvhd", std::string(100, 0)));

TEST_F(Fmp4Test, FilesWithoutFragmentsAnswerZeroAndAreNotWritten) {
  // Garbage, empty, header only, and header plus mdat all lack a moof. Each must be left exactly
  // as it was, down to its modification time.
  for (const std::string& bytes : {std::string("abc"), std::string(), kHead, kHead + box("mdat", "xyz")}) {
    auto path = write(bytes);
    auto before = fs::last_write_time(path);
    auto r = fmp4_repair_durations(path);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(read_text(path), bytes);
    EXPECT_EQ(fs::last_write_time(path), before);
  }
}

TEST_F(Fmp4Test, WrappedDurationsOfTfhdAndTrunBecomeOneAndOnlyThose) {
  // Every optional trun field is present, so the repair must step over the data offset and
  // first-sample flags and find each duration among size, flags and composition offset.
  const std::uint32_t all = 0x1 | 0x4 | 0x100 | 0x200 | 0x400 | 0x800;
  const std::string fragment =
      moof(box("traf", tfhd(0x1 | 0x2 | 0x8, 0x80000000u) + trun(all, 3, {0x80000000u, 0x7fffffffu, 0xffffffffu})));
  // Without 0x100 this trun has no durations, so these large words are sample sizes and must stay
  // as written, even though they come after an mdat.
  const std::string untouched = moof(box("traf", trun(0x200, 2, {0x90000000u, 0x90000000u})));
  const std::string bytes = kHead + fragment + box("mdat", "data") + untouched + box("mdat", "more");
  const std::string expected = kHead + moof(box("traf", tfhd(0x1 | 0x2 | 0x8, 1) + trun(all, 3, {1, 0x7fffffffu, 1}))) +
                               box("mdat", "data") + untouched + box("mdat", "more");
  auto path = write(bytes);

  auto r = fmp4_repair_durations(path);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(read_text(path), expected);

  // A second run finds nothing left.
  r = fmp4_repair_durations(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
}

TEST_F(Fmp4Test, BoundariesOfTheWrappedValueAndOfTheFragmentCap) {
  struct Case {
    std::uint32_t duration;
    std::size_t moof_size;  // total, header included
    std::uint32_t expected;
  };
  // 0x80000000 is the smallest wrapped value and 0x7fffffff the largest kept one. A moof of
  // exactly kMaxMoofBytes is still repaired, while one byte larger is skipped whole.
  const Case cases[] = {
      {0x80000000u, 0, 1},
      {0x7fffffffu, 0, 0},
      {0x80000000u, kMaxMoofBytes, 1},
      {0x80000000u, kMaxMoofBytes + 1, 0},
  };
  for (const auto& c : cases) {
    std::string traf = box("traf", trun(0x100, 1, {c.duration}));
    std::string children = box("mfhd", be32(0) + be32(1)) + traf;
    // A free box pads the moof to the wanted total: the moof header (8), the children, the free
    // header (8), then the remainder as zero bytes.
    if (c.moof_size != 0) children += box("free", std::string(c.moof_size - 8 - children.size() - 8, 0));
    const std::string bytes = kHead + box("moof", children);
    auto r = fmp4_repair_durations(write(bytes));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected) << c.duration << " in a moof of " << c.moof_size;
  }
}

TEST_F(Fmp4Test, OnlyWholeEntriesInsideTheRunAreRepaired) {
  // sample_count says 5, but only two whole entries (duration + size) and half of a third fit.
  std::string p =
      be32(0x100 | 0x200) + be32(5) + be32(0x80000001u) + be32(9) + be32(0x80000002u) + be32(9) + be32(0x80000003u);
  const std::string bytes = kHead + moof(box("traf", box("trun", p)));
  auto path = write(bytes);
  auto r = fmp4_repair_durations(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2u);
  const std::string after = read_text(path);
  // The half entry's duration is the file's last four bytes and must stay wrapped, so only entries
  // that fit wholly inside the box are read.
  EXPECT_EQ(at(after, after.size() - 4), 0x80000003u);
}

TEST_F(Fmp4Test, HostileAndTruncatedSizesEndTheWalkQuietlyKeepingEarlierRepairs) {
  // The one repairable fragment before each broken tail. Its 0xfffffff0 becomes 1, and the walk
  // then stops at the tail.
  const std::string good = moof(box("traf", trun(0x100, 1, {0xfffffff0u})));
  struct Case {
    const char* what;
    std::string tail;
  };
  const Case cases[] = {
      {"an unfinished last box", be32(1000) + "mdat" + "short"},
      {"a size below its header", be32(4) + "moof" + std::string(16, 0)},
      {"a 64-bit size past the end", be32(1) + "moof" + std::string(4, '\xff') + std::string(4, '\xff') + "xx"},
      {"a 64-bit header cut short", be32(1) + "moof" + "abc"},
      {"a traf child running past its parent",
       moof(box("traf", be32(0x7ffffff0u) + "trun" + be32(0x100) + be32(1) + be32(0x80000000u)))},
      {"children of size 0 and 1", moof(be32(0) + "traf" + be32(1) + "traf")},
      {"a trun of 4 bytes", moof(box("traf", box("trun", be32(0x100))))},
  };
  for (const auto& c : cases) {
    const std::string bytes = kHead + good + c.tail;
    auto path = write(bytes);
    auto r = fmp4_repair_durations(path);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message;
    EXPECT_EQ(*r, 1u) << c.what;
    const std::string after = read_text(path);
    // The file keeps its length and the tail keeps its exact bytes. A stop therefore leaves
    // everything after it untouched and is not reported as an error.
    EXPECT_EQ(after.size(), bytes.size()) << c.what;
    EXPECT_EQ(after.substr(kHead.size() + good.size()), c.tail) << c.what;
  }
}

TEST_F(Fmp4Test, ABoxOfSizeZeroRunsToTheEndAndAMissingFileIsAnIoFailure) {
  std::string fragment = moof(box("traf", trun(0x100, 1, {0x80000000u})));
  // A top-level size of 0 means the box runs to the end of the file, so this moof is still walked
  // and repaired.
  fragment.replace(0, 4, be32(0));
  auto r = fmp4_repair_durations(write(kHead + fragment));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);

  r = fmp4_repair_durations(tmp_.path() / "missing.mp4");
  ASSERT_FALSE(r.has_value());
  // Unlike malformed content, a file that cannot be opened is an error of kind Io.
  EXPECT_EQ(r.error().kind, core::ErrorKind::Io);
}

// ---- a real recording ------------------------------------------------------------------------------

// The packets libavformat reads from the file; -1 when it cannot open it.
int packets_in(const fs::path& path) {
  // Counts the packets av_read_frame yields. The count stays 0 when stream info cannot be found.
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return -1;
  int count = 0;
  if (avformat_find_stream_info(in, nullptr) >= 0) {
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(in, packet) >= 0) {
      ++count;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  avformat_close_input(&in);
  return count;
}

TEST_F(Fmp4Test, ARecordingInterruptedMidRepairStillPlays) {
  const auto source = tmp_.path() / "source.mp4";
  const std::string command =
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 3 -c:v libx264 "
      "-g 10 -movflags frag_keyframe+empty_moov+default_base_moof -y " +
      source.string();
  // The test is skipped, not failed, when ffmpeg or libx264 is unavailable.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "ffmpeg could not make a fragmented file";
  std::string bytes = read_text(source);
  // 3 s of testsrc at 10 fps gives 30 frames, one packet each.
  ASSERT_EQ(packets_in(source), 30);

  // Wrap every default duration, as a writer whose clock went backwards would.
  std::size_t wrapped = 0;
  // The search lands on the box type, so pos + 4 is the version/flags word. The duration follows
  // that word and the track id (8 bytes), then the 8-byte base offset if 0x1 is set and the 4-byte
  // index if 0x2 is set. Every tfhd carrying a default duration gets 0xffffff00.
  for (std::size_t pos = bytes.find("tfhd"); pos != std::string::npos; pos = bytes.find("tfhd", pos + 4)) {
    const std::uint32_t flags = at(bytes, pos + 4) & 0xffffff;
    if (!(flags & 0x8)) continue;
    std::size_t field = pos + 4 + 8 + ((flags & 0x1) ? 8 : 0) + ((flags & 0x2) ? 4 : 0);
    bytes.replace(field, 4, be32(0xffffff00u));
    ++wrapped;
  }
  // More than one fragment must be wrapped, so the torn copies below mix repaired and unrepaired
  // fragments.
  ASSERT_GT(wrapped, 1u);

  auto repaired = write(bytes, "repaired.mp4");
  auto r = fmp4_repair_durations(repaired);
  ASSERT_TRUE(r.has_value());
  // Each wrapped default counts as one repair, after which libavformat reads all 30 packets again.
  EXPECT_EQ(*r, wrapped);
  EXPECT_EQ(packets_in(repaired), 30);

  // A kill part way: the first fragments written back, the rest not yet, one torn in the middle.
  const std::string whole = read_text(repaired);
  // The repair rewrites values in place without changing any size. A prefix of the repaired file
  // joined to the rest of the wrapped file is therefore a possible state after an interruption. A
  // cut may fall inside a box.
  for (std::size_t cut : {bytes.size() / 3, bytes.size() / 2, bytes.size() * 2 / 3}) {
    auto torn = write(whole.substr(0, cut) + bytes.substr(cut), "torn.mp4");
    EXPECT_EQ(packets_in(torn), 30) << "cut at " << cut;
  }
}

// ---- the command --------------------------------------------------------------------------------

TEST(RepairCommand, RepairsACaptureAndRefusesBadNamesAndFilesStillBeingWritten) {
  TestApp app;
  auto& a = app.application().app();
  // Clips live in the media folder currently in use, and the command takes names relative to it.
  const auto folder = media::media_dir_current(*a.states.try_get<media::MediaDir>());
  // Two wrapped durations, so a repair answers 2.
  const std::string bytes = kHead + moof(box("traf", trun(0x100, 2, {0x80000000u, 0x80000000u})));
  std::ofstream(folder / "clip.mp4", std::ios::binary) << bytes;

  auto r = app.call("home", "media_repair_fragments", {{"name", "clip.mp4"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, 2);

  r = app.call("home", "media_repair_fragments", {{"name", "../clip.mp4"}});
  ASSERT_FALSE(r.ok);
  // A name that climbs out of the folder is refused as invalid, with the name in the message.
  EXPECT_EQ(r.value, Json({{"kind", "invalid"}, {"message", "not a media file name: ../clip.mp4"}}));

  r = app.call("home", "media_repair_fragments", {{"name", "gone.mp4"}});
  ASSERT_FALSE(r.ok);
  // A well-formed name for a file that does not exist fails with kind io.
  EXPECT_EQ(r.value["kind"], "io");

  // The recording that runs is still being written: neither its file nor a pause segment is touched.
  std::ofstream(folder / "rec1.mp4", std::ios::binary) << bytes;
  auto state = a.states.try_get<capture::CaptureState>();
  // Marks rec1 as the running recording. The command must then answer busy both for its file and
  // for its pause segment named with .part2.
  state->running.with([](auto& slot) {
    capture::RunningRecording running;
    running.id = "rec1";
    slot = std::move(running);
  });
  for (const char* name : {"rec1.mp4", "rec1.part2.mp4"}) {
    r = app.call("home", "media_repair_fragments", {{"name", name}});
    ASSERT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value["kind"], "busy") << name;
  }
  EXPECT_EQ(read_text(folder / "rec1.mp4"), bytes);
  // Once nothing is running, the same file is repaired.
  state->running.with([](auto& slot) { slot.reset(); });
  r = app.call("home", "media_repair_fragments", {{"name", "rec1.mp4"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, 2);
}

TEST(RepairAtExit, ACameraRecordingMovedIntoPlaceAtExitIsRepaired) {
  TestApp app;
  auto& a = app.application().app();
  const auto folder = media::media_dir_current(*a.states.try_get<media::MediaDir>());
  const std::string bytes = kHead + moof(box("traf", trun(0x100, 1, {0x80000000u})));
  // The file is written under its .partial name, the one it carries while recording.
  std::ofstream(folder / "cam.mp4.partial", std::ios::binary) << bytes;
  a.states.try_get<capture::CaptureState>()->running.with([](auto& slot) {
    capture::RunningRecording camera;  // no session: the page writes its file
    camera.id = "cam";
    slot = std::move(camera);
  });
  // At exit the running camera recording's file moves to its final name, and its wrapped duration
  // becomes 1.
  capture::capture_finalise_on_exit(a);
  EXPECT_FALSE(fs::exists(folder / "cam.mp4.partial"));
  EXPECT_EQ(read_text(folder / "cam.mp4"), kHead + moof(box("traf", trun(0x100, 1, {1}))));
}

}  // namespace
}  // namespace kestrovia::av
