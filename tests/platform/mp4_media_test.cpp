// The MP4 layer: files written from BGRA frames and float sound, read back through libavformat and
// the decoders (sizes, counts, durations, colours, the tone), segments joined by stream copy, and the
// errors of each part.

#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/decode_media.h"
#include "platform/media/av_util.h"
#include "platform/media/mp4_encoder.h"
#include "platform/media/mp4_fragments.h"
#include "platform/media/mp4_join.h"
#include "platform/media/mp4_probe.h"
#include "platform/media/mp4_writer.h"
#include "support/test_app.h"

namespace kestrovia::platform::media {
namespace {

namespace fs = std::filesystem;
using test::decode;
using testing::TempDir;

constexpr int kFps = 30;
constexpr int kRate = 48000;
constexpr double kFrame = 1.0 / kFps;

// Four quadrants (red, green, blue, white) and a black bar that moves along the middle band, so
// frames differ but the quadrant centres stay put. `stride_pad` leaves unused pixels after each row.
class Pattern {
 public:
  Pattern(int width, int height, int stride_pad = 0)
      : width_(width), height_(height), stride_((width + stride_pad) * 4), pixels_(stride_ * height) {}

  BgraFrame frame(int index) {
    for (int y = 0; y < height_; ++y) {
      std::uint8_t* row = pixels_.data() + static_cast<std::size_t>(stride_) * y;
      for (int x = 0; x < width_; ++x) {
        std::uint8_t b = 0, g = 0, r = 0;
        const bool left = x < width_ / 2, top = y < height_ / 2;
        if (top && left) r = 255;
        if (top && !left) g = 255;
        if (!top && left) b = 255;
        if (!top && !left) r = g = b = 255;
        const bool band = y >= height_ * 7 / 16 && y < height_ * 9 / 16;
        if (band && (x - index * 4 + width_) % width_ < width_ / 20) r = g = b = 0;
        row[x * 4 + 0] = b;
        row[x * 4 + 1] = g;
        row[x * 4 + 2] = r;
        row[x * 4 + 3] = 255;
      }
    }
    return BgraFrame{pixels_.data(), width_, height_, stride_, std::int64_t{index} * 1'000'000 / kFps};
  }

 private:
  int width_, height_, stride_;
  std::vector<std::uint8_t> pixels_;
};

// Stereo 440 Hz at half scale, continuing from sample `first`.
std::vector<float> tone(std::int64_t first, int count) {
  std::vector<float> out(static_cast<std::size_t>(count) * 2);
  for (int i = 0; i < count; ++i) {
    const float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * double(first + i) / kRate));
    out[2 * i] = out[2 * i + 1] = v;
  }
  return out;
}

Mp4WriterOptions options(int width = 320, int height = 240, bool sound = true) {
  Mp4WriterOptions o;
  o.video.width = width;
  o.video.height = height;
  o.video.fps = kFps;
  if (sound) o.audio = AudioSettings{.sample_rate = kRate, .channels = 2, .bitrate = 96000};
  return o;
}

// `frames` frames of the pattern and, with sound, the tone alongside them.
void write_file(const fs::path& path, int frames, Mp4WriterOptions o, Pattern pattern = Pattern(320, 240)) {
  auto writer = Mp4Writer::open(path, o);
  ASSERT_TRUE(writer) << writer.error().message;
  const int per_frame = kRate / kFps;
  for (int i = 0; i < frames; ++i) {
    auto frame = pattern.frame(i);
    ASSERT_TRUE((*writer)->push_video(frame));
    if (o.audio) {
      ASSERT_TRUE((*writer)->push_audio(tone(std::int64_t{i} * per_frame, per_frame), frame.pts_us));
    }
  }
  auto done = (*writer)->finish();
  ASSERT_TRUE(done) << done.error().message;
}

// The quadrant centres of a decoded picture against BT.709 limited-range values of pure red, green,
// blue and white: a swapped channel order, a wrong stride or the BT.601 matrix all miss them.
void expect_quadrants(const AVFrame* picture) {
  ASSERT_NE(picture, nullptr);
  ASSERT_EQ(picture->format, AV_PIX_FMT_YUV420P);
  struct Expect {
    const char* name;
    double x, y;
    int Y, U, V;
  };
  const Expect expected[] = {
      {"red", 0.25, 0.25, 63, 102, 240},
      {"green", 0.75, 0.25, 173, 42, 26},
      {"blue", 0.25, 0.75, 32, 240, 118},
      {"white", 0.75, 0.75, 235, 128, 128},
  };
  for (const auto& e : expected) {
    const int x = static_cast<int>(e.x * picture->width), y = static_cast<int>(e.y * picture->height);
    const int Y = picture->data[0][y * picture->linesize[0] + x];
    const int U = picture->data[1][(y / 2) * picture->linesize[1] + x / 2];
    const int V = picture->data[2][(y / 2) * picture->linesize[2] + x / 2];
    EXPECT_NEAR(Y, e.Y, 4) << e.name;
    EXPECT_NEAR(U, e.U, 4) << e.name;
    EXPECT_NEAR(V, e.V, 4) << e.name;
  }
}

struct PacketTimes {
  std::vector<std::int64_t> dts, pts, duration;
  AVRational time_base{};
};

// The packets of each stream in file order, as a player reads them.
std::vector<PacketTimes> packet_times(const fs::path& path) {
  auto input = open_input(path, false);
  EXPECT_TRUE(input);
  if (!input) return {};
  AVFormatContext* in = input->get();
  std::vector<PacketTimes> out(in->nb_streams);
  for (unsigned i = 0; i < in->nb_streams; ++i) out[i].time_base = in->streams[i]->time_base;
  PacketPtr packet(av_packet_alloc());
  while (av_read_frame(in, packet.get()) == 0) {
    auto& t = out[packet->stream_index];
    t.dts.push_back(packet->dts);
    t.pts.push_back(packet->pts);
    t.duration.push_back(packet->duration);
    av_packet_unref(packet.get());
  }
  return out;
}

class Mp4MediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_ERROR); }  // x264 reports its statistics otherwise

  fs::path file(const std::string& name) const { return dir_.path() / name; }

  TempDir dir_;
};

TEST_F(Mp4MediaTest, TwoSecondsWithSoundReadBackAsRecorded) {
  const auto path = file("rec.mp4");
  write_file(path, 2 * kFps, options());

  auto info = mp4_probe(path);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_NEAR(info->duration, 2.0, kFrame);
  ASSERT_EQ(info->streams.size(), 2u);
  const auto* video = info->first(StreamKind::Video);
  const auto* audio = info->first(StreamKind::Audio);
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(video->width, 320);
  EXPECT_EQ(video->height, 240);
  EXPECT_EQ(video->frames, 2 * kFps);
  EXPECT_NEAR(video->duration, 2.0, kFrame / 2);
  EXPECT_EQ(audio->codec, "aac");
  EXPECT_EQ(audio->sample_rate, kRate);
  EXPECT_EQ(audio->channels, 2);
  EXPECT_NEAR(audio->duration, 2.0, kFrame);

  auto decoded = decode(path);
  expect_quadrants(decoded.first_picture.get());
  // The tone: its level and its pitch (zero crossings over one second from 0.5 s on, past the
  // encoder's lead-in).
  ASSERT_GE(decoded.left.size(), std::size_t{kRate} * 3 / 2);
  double energy = 0;
  int crossings = 0;
  for (int i = kRate / 2; i < kRate / 2 + kRate; ++i) {
    energy += decoded.left[i] * decoded.left[i];
    if ((decoded.left[i - 1] < 0) != (decoded.left[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(std::sqrt(energy / kRate), 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(crossings, 880, 4);
}

// Frames larger than the file and with padded rows are scaled down; no sound stream is made.
TEST_F(Mp4MediaTest, VideoOnlyFromLargerPaddedFrames) {
  const auto path = file("video.mp4");
  write_file(path, kFps, options(320, 240, false), Pattern(640, 480, 24));

  auto info = mp4_probe(path);
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_EQ(info->streams.size(), 1u);
  EXPECT_EQ(info->streams[0].kind, StreamKind::Video);
  EXPECT_EQ(info->streams[0].width, 320);
  EXPECT_EQ(info->streams[0].frames, kFps);
  EXPECT_NEAR(info->duration, 1.0, kFrame);
  expect_quadrants(decode(path).first_picture.get());
}

// Whatever the worker managed, every accepted frame was either encoded into the file or counted as
// dropped, and the file holds exactly the encoded ones.
TEST_F(Mp4MediaTest, WorkerModeEncodesOrCountsEveryFrame) {
  const auto path = file("worker.mp4");
  auto o = options();
  o.queue_frames = 2;
  auto writer = Mp4Writer::open(path, o);
  ASSERT_TRUE(writer) << writer.error().message;
  Pattern pattern(320, 240);
  for (int i = 0; i < 60; ++i) {
    auto frame = pattern.frame(i);
    ASSERT_TRUE((*writer)->push_video(frame));
    ASSERT_TRUE((*writer)->push_audio(tone(i * 1600, 1600), frame.pts_us));
  }
  ASSERT_TRUE((*writer)->finish());
  const auto stats = (*writer)->stats();
  EXPECT_EQ(stats.frames_pushed, 60u);
  EXPECT_EQ(stats.frames_encoded + stats.frames_dropped, 60u);
  EXPECT_GT(stats.frames_encoded, 0u);

  auto info = mp4_probe(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first(StreamKind::Video)->frames, static_cast<std::int64_t>(stats.frames_encoded));
  EXPECT_NEAR(info->first(StreamKind::Audio)->duration, 2.0, kFrame);
  // Queued frames are converted before they wait; the colours are the same as when encoded at once.
  expect_quadrants(decode(path).first_picture.get());
}

// A producer thread keeps pushing while the owner finishes: the producer is refused from then on,
// nothing it had pushed is lost, and the file is complete.
TEST_F(Mp4MediaTest, FinishWhileAnotherThreadPushes) {
  for (std::size_t queue : {std::size_t{0}, std::size_t{4}}) {
    SCOPED_TRACE(queue);
    const auto path = file(fmt::format("race{}.mp4", queue));
    auto o = options(320, 240, false);
    o.queue_frames = queue;
    auto writer = Mp4Writer::open(path, o);
    ASSERT_TRUE(writer);
    Mp4Writer& w = **writer;
    core::VoidResult refusal;
    std::thread producer([&] {
      Pattern pattern(320, 240);
      for (int i = 0;; ++i) {
        refusal = w.push_video(pattern.frame(i));
        if (!refusal) return;
      }
    });
    while (w.stats().frames_pushed < 10) std::this_thread::yield();
    auto done = w.finish();
    producer.join();
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error(),
              core::AppError::invalid(fmt::format("the recording is already finished: {}", path.string())));
    const auto stats = w.stats();
    EXPECT_EQ(stats.frames_encoded + stats.frames_dropped, stats.frames_pushed);
    auto info = mp4_probe(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->first(StreamKind::Video)->frames, static_cast<std::int64_t>(stats.frames_encoded));
    EXPECT_EQ(w.finish(), done);  // a second finish answers the first one's outcome
  }
}

TEST_F(Mp4MediaTest, RefusesUnusableSettingsAndPushes) {
  struct Case {
    const char* name;
    Mp4WriterOptions options;
    std::string message;
  };
  auto odd = options(321, 240);
  auto preset = options();
  preset.video.preset = "quick";
  auto mono = options();
  mono.audio->channels = 9;
  const Case cases[] = {
      {"odd width", odd, "the video size must be positive even numbers: 321x240"},
      {"preset", preset, "unknown x264 preset: quick"},
      {"channels", mono, "unusable sound settings: 48000 Hz, 9 channels, 96000 bits per second"},
  };
  for (const auto& c : cases) {
    auto writer = Mp4Writer::open(file("bad.mp4"), c.options);
    ASSERT_FALSE(writer) << c.name;
    EXPECT_EQ(writer.error(), core::AppError::invalid(c.message)) << c.name;
    EXPECT_FALSE(fs::exists(file("bad.mp4"))) << c.name;
  }

  const auto path = file("pushes.mp4");
  auto writer = Mp4Writer::open(path, options(320, 240, false));
  ASSERT_TRUE(writer);
  Pattern pattern(320, 240);
  ASSERT_TRUE((*writer)->push_video(pattern.frame(1)));
  EXPECT_EQ((*writer)->push_video(pattern.frame(1)),
            core::fail(core::AppError::invalid("frame time 33333 µs is not after the previous frame's 33333 µs")));
  auto narrow = pattern.frame(2);
  narrow.stride = 100;
  EXPECT_EQ((*writer)->push_video(narrow).error().kind, core::ErrorKind::Invalid);
  EXPECT_EQ((*writer)->push_audio(tone(0, 10), 0),
            core::fail(core::AppError::invalid(fmt::format("{} is written without sound", path.string()))));
  EXPECT_TRUE((*writer)->finish());
  EXPECT_EQ((*writer)->stats().frames_encoded, 1u);
}

TEST_F(Mp4MediaTest, FileThatCannotBeCreated) {
  const auto taken = file("taken.mp4");
  std::ofstream(taken) << "an earlier recording";
  struct Case {
    fs::path path;
    bool replace;
    std::string reason;
  };
  const Case cases[] = {
      {file("missing/rec.mp4"), false, "No such file or directory"},
      {file("missing/rec.mp4"), true, "No such file or directory"},
      {taken, false, "File exists"},
      {dir_.path(), true, "Is a directory"},
  };
  for (const auto& c : cases) {
    auto o = options();
    o.replace_existing = c.replace;
    auto writer = Mp4Writer::open(c.path, o);
    ASSERT_FALSE(writer) << c.path;
    EXPECT_EQ(writer.error(), core::AppError::io(fmt::format("could not create {}: {}", c.path.string(), c.reason)));
  }
  std::ifstream in(taken);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "an earlier recording");
}

// While recording, the file only grows at its end: the media data comes first and the index is
// appended by finish(). Asked for, faststart moves the index to the front when the file is finished.
TEST_F(Mp4MediaTest, IndexAtTheEndUnlessFaststart) {
  for (bool faststart : {false, true}) {
    const auto path = file(faststart ? "front.mp4" : "end.mp4");
    auto o = options(320, 240, false);
    o.faststart = faststart;
    write_file(path, 5, o);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto moov = bytes.find("moov"), mdat = bytes.find("mdat");
    ASSERT_NE(moov, std::string::npos);
    ASSERT_NE(mdat, std::string::npos);
    EXPECT_EQ(moov < mdat, faststart);
    auto info = mp4_probe(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->streams[0].frames, 5);
  }
}

// A fragmented file as a writer that dies leaves it: copies taken while it grows (the process killed at
// that moment), one of them also cut in the middle of a fragment (killed mid-write). Each plays up to its
// last complete fragment once the cut tail is gone, and joins into a plain MP4; the finished file says so.
TEST_F(Mp4MediaTest, AFragmentedFilePlaysUpToItsLastFragmentWhileItGrows) {
  const auto path = file("growing.mp4");
  auto o = options();
  o.fragmented = true;
  o.mark = "made by this test";
  auto writer = Mp4Writer::open(path, o);
  ASSERT_TRUE(writer) << writer.error().message;
  Pattern pattern(320, 240);
  const int per_frame = kRate / kFps;
  for (int i = 0; i < 4 * kFps; ++i) {
    auto frame = pattern.frame(i);
    ASSERT_TRUE((*writer)->push_video(frame));
    ASSERT_TRUE((*writer)->push_audio(tone(std::int64_t{i} * per_frame, per_frame), frame.pts_us));
    if (i == 0) fs::copy_file(path, file("at-start.mp4"));
    if (i == 3 * kFps) fs::copy_file(path, file("at-3s.mp4"));
  }
  ASSERT_TRUE((*writer)->finish());
  {
    // The cut lands inside the last fragment that the copy at 3 s holds.
    auto whole = mp4_fragments(file("at-3s.mp4"));
    ASSERT_TRUE(whole);
    fs::copy_file(file("at-3s.mp4"), file("torn.mp4"));
    fs::resize_file(file("torn.mp4"), whole->size - 100);
  }

  auto finished = mp4_fragments(path, "made by this test");
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_TRUE(finished->marked);
  EXPECT_FALSE(mp4_fragments(path, "made by another")->marked);
  EXPECT_TRUE(finished->fragmented);
  EXPECT_TRUE(finished->finished);
  EXPECT_GE(finished->fragments, 4u);
  EXPECT_EQ(finished->playable_end, finished->size);

  auto empty = mp4_cut_unfinished_tail(file("at-start.mp4"));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->fragmented);
  EXPECT_FALSE(empty->finished);
  EXPECT_EQ(empty->fragments, 0u);

  // The copy at 3 s holds the fragments that ended by then; the torn one loses the last of them.
  for (auto [name, at_least] : {std::pair{"at-3s.mp4", 1.4}, std::pair{"torn.mp4", 0.9}}) {
    SCOPED_TRACE(name);
    auto cut = mp4_cut_unfinished_tail(file(name));
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_FALSE(cut->finished);
    EXPECT_GE(cut->fragments, 1u);
    EXPECT_EQ(fs::file_size(file(name)), cut->playable_end);
    // A fragment at least every half second; the encoder holds back a few frames of its own.
    auto decoded = decode(file(name));
    EXPECT_GT(decoded.video_end, at_least);
    EXPECT_LE(decoded.video_end, 3.0 + kFrame);
    expect_quadrants(decoded.last_picture.get());

    const auto plain = file(std::string("plain-") + name);
    auto joined = mp4_join({file(name)}, plain);
    ASSERT_TRUE(joined) << joined.error().message;
    auto layout = mp4_fragments(plain);
    ASSERT_TRUE(layout);
    EXPECT_FALSE(layout->fragmented);
    auto info = mp4_probe(plain);
    ASSERT_TRUE(info);
    EXPECT_NEAR(info->first(StreamKind::Video)->duration, decoded.pictures * kFrame, kFrame / 2);
    EXPECT_EQ(info->first(StreamKind::Video)->frames, decoded.pictures);
  }

  std::ofstream(file("text.mp4")) << "not a movie at all";
  EXPECT_FALSE(mp4_fragments(file("text.mp4")));
  EXPECT_FALSE(mp4_fragments(file("missing.mp4")));
}

// Whenever a fragmented file's writer dies, what it was given up to about three quarters of a second
// earlier is on disk: from the start of the file (its first fragment does not wait a whole second), and
// also when the encoder holds many frames back (the fragments are then shorter).
TEST_F(Mp4MediaTest, AFragmentedFileIsOnDiskUpToLessThanASecondBehindItsFrames) {
  struct Case {
    const char* name;
    int lookahead;  // frames the rate control looks ahead; -1: as a recording is encoded
  };
  for (const auto& c : {Case{"recording", -1}, Case{"held", 12}}) {
    SCOPED_TRACE(c.name);
    const auto path = file(fmt::format("{}.mp4", c.name));
    auto o = options();
    o.video = recording_video_settings(320, 240, kFps);
    if (c.lookahead >= 0) o.video.lookahead = c.lookahead;
    o.fragmented = true;
    auto writer = Mp4Writer::open(path, o);
    ASSERT_TRUE(writer) << writer.error().message;
    Pattern pattern(320, 240);
    const int per_frame = kRate / kFps;
    double worst = 0;
    int snapshots = 0;
    for (int i = 0; i < 3 * kFps; ++i) {
      auto frame = pattern.frame(i);
      ASSERT_TRUE((*writer)->push_video(frame));
      ASSERT_TRUE((*writer)->push_audio(tone(std::int64_t{i} * per_frame, per_frame), frame.pts_us));
      if (i % 3 != 2) continue;
      // The file as a process killed now leaves it.
      const auto copy = file(fmt::format("{}-{}.mp4", c.name, snapshots++));
      fs::copy_file(path, copy);
      auto layout = mp4_cut_unfinished_tail(copy);
      ASSERT_TRUE(layout) << layout.error().message;
      const double kept = layout->fragments > 0 ? decode(copy).video_end : 0;
      const double given = (i + 1) * kFrame;
      worst = std::max(worst, given - kept);
    }
    EXPECT_LT(worst, 0.8 + kFrame);
    ASSERT_TRUE((*writer)->finish());
  }
}

// Limits the size of files this process writes for as long as it lives; a write past the limit
// fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

// The disk refuses more data in the middle of a recording: the push that meets the failure (or,
// with the worker, the next one) answers it, later pushes and finish() answer the same error.
TEST_F(Mp4MediaTest, WriteFailureIsKeptAndAnswered) {
  for (std::size_t queue : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(queue);
    const auto path = file(fmt::format("full{}.mp4", queue));
    const auto expected = core::AppError::io(fmt::format("could not write {}: File too large", path.string()));
    FileSizeLimit limit(256 * 1024);
    auto o = options(320, 240, false);
    o.queue_frames = queue;
    auto writer = Mp4Writer::open(path, o);
    ASSERT_TRUE(writer) << writer.error().message;
    // Noise, so that the encoder's output passes the limit within a few dozen frames.
    std::vector<std::uint8_t> pixels(320 * 240 * 4);
    std::uint32_t seed = 1;
    core::VoidResult pushed;
    for (int i = 0; i < 600 && pushed; ++i) {
      for (auto& p : pixels) p = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
      pushed = (*writer)->push_video(BgraFrame{pixels.data(), 320, 240, 320 * 4, std::int64_t{i} * 33333});
      // With the worker, let it take each frame before the next, so a busy machine drops none and the
      // file still grows past the limit.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (pushed && queue > 0 && std::chrono::steady_clock::now() < until) {
        auto st = (*writer)->stats();
        if (st.frames_encoded + st.frames_dropped >= static_cast<std::uint64_t>(i) + 1) break;
        std::this_thread::yield();
      }
    }
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), expected);
    EXPECT_EQ((*writer)->push_video(BgraFrame{pixels.data(), 320, 240, 320 * 4, 100'000'000}).error(), expected);
    EXPECT_EQ((*writer)->finish(), core::fail(expected));
  }
}

// A replaced path whose header cannot be written is reported and left where it is: only files the
// writer made itself are removed again.
TEST_F(Mp4MediaTest, HeaderFailureLeavesAReplacedPathAlone) {
  const fs::path full = "/dev/full";
  if (!fs::exists(full)) GTEST_SKIP() << "no /dev/full";
  auto o = options();
  o.replace_existing = true;
  auto writer = Mp4Writer::open(full, o);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), core::AppError::io("could not write /dev/full: No space left on device"));
  EXPECT_TRUE(fs::exists(full));
}

TEST_F(Mp4MediaTest, JoinsSegmentsIntoOneContinuousFile) {
  const int lengths[] = {30, 15, 21};  // frames: 1 s, 0.5 s, 0.7 s
  std::vector<fs::path> segments;
  for (int i = 0; i < 3; ++i) {
    segments.push_back(file(fmt::format("seg{}.mp4", i)));
    write_file(segments.back(), lengths[i], options());
  }
  const auto joined = file("joined.mp4");
  auto done = mp4_join(segments, joined);
  ASSERT_TRUE(done) << done.error().message;

  auto info = mp4_probe(joined);
  ASSERT_TRUE(info);
  EXPECT_NEAR(info->duration, 2.2, 2 * kFrame);
  ASSERT_EQ(info->streams.size(), 2u);
  EXPECT_EQ(info->first(StreamKind::Video)->frames, 66);
  EXPECT_NEAR(info->first(StreamKind::Video)->duration, 2.2, kFrame / 2);
  EXPECT_NEAR(info->first(StreamKind::Audio)->duration, 2.2, 2 * kFrame);
  for (const auto& s : segments) EXPECT_TRUE(fs::exists(s));  // the caller removes the segments

  auto times = packet_times(joined);
  ASSERT_EQ(times.size(), 2u);
  for (const auto& t : times) {
    for (std::size_t i = 1; i < t.dts.size(); ++i) ASSERT_GT(t.dts[i], t.dts[i - 1]) << "packet " << i;
  }
  // Video: presentation times 0, 1, 2, ... frames with neither a gap nor an overlap at the joins.
  auto pts = times[0].pts;
  std::sort(pts.begin(), pts.end());
  const double tick = av_q2d(times[0].time_base);
  for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_NEAR(pts[i] * tick, i * kFrame, 0.001) << "frame " << i;
  // Sound: each packet starts where the previous one ended.
  const auto& a = times[1];
  for (std::size_t i = 1; i < a.pts.size(); ++i)
    ASSERT_EQ(a.pts[i], a.pts[i - 1] + a.duration[i - 1]) << "packet " << i;

  expect_quadrants(decode(joined).first_picture.get());
}

TEST_F(Mp4MediaTest, JoinRefusesSegmentsItCannotUse) {
  const auto good = file("good.mp4");
  write_file(good, 10, options());
  const auto small = file("small.mp4");
  write_file(small, 10, options(160, 120), Pattern(160, 120));
  const auto silent = file("silent.mp4");
  write_file(silent, 10, options(320, 240, false));
  const auto empty = file("empty.mp4");
  ASSERT_TRUE((*Mp4Writer::open(empty, options()))->finish());
  const auto text = file("notes.mp4");
  std::ofstream(text) << "not a movie";
  const auto missing = file("missing.mp4");
  const auto out = file("out.mp4");

  struct Case {
    const char* name;
    std::vector<fs::path> segments;
    core::AppError error;
  };
  const Case cases[] = {
      {"none", {}, core::AppError::invalid("no segments to join")},
      {"missing",
       {good, missing},
       core::AppError::io(fmt::format("could not read {}: No such file or directory", missing.string()))},
      {"not media",
       {good, text},
       core::AppError::capture(
           fmt::format("could not read {}: Invalid data found when processing input", text.string()))},
      {"empty", {good, empty}, core::AppError::capture(fmt::format("segment {} holds no media", empty.string()))},
      {"size",
       {good, small},
       core::AppError::capture(fmt::format("segment {} does not match the first segment: stream 0 is h264 160x120 "
                                           "instead of h264 320x240",
                                           small.string()))},
      {"streams",
       {good, silent},
       core::AppError::capture(
           fmt::format("segment {} does not match the first segment: it has 1 audio and video streams instead of 2",
                       silent.string()))},
      {"output is a segment",
       {good, out},
       core::AppError::invalid(fmt::format("the joined file must not be one of its segments: {}", out.string()))},
  };
  for (const auto& c : cases) {
    auto done = mp4_join(c.segments, out);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }

  const auto blocked = file("missing/out.mp4");
  EXPECT_EQ(mp4_join({good}, blocked).error(),
            core::AppError::io(fmt::format("could not create {}: No such file or directory", blocked.string())));
}

TEST_F(Mp4MediaTest, ProbeErrors) {
  const auto missing = file("missing.mp4");
  EXPECT_EQ(mp4_probe(missing).error(),
            core::AppError::io(fmt::format("could not read {}: No such file or directory", missing.string())));
  const auto text = file("notes.mp4");
  std::ofstream(text) << "not a movie";
  EXPECT_EQ(mp4_probe(text).error().kind, core::ErrorKind::Capture);
}

// The first packet out of the encoder finds no packet held, whose decoding time is still unset (the lowest
// int64): the held packet's length used to be that difference, a signed overflow.
TEST(Mp4PacketGap, IsTheDistanceOfTwoSetTimesElseUnknown) {
  constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t next, held, gap;
  };
  const Case cases[] = {
      {-6000, kUnset, 0},  // the first packet with B-frames starts before zero
      {0, kUnset, 0},      // and without them at zero
      {3000, kUnset, 0},
      {kUnset, 0, 0},
      {3000, 0, 3000},
      {0, -6000, 6000},
      {kMax, -1, 0},  // no wrap-around
  };
  for (const auto& c : cases) EXPECT_EQ(packet_gap(c.next, c.held), c.gap) << c.next << " after " << c.held;
}

}  // namespace
}  // namespace kestrovia::platform::media
