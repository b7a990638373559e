// The export's two native halves on their own: the recording's frames read in order (and after a jump back or
// far ahead), and the file written as drawn frames come, checked with ffprobe and ffmpeg's own decoding: the codec
// pair, the size asked, the length, the pixels where they were drawn, and the sound's speed, level and fade.
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "av/edit_export.h"
#include "support/test_app.h"

namespace kestrovia::av {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int rc = ::pclose(pipe);
  if (status) *status = rc;
  return out;
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

bool have_ffmpeg() { return shell("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null && echo y") == "y\n"; }

std::string probe(const fs::path& file, const std::string& stream, const std::string& entries) {
  auto out = shell("ffprobe -v error " + (stream.empty() ? "" : "-select_streams " + stream) + " -show_entries " + entries +
                   " -of default=noprint_wrappers=1:nokey=1 " + quote(file));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The sound of a file's first channel as float samples at 48 kHz.
std::vector<float> samples_of(const fs::path& file) {
  auto raw = shell("ffmpeg -v error -i " + quote(file) + " -map 0:a:0 -af 'pan=mono|c0=c0' -ar 48000 -f f32le -");
  std::vector<float> out(raw.size() / sizeof(float));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  return out;
}

double rms(const std::vector<float>& s, double from, double to) {
  const auto a = std::size_t(std::max(0.0, from) * 48000), b = std::min(s.size(), std::size_t(to * 48000));
  if (b <= a) return 0;
  double sum = 0;
  for (auto i = a; i < b; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(b - a));
}

// A canvas-sized RGBA frame: the left half red, the right half blue, the top eighth green.
std::string drawn_frame(int width, int height) {
  std::string px(std::size_t(width) * height * 4, '\0');
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = reinterpret_cast<unsigned char*>(&px[(std::size_t(y) * width + x) * 4]);
      if (y < height / 8) p[1] = 255;
      else if (x < width / 2) p[0] = 255;
      else p[2] = 255;
      p[3] = 255;
    }
  }
  return px;
}

// The same frame with its rows in the drawing buffer's order, last row first.
std::string bottom_up(const std::string& px, int width, int height) {
  std::string out(px.size(), '\0');
  const std::size_t row = std::size_t(width) * 4;
  for (int y = 0; y < height; ++y) std::memcpy(&out[std::size_t(height - 1 - y) * row], &px[std::size_t(y) * row], row);
  return out;
}

class EditExportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    tone_ = dir_.path() / "tone.wav";
    // 3 s of a steady 440 Hz tone at 0.5.
    shell("ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=3' -af volume=0.5 " +
          quote(tone_));
    ASSERT_TRUE(fs::exists(tone_));
  }

  fs::path write(const std::string& name, ExportSpec spec, bool rows_bottom_up = false, int frames = 30) {
    const fs::path file = dir_.path() / name;
    auto writer = ExportWriter::open(file, spec);
    EXPECT_TRUE(writer) << (writer ? "" : writer.error().message);
    if (!writer) return file;
    auto px = drawn_frame(spec.canvas_width, spec.canvas_height);
    if (rows_bottom_up) px = bottom_up(px, spec.canvas_width, spec.canvas_height);
    for (int i = 0; i < frames; ++i) {
      auto pushed = (*writer)->push(px, rows_bottom_up);
      EXPECT_TRUE(pushed) << (pushed ? "" : pushed.error().message);
    }
    auto done = (*writer)->finish();
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    return file;
  }

  // A small picture for 3 s at 30 fps, for the sound's cases.
  static ExportSpec sound_spec() {
    ExportSpec spec;
    spec.canvas_width = spec.width = 64;
    spec.canvas_height = spec.height = 36;
    spec.frame_rate = 30;
    spec.duration = 3.0;
    return spec;
  }

  TempDir dir_;
  fs::path tone_;
};

TEST_F(EditExportFiles, EachFormatAndHeightHasItsCodecsSizeLengthAndPixels) {
  struct Case {
    ExportFormat format;
    int height;
    std::string video, audio;
    int width_out, height_out;
  };
  // A 640 × 360 canvas.
  const Case cases[] = {
      {ExportFormat::Mp4, 0, "h264", "aac", 640, 360},   {ExportFormat::Mp4, 480, "h264", "aac", 854, 480},
      {ExportFormat::Webm, 720, "vp9", "opus", 1280, 720}, {ExportFormat::Webm, 0, "vp9", "opus", 640, 360},
      {ExportFormat::Gif, 480, "gif", "", 854, 480},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(export_extension(c.format)) + " " + std::to_string(c.height));
    ExportSpec spec;
    spec.format = c.format;
    spec.canvas_width = 640;
    spec.canvas_height = 360;
    std::tie(spec.width, spec.height) = export_size(640, 360, c.height);
    spec.frame_rate = 30;
    spec.duration = 1.0;
    if (c.format != ExportFormat::Gif) spec.sound.push_back({tone_, 0, 1, 0, 1, 1, 0, 0});
    const bool rows_bottom_up = n % 2 == 1;
    const auto file = write("out" + std::to_string(n++) + "." + export_extension(c.format), spec, rows_bottom_up);
    EXPECT_EQ(probe(file, "v:0", "stream=codec_name"), c.video);
    EXPECT_EQ(probe(file, "v:0", "stream=width"), std::to_string(c.width_out));
    EXPECT_EQ(probe(file, "v:0", "stream=height"), std::to_string(c.height_out));
    EXPECT_EQ(probe(file, "a:0", "stream=codec_name"), c.audio);
    EXPECT_EQ(probe(file, "v:0", "stream=nb_read_frames -count_frames"), "30");
    const double length = std::atof(probe(file, "", "format=duration").c_str());
    EXPECT_NEAR(length, 1.0, c.format == ExportFormat::Webm ? 0.07 : 1.0 / 30 + 1e-3);
    // The first frame as ffmpeg decodes it: green at the top, red on the left, blue on the right.
    auto raw = shell("ffmpeg -v error -i " + quote(file) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(raw.size(), std::size_t(c.width_out) * c.height_out * 3);
    auto at = [&](int x, int y) {
      const auto* p = reinterpret_cast<const unsigned char*>(&raw[(std::size_t(y) * c.width_out + x) * 3]);
      return std::array<int, 3>{p[0], p[1], p[2]};
    };
    auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
      for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 40) return false;
      return true;
    };
    EXPECT_TRUE(near(at(c.width_out / 2, c.height_out / 32), {0, 255, 0}));
    EXPECT_TRUE(near(at(c.width_out / 4, c.height_out * 3 / 4), {255, 0, 0}));
    EXPECT_TRUE(near(at(c.width_out * 3 / 4, c.height_out * 3 / 4), {0, 0, 255}));
  }
}

// The drawn frame in the encoder's own form, as the page's shader makes it: BT.709 at video range, rows of
// `stride` bytes (the width rounded up to four), the luma rows and then the rows of interleaved chroma.
std::string nv12_of(const std::string& rgba, int width, int height) {
  const int stride = (width + 3) / 4 * 4;
  std::string out(std::size_t(stride) * (height + height / 2), '\0');
  auto rgb = [&](int x, int y) {
    const auto* p = reinterpret_cast<const unsigned char*>(&rgba[(std::size_t(y) * width + x) * 4]);
    return std::array<double, 3>{p[0] / 255.0, p[1] / 255.0, p[2] / 255.0};
  };
  auto luma = [](std::array<double, 3> c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out[std::size_t(y) * stride + x] = char(std::lround(16 + 219 * luma(rgb(x, y))));
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width / 2; ++x) {
      std::array<double, 3> c{};
      for (auto [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}})
        for (int i = 0; i < 3; ++i) c[i] += rgb(2 * x + dx, 2 * y + dy)[i] / 4;
      const double l = luma(c);
      auto* row = &out[std::size_t(height + y) * stride];
      row[2 * x] = char(std::lround(128 + 224 * (c[2] - l) / 1.8556));
      row[2 * x + 1] = char(std::lround(128 + 224 * (c[0] - l) / 1.5748));
    }
  }
  return out;
}

TEST_F(EditExportFiles, FramesPushedAsNv12KeepTheirColoursAtAWidthOfNoMultipleOfFour) {
  struct Case {
    ExportFormat format;
    int height;
  };
  for (const auto& c : {Case{ExportFormat::Mp4, 0}, Case{ExportFormat::Webm, 480}}) {
    SCOPED_TRACE(export_extension(c.format));
    ExportSpec spec;
    spec.format = c.format;
    spec.canvas_width = 642;
    spec.canvas_height = 360;
    std::tie(spec.width, spec.height) = export_size(642, 360, c.height);
    spec.frame_rate = 30;
    spec.duration = 0.5;
    const fs::path file = dir_.path() / (std::string("nv12.") + export_extension(c.format));
    auto writer = ExportWriter::open(file, spec);
    ASSERT_TRUE(writer) << writer.error().message;
    EXPECT_EQ((*writer)->nv12_stride(), 644);
    const auto frame = nv12_of(drawn_frame(642, 360), 642, 360);
    EXPECT_FALSE((*writer)->push_nv12(frame.substr(1))) << "a frame of the wrong size is refused";
    for (int i = 0; i < 15; ++i) ASSERT_TRUE((*writer)->push_nv12(frame));
    ASSERT_TRUE((*writer)->finish());
    EXPECT_EQ(probe(file, "v:0", "stream=nb_read_frames -count_frames"), "15");
    const int w = spec.width, h = spec.height;
    auto raw = shell("ffmpeg -v error -i " + quote(file) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(raw.size(), std::size_t(w) * h * 3);
    auto at = [&](int x, int y) {
      const auto* p = reinterpret_cast<const unsigned char*>(&raw[(std::size_t(y) * w + x) * 3]);
      return std::array<int, 3>{p[0], p[1], p[2]};
    };
    auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
      for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 12) return false;
      return true;
    };
    EXPECT_TRUE(near(at(w / 2, h / 32), {0, 255, 0}));
    EXPECT_TRUE(near(at(w / 4, h * 3 / 4), {255, 0, 0}));
    EXPECT_TRUE(near(at(w * 3 / 4, h * 3 / 4), {0, 0, 255}));
    EXPECT_TRUE(near(at(w - 2, h * 3 / 4), {0, 0, 255})) << "the last columns, beside the rows' padding";
  }
  // A GIF is made from colours.
  ExportSpec gif;
  gif.format = ExportFormat::Gif;
  gif.canvas_width = gif.width = 64;
  gif.canvas_height = gif.height = 48;
  gif.duration = 0.1;
  auto writer = ExportWriter::open(dir_.path() / "no.gif", gif);
  ASSERT_TRUE(writer);
  EXPECT_FALSE((*writer)->push_nv12(std::string(64 * 72, '\0')));
}

TEST_F(EditExportFiles, SoundIsSpedUpLevelledFadedAndPlaced) {
  ExportSpec spec = sound_spec();
  // 0..2 s of the tone at twice its speed, heard from 0 s for 1 s with a 500 ms fade in; then 1 s of it at half
  // its level from 2 s. Between 1 s and 2 s nothing is heard.
  spec.sound.push_back({tone_, 0, 2, 0, 2, 1, 0.5, 0});
  spec.sound.push_back({tone_, 0, 1, 2, 1, 0.5, 0, 0});
  const auto file = write("sound.mp4", spec, false, 90);
  const auto s = samples_of(file);
  ASSERT_GT(s.size(), 48000u * 2);
  // The tone's own level, as ffmpeg decodes it.
  const double full = rms(samples_of(tone_), 0.5, 2.5);
  ASSERT_GT(full, 0.01);
  EXPECT_LT(rms(s, 0.0, 0.1), full * 0.3);           // fading in
  EXPECT_NEAR(rms(s, 0.6, 0.95), full, full * 0.1);  // faded in
  EXPECT_LT(rms(s, 1.1, 1.9), full * 0.05);          // the sped-up stretch ended at 1 s
  EXPECT_NEAR(rms(s, 2.1, 2.9), full * 0.5, full * 0.08);
}

// Level my voice: the mix measured first and brought to -16 LUFS, never over -1 dBFS at its peaks, and left
// alone when silent.
TEST(EditExportVoice, TheGainBringsSpeechToANormalLoudnessUnderTheCeiling) {
  struct Case {
    Loudness measured;
    double gain;
  } cases[] = {
      {{-26, 0.05}, std::pow(10.0, 10.0 / 20)},  // quiet: raised 10 dB
      {{-10, 0.9}, std::pow(10.0, -6.0 / 20)},   // loud: lowered 6 dB
      {{-26, 0.5}, std::pow(10.0, -1.0 / 20) / 0.5},  // raised only until its peak reaches the ceiling
      {{}, 1},                                         // silence
  };
  for (const auto& c : cases) EXPECT_NEAR(voice_gain(c.measured), c.gain, 1e-9) << c.measured.lufs;
}

TEST_F(EditExportFiles, AQuietVoiceIsExportedAtANormalLoudness) {
  ExportSpec spec = sound_spec();
  spec.sound.push_back({tone_, 0, 3, 0, 1, 0.1, 0, 0});  // the tone at a tenth: about -26.7 LUFS
  const double quiet = rms(samples_of(write("quiet.mp4", spec, false, 90)), 0.5, 2.5);
  spec.level_voice = true;
  const auto levelled = samples_of(write("levelled.mp4", spec, false, 90));
  // A steady 440 Hz tone in both channels at amplitude a measures -0.691 + 10 log10(a^2) LUFS: -16 LUFS is
  // an amplitude of 0.171, a root mean square of 0.121.
  EXPECT_NEAR(rms(levelled, 0.5, 2.5), 0.121, 0.012);
  EXPECT_GT(rms(levelled, 0.5, 2.5), quiet * 2.5);
}

TEST(EditExportSource, FramesComeInOrderAndAfterJumps) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const fs::path clip = dir.path() / "count.mp4";
  // 4 s at 10 fps whose frame n has the grey level 6 n, a key frame every second.
  shell("ffmpeg -v error -y -f lavfi -i 'nullsrc=s=64x48:r=10:d=4,format=gray,geq=lum=N*6' -c:v libx264 -qp 0 "
        "-g 10 -pix_fmt yuv444p " +
        quote(clip));
  auto source = FrameSource::open(clip);
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ((*source)->info().width, 64);
  EXPECT_EQ((*source)->info().height, 48);
  EXPECT_NEAR((*source)->info().frame_rate, 10, 1e-6);
  EXPECT_NEAR((*source)->info().duration, 4, 0.11);
  EXPECT_FALSE((*source)->info().audio);
  // In order, a frame repeated, a jump back, one far ahead, and a time before the first frame.
  const std::pair<double, int> asks[] = {{0.0, 0},  {0.05, 0}, {0.1, 1},  {0.35, 3}, {1.0, 10},
                                         {0.25, 2}, {3.55, 35}, {3.9, 39}, {0.0, 0}};
  for (auto [at, frame] : asks) {
    auto px = (*source)->frame_at(at);
    ASSERT_TRUE(px) << px.error().message;
    ASSERT_EQ(px->size(), 64u * 48 * 4);
    const int grey = static_cast<unsigned char>((*px)[(20 * 64 + 30) * 4]);
    EXPECT_NEAR(grey, frame * 6, 3) << "at " << at;
  }
}

struct PagePacket {
  double us;
  bool key;
  std::size_t size;
};

std::vector<PagePacket> page_packets(const std::string& batch) {
  std::vector<PagePacket> out;
  for (std::size_t at = 0; at + 13 <= batch.size();) {
    PagePacket p{};
    std::uint32_t size = 0;
    std::memcpy(&p.us, &batch[at], 8);
    p.key = batch[at + 8] == 1;
    std::memcpy(&size, &batch[at + 9], 4);
    p.size = size;
    at += 13 + size;
    EXPECT_LE(at, batch.size());
    out.push_back(p);
  }
  return out;
}

TEST(EditExportSource, PacketsForThePagesDecoderComeInDecodingOrderFromTheKeyFrameBeforeASeek) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const fs::path clip = dir.path() / "count.mp4";
  // 4 s at 10 fps with B-frames, a key frame every second.
  shell("ffmpeg -v error -y -f lavfi -i 'testsrc=s=64x48:r=10:d=4' -c:v libx264 -bf 2 -g 10 -pix_fmt yuv420p " +
        quote(clip));
  auto source = PacketSource::open(clip);
  ASSERT_TRUE(source) << source.error().message;
  ASSERT_TRUE((*source)->config());
  const auto& config = *(*source)->config();
  EXPECT_TRUE(config.codec.starts_with("avc1.")) << config.codec;
  EXPECT_EQ(config.codec.size(), 11u);
  ASSERT_GT(config.description.size(), 7u);
  EXPECT_EQ(config.description[0], 1) << "the avcC record";
  EXPECT_EQ(config.width, 64);
  EXPECT_EQ(config.height, 48);

  std::vector<PagePacket> all;
  for (;;) {
    auto batch = (*source)->next(2048);
    ASSERT_TRUE(batch) << batch.error().message;
    if (batch->empty()) break;
    for (auto p : page_packets(*batch)) all.push_back(p);
  }
  ASSERT_EQ(all.size(), 40u);
  EXPECT_TRUE(all[0].key);
  EXPECT_DOUBLE_EQ(all[0].us, 0);
  std::set<long> times;
  bool reordered = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    times.insert(std::lround(all[i].us / 1000));
    if (i && all[i].us < all[i - 1].us) reordered = true;
  }
  EXPECT_EQ(times.size(), 40u);
  EXPECT_EQ(*times.rbegin(), 3900);
  EXPECT_TRUE(reordered) << "B-frames come after the frame they lean on";

  (*source)->seek(2.35);
  auto from = (*source)->next(1);
  ASSERT_TRUE(from);
  auto first = page_packets(*from);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first[0].key);
  EXPECT_NEAR(first[0].us, 2e6, 1);

  // What no page decoder is given is read by FrameSource instead.
  const fs::path other = dir.path() / "other.mp4";
  shell("ffmpeg -v error -y -f lavfi -i 'testsrc=s=64x48:r=10:d=1' -c:v mpeg4 " + quote(other));
  auto plain = PacketSource::open(other);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE((*plain)->config());
}

// A recording that names its matrix (the recorder writes BT.709) is read by that matrix, as the studio's player
// and ffmpeg show it, whatever it names; one that names none by the default.
TEST(EditExportSource, FramesAreReadByTheMatrixTheRecordingNames) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  for (const std::string tags : {"-colorspace bt709 -color_primaries bt709 -color_trc bt709", ""}) {
    const fs::path clip = dir.path() / "red.mp4";
    shell("ffmpeg -v error -y -f lavfi -i 'color=c=0xE3353B:s=64x48:r=10:d=1' -vf format=rgb24 -c:v libx264 -qp 0 "
          "-pix_fmt yuv444p " + tags + " " + quote(clip));
    // ffmpeg's own reading of the same frame.
    const std::string want = shell("ffmpeg -v error -i " + quote(clip) +
                                   " -frames:v 1 -vf scale=in_color_matrix=auto -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(want.size(), 64u * 48 * 3) << tags;
    auto source = FrameSource::open(clip);
    ASSERT_TRUE(source) << source.error().message;
    auto px = (*source)->frame_at(0);
    ASSERT_TRUE(px) << px.error().message;
    const std::size_t at = 20 * 64 + 30;
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(int(static_cast<unsigned char>((*px)[at * 4 + c])), int(static_cast<unsigned char>(want[at * 3 + c])), 3)
          << "channel " << c << " with " << (tags.empty() ? "no tags" : tags);
    }
  }
}

}  // namespace
}  // namespace kestrovia::av
