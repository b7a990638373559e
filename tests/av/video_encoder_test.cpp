/*
 * Tests the native video encoder at two levels. The lower level calls the checks and pixel
 * converters directly and drives EncoderState sessions through open_session, find_session,
 * send_request and remove_session. The upper level sends video_encoder_* calls from the windows of
 * a TestApp. Push bodies are built with frame_header and push_body, and answers are read back with
 * parse_packet. Decoded pictures are compared by luma PSNR against the same BGRA picture run
 * through the encoder's own conversion. The fixture opens three windows before each test, and
 * state() reaches the shared EncoderState so tests can count sessions and shorten timings.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "av/video_encoder.h"
#include "support/test_app.h"
#include "video_support.h"

namespace kestrovia::av {
namespace {

using namespace test;
using testing::CallResult;
using testing::TestApp;

// Both sides are even, so the half-width chroma planes in luma_psnr divide them exactly.
constexpr int kWidth = 160;
constexpr int kHeight = 96;
constexpr double kFps = 30;

// Builds the object form of a configuration; the frame rate travels under the key "frameRate".
Json config_json(int width = kWidth, int height = kHeight, std::uint32_t bitrate = 800'000, double fps = kFps) {
  return Json{{"width", width}, {"height", height}, {"bitrate", bitrate}, {"frameRate", fps}};
}

// The JSON value a refused call answers with, always of kind "invalid".
Json invalid(const std::string& message) {
  return Json{{"kind", "invalid"}, {"message", message}};
}

TEST(VideoConfig, TheChecksOfTheConfiguration) {
  struct Case {
    VideoConfig config;
    bool ok;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each bound is probed on both sides: bitrate 1 to 1,000,000,000 passes while 0 and
  // 1,000,000,001 fail, and frame rate 1 to 240 passes while 0.5, 240.5 and infinity fail.
  const Case cases[] = {
      {{16384, 4096, 1, 240}, true},
      {{1920, 1080, 8'000'000, 30}, true},
      {{1921, 1080, 1, 30}, false},
      {{1920, 0, 1, 30}, false},
      {{16386, 2, 1, 30}, false},
      {{8194, 8192, 1, 30}, false},
      {{16384, 4098, 1, 30}, false},
      {{2, 2, 0, 30}, false},
      {{2, 2, 1'000'000'001, 30}, false},
      {{2, 2, 1'000'000'000, 30}, true},
      {{2, 2, 1, 0.5}, false},
      {{2, 2, 1, 240.5}, false},
      {{2, 2, 1, inf}, false},
      {{2, 2, 1, 1}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_config(c.config).has_value(), c.ok)
        << c.config.width << "x" << c.config.height << " " << c.config.bitrate << " " << c.config.frame_rate;
  }
  // The configuration may come as an array of the four values.
  auto decoded = core::decode_json<VideoConfig>(Json::array({16, 8, 1000, 29.97}));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (VideoConfig{16, 8, 1000, 29.97}));
  // A three-element array lacks the frame rate and is refused, as is the object form without
  // "frameRate" below.
  EXPECT_FALSE(core::decode_json<VideoConfig>(Json::array({16, 8, 1000})).has_value());
  EXPECT_FALSE(core::decode_json<VideoConfig>(Json{{"width", 16}, {"height", 8}, {"bitrate", 1}}).has_value());
}

TEST(VideoFrames, TheChecksOfAPushedFrame) {
  // A 2x2 picture at 4 bytes per pixel is 16 bytes, so substr(1) leaves 15 and trips the length
  // check.
  const std::string pixels(2 * 2 * 4, '\x01');
  struct Case {
    std::string body;
    std::optional<double> last;
    const char* message;  // null: accepted
  };
  const double nan = std::nan("");
  // The limits are time 0 to 31,536,000 and duration 0 to 60, with flag and order each 0 or 1.
  // `last` is the previous timestamp: an equal time fails, a step of 0.0000001 after 1.0 still
  // counts as no increase, and 1.5 passes.
  const Case cases[] = {
      {frame_header(0, 0, 0, 1) + pixels, std::nullopt, nullptr},
      {frame_header(31'536'000, 60, 1, 0) + pixels, std::nullopt, nullptr},
      {frame_header(0, 0, 0, 1) + pixels.substr(1), std::nullopt, "Native video frame has the wrong byte length"},
      {frame_header(-1, 0, 0, 1) + pixels, std::nullopt, "Invalid native video frame timing or format"},
      {frame_header(31'536'000.5, 0, 0, 1) + pixels, std::nullopt, "Invalid native video frame timing or format"},
      {frame_header(nan, 0, 0, 1) + pixels, std::nullopt, "Invalid native video frame timing or format"},
      {frame_header(0, 60.5, 0, 1) + pixels, std::nullopt, "Invalid native video frame timing or format"},
      {frame_header(0, 0, 2, 1) + pixels, std::nullopt, "Invalid native video frame timing or format"},
      {frame_header(0, 0, 0, 2) + pixels, std::nullopt, "Invalid native video frame timing or format"},
      {frame_header(0, 0, 0, 1) + pixels, 0.0, "Native video frame timestamps must increase"},
      {frame_header(1.0000001, 0, 0, 1) + pixels, 1.0, "Native video frame timestamps must increase"},
      {frame_header(1.5, 0, 0, 1) + pixels, 1.0, nullptr},
  };
  for (auto c : cases) {
    auto r = check_frame(c.body, 2, 2, c.last);
    if (c.message == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, so r.error() is read
      // only when r holds an error.
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().kind, core::ErrorKind::Invalid);
    }
  }
}

// The encoder reads R, G, B, A pixels in their own order: the same picture in either order gives the same planes.
TEST(VideoFrames, RgbaAndBgraPixelsConvertAlike) {
  // Even sides keep the 4:2:0 chroma planes at exactly half width and height.
  constexpr int kW = 6, kH = 4;
  const std::string bgra = bgra_picture(kW, kH, 3);
  std::string rgba = bgra;
  // Swapping bytes 0 and 2 of each pixel turns the BGRA picture into the same picture in RGBA
  // order.
  for (std::size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  auto planes = [&](const std::string& pixels, auto convert) {
    // Y takes kW*kH bytes, then U and V a quarter each. For 6x4: 24 + 6 + 6 = 36, with U at offset
    // 24 and V at 24*5/4 = 30.
    std::string out(kW * kH * 3 / 2, '\0');
    std::uint8_t* p[3] = {reinterpret_cast<std::uint8_t*>(out.data()), reinterpret_cast<std::uint8_t*>(&out[kW * kH]),
                          reinterpret_cast<std::uint8_t*>(&out[kW * kH * 5 / 4])};
    const int lines[3] = {kW, kW / 2, kW / 2};
    // The source stride is kW * 4 bytes, one row of 4-byte pixels.
    convert(reinterpret_cast<const std::uint8_t*>(pixels.data()), kW * 4, kW, kH, p, lines);
    return out;
  };
  const std::string from_bgra = planes(bgra, platform::media::bgra_to_yuv420_bt709);
  EXPECT_EQ(planes(rgba, platform::media::rgba_to_yuv420_bt709), from_bgra);
  // Feeding RGBA bytes to the BGRA converter gives different planes, which shows the converter
  // does read the channel order.
  EXPECT_NE(planes(rgba, platform::media::bgra_to_yuv420_bt709), from_bgra);
}

// While the worker encodes one frame, one more request may wait; any further one is refused at once, so a
// session never holds more than two requests' bytes.
TEST(VideoSessionQueue, AThirdRequestIsRefusedWhileOneEncodesAndOneWaits) {
  // A 3840x2160 frame keeps the worker encoding long enough for the flushes to arrive while it
  // runs.
  constexpr int kBigWidth = 3840, kBigHeight = 2160;
  EncoderState encoders;
  ASSERT_TRUE(open_session(encoders, "studio", "big", VideoConfig{kBigWidth, kBigHeight, 20'000'000, 30}));
  auto session = find_session(encoders, "big", "studio");
  ASSERT_TRUE(session.has_value());
  std::string frame = push_body(kBigWidth, kBigHeight, 0, kFps);
  // The latch only ensures the push thread has started before the flushes launch. It does not
  // ensure the push reaches the queue first, hence the conditional bound below.
  std::latch pushing(1);
  auto pushed = std::async(std::launch::async, [&] {
    pushing.count_down();
    return send_request(encoders, *session, std::move(frame));
  });
  pushing.wait();
  std::vector<std::future<core::Result<std::string>>> flushes;
  for (int i = 0; i < 4; ++i) {
    // A request with no body is a flush.
    flushes.push_back(std::async(std::launch::async, [&] { return send_request(encoders, *session, std::nullopt); }));
  }
  std::vector<core::Result<std::string>> answers;
  answers.push_back(pushed.get());
  // If the push itself was refused, only one flush needs to be refused too.
  const bool push_taken = answers.front().has_value();
  for (auto& f : flushes) answers.push_back(f.get());
  int busy = 0;
  for (const auto& r : answers) {
    if (!r) {
      EXPECT_EQ(r.error().message, "Native video encoder is busy or closed");
      ++busy;
    }
  }
  // The push's long encoding holds the queue: one flush may slip in before it and one may wait behind it,
  // and the rest find the queue taken. Should two flushes reach the queue before the push, the push is the
  // third request and the one refused.
  EXPECT_GE(busy, push_taken ? 2 : 1);
}

// Pages push frames at the pace they render them, not at the expected rate: key frames follow the frames'
// own times, at most two seconds apart counted from the last key frame, a page's own included.
TEST(VideoKeyFrames, AtMostTwoSecondsApartOnTheFramesOwnTimeline) {
  struct Case {
    double spacing;  // seconds between the frames' times
    int frames;
    std::vector<int> page_keys;  // frames the page asks to be key frames
    std::vector<double> key_times;
  };
  // Second case: the page's key at frame 3 (time 1.5) resets the clock, giving keys at 3.5 and
  // 5.5. Third case: at 0.7 spacing the first frame at least 2 s after the last key is 3 * 0.7 =
  // 2.1. Last case: 60 frames a second against a 30 fps configuration still gives keys every 2 s
  // of frame time.
  const Case cases[] = {
      {0.5, 20, {}, {0, 2, 4, 6, 8}},
      {0.5, 12, {3}, {0, 1.5, 3.5, 5.5}},
      {0.7, 10, {}, {0, 2.1, 4.2, 6.3}},
      {1 / 60.0, 300, {}, {0, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spacing);
    EncoderState encoders;
    ASSERT_TRUE(open_session(encoders, "studio", "keys", VideoConfig{kWidth, kHeight, 800'000, kFps}));
    auto session = find_session(encoders, "keys", "studio");
    ASSERT_TRUE(session.has_value());
    std::vector<double> key_times;
    for (int i = 0; i < c.frames; ++i) {
      const bool page_key = std::ranges::find(c.page_keys, i) != c.page_keys.end();
      auto r =
          send_request(encoders, *session,
                       frame_header(i * c.spacing, c.spacing, page_key ? 1 : 0, 1) + bgra_picture(kWidth, kHeight, i));
      ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
      const Packet p = parse_packet(*r);
      // Rounding to milliseconds lets 3 * 0.7, which is not exactly 2.1 in binary, match the
      // expected 2.1.
      if (p.keyframe) key_times.push_back(std::round(p.time * 1000) / 1000);
    }
    EXPECT_EQ(key_times, c.key_times);
    remove_session(encoders, "keys", "studio");
  }
}

class VideoSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each window is opened with its kind as its label, and the tests address it by that label.
    for (const char* kind : {"studio", "home", "settings"}) ASSERT_TRUE(app_.open(kind, kind).ok) << kind;
  }
  CallResult open(const std::string& label, const std::string& id, const Json& config = config_json()) {
    return app_.call(label, "video_encoder_open", {{"sessionId", id}, {"config", config}});
  }
  CallResult push(const std::string& label, const std::string& id, const std::string& body) {
    // A push carries raw frame bytes, so the session id travels in the x-session-id header instead
    // of a JSON payload.
    return app_.call_raw(label, "video_encoder_push", body, {{"x-session-id", id}});
  }
  CallResult flush(const std::string& label, const std::string& id) {
    return app_.call(label, "video_encoder_flush", {{"sessionId", id}});
  }
  CallResult close(const std::string& label, const std::string& id) {
    return app_.call(label, "video_encoder_close", {{"sessionId", id}});
  }
  // The EncoderState the app keeps; tests read session counts from it and set timings on it.
  EncoderState& state() { return *app_.application().app().states.try_get<EncoderState>(); }

  TestApp app_;
};

TEST_F(VideoSessionTest, FramesComeBackAsPacketsThatDecodeToTheSamePictures) {
  ASSERT_TRUE(app_.call("studio", "video_encoder_available").value == true);
  auto r = open("studio", "export");
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Opening answers null on success.
  EXPECT_TRUE(r.value.is_null());

  // A flush before any frame answers nothing.
  r = flush("studio", "export");
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(r.bytes.has_value());
  // A flush answers with bytes, empty when no packet is pending.
  EXPECT_TRUE(r.bytes->empty());

  constexpr int kFrames = 12;
  std::vector<Packet> packets;
  for (int i = 0; i < kFrames; ++i) {
    // Every other frame comes as a canvas gives it, R, G, B, A.
    r = push("studio", "export", push_body(kWidth, kHeight, i, kFps, i == 7 ? 1 : 0, i % 2));
    ASSERT_TRUE(r.ok && r.bytes) << i << ": " << r.value.dump();
    packets.push_back(parse_packet(*r.bytes));
    if (i == 5) {
      // A flush between frames finds nothing left over, and the session goes on.
      auto f = flush("studio", "export");
      ASSERT_TRUE(f.ok && f.bytes && f.bytes->empty()) << f.value.dump();
    }
  }
  ASSERT_TRUE(close("studio", "export").ok);
  EXPECT_EQ(state().session_count(), 0u);

  for (int i = 0; i < kFrames; ++i) {
    const Packet& p = packets[i];
    ASSERT_TRUE(p.well_formed) << i;
    // Times come back rounded to microseconds: frame 1 is expected at 0.033333.
    EXPECT_DOUBLE_EQ(p.time, std::round(i / kFps * 1e6) / 1e6) << i;
    EXPECT_DOUBLE_EQ(p.duration, std::round(1 / kFps * 1e6) / 1e6) << i;
    const bool key = i == 0 || i == 7;
    EXPECT_EQ(p.keyframe, key) << i;
    // The avcC configuration travels only with key frames.
    EXPECT_EQ(p.config.empty(), !key) << i;
  }
  const std::string& avcc = packets[0].config;
  ASSERT_GE(avcc.size(), 7u);
  // The first byte of an avcC record is its version, 1. The low two bits of byte 4 hold the NAL
  // length size minus one, and 3 means the 4-byte prefixes that parse_packet reads.
  EXPECT_EQ(avcc[0], 1);
  EXPECT_EQ(avcc[4] & 3, 3);
  EXPECT_EQ(packets[7].config, avcc);

  H264Decoder decoder(avcc);
  ASSERT_TRUE(decoder.ok());
  int decoded = 0;
  // The extra pass with no packet drains the decoder of any frames it still holds.
  for (int i = 0; i <= kFrames; ++i) {
    auto frames = decoder.decode(i < kFrames ? std::optional<std::string>(packets[i].data) : std::nullopt);
    for (AVFrame* f : frames) {
      EXPECT_EQ(f->width, kWidth);
      EXPECT_EQ(f->height, kHeight);
      // Frames come out in order, so the count so far indexes the source picture. RGBA frames
      // compare against the BGRA picture because push_body only reorders the bytes.
      EXPECT_GT(luma_psnr(f, bgra_picture(kWidth, kHeight, decoded), kWidth, kHeight), 32.0) << decoded;
      ++decoded;
      // av_frame_clone handed ownership to this caller.
      av_frame_free(&f);
    }
  }
  EXPECT_EQ(decoded, kFrames);
}

TEST_F(VideoSessionTest, SessionsBelongToTheirWindowAndAtMostTwoAreOpen) {
  // One session per window and two in all: "studio" may not open a second, and "settings" finds
  // both slots taken.
  ASSERT_TRUE(open("studio", "a").ok);
  EXPECT_EQ(open("studio", "b").value, invalid("A native video export is already open"));
  EXPECT_EQ(open("home", "a").value, invalid("A native video export is already open"));
  ASSERT_TRUE(open("home", "b").ok);
  EXPECT_EQ(open("settings", "c").value, invalid("A native video export is already open"));

  const std::string frame = push_body(kWidth, kHeight, 0, kFps);
  // Another window's pages cannot reach the session, nor close it.
  EXPECT_EQ(push("home", "a", frame).value, invalid("No native video encoder session for this window"));
  EXPECT_EQ(flush("home", "a").value, invalid("No native video encoder session for this window"));
  // Closing from another window answers ok but leaves the session open, as the count of 2 shows.
  ASSERT_TRUE(close("home", "a").ok);
  ASSERT_TRUE(close("home", "unknown").ok);
  EXPECT_EQ(state().session_count(), 2u);
  EXPECT_TRUE(push("studio", "a", frame).ok);

  // Header and body refusals, in their order.
  EXPECT_EQ(app_.call_raw("studio", "video_encoder_push", frame).value,
            invalid("Native video frame needs a session id"));
  // A header with a control byte is refused just as a missing header is.
  EXPECT_EQ(app_.call_raw("studio", "video_encoder_push", frame, {{"x-session-id", "a\x7f"}}).value,
            invalid("Native video frame needs a session id"));
  // An empty header passes the id check and fails at the session lookup.
  EXPECT_EQ(app_.call_raw("studio", "video_encoder_push", frame, {{"x-session-id", ""}}).value,
            invalid("No native video encoder session for this window"));
  // The session lookup comes before the raw-body check: an unknown id reports the missing session
  // even with a JSON payload.
  EXPECT_EQ(app_.call_payload("studio", "video_encoder_push", Json(nullptr), {{"x-session-id", "zz"}}).value,
            invalid("No native video encoder session for this window"));
  EXPECT_EQ(app_.call_payload("studio", "video_encoder_push", Json(nullptr), {{"x-session-id", "a"}}).value,
            invalid("Native video frames require a raw body"));

  // Session ids of 1 to 128 bytes.
  ASSERT_TRUE(close("studio", "a").ok);
  // Ids must be 1 to 128 bytes, so 0 and 129 fail and exactly 128 passes.
  EXPECT_EQ(open("studio", "").value, invalid("Invalid video encoder session id"));
  EXPECT_EQ(open("studio", std::string(129, 'x')).value, invalid("Invalid video encoder session id"));
  // Width 161 is refused, as 1921 is in the configuration table.
  EXPECT_EQ(open("studio", "a", config_json(161)).value, invalid("Invalid native video encoder configuration"));
  ASSERT_TRUE(open("studio", std::string(128, 'x')).ok);
}

TEST_F(VideoSessionTest, AFailedPushEndsTheSession) {
  ASSERT_TRUE(open("studio", "s").ok);
  std::string frame = push_body(kWidth, kHeight, 0, kFps);
  EXPECT_EQ(push("studio", "s", frame.substr(1)).value, invalid("Native video frame has the wrong byte length"));
  // The refused push ended the session, so the next well-formed push finds none.
  EXPECT_EQ(push("studio", "s", frame).value, invalid("No native video encoder session for this window"));

  ASSERT_TRUE(open("studio", "s").ok);
  ASSERT_TRUE(push("studio", "s", frame).ok);
  // Resending frame 0 repeats its timestamp, which also ends the session.
  EXPECT_EQ(push("studio", "s", frame).value, invalid("Native video frame timestamps must increase"));
  EXPECT_EQ(state().session_count(), 0u);
}

TEST_F(VideoSessionTest, ADestroyedWindowOrAnIdleSessionLeavesNothingBehind) {
  ASSERT_TRUE(open("studio", "s").ok);
  // Destroying the window removes its sessions; reopening the window does not bring them back.
  ASSERT_TRUE(app_.host().destroy("studio"));
  EXPECT_EQ(state().session_count(), 0u);
  ASSERT_TRUE(app_.open("studio", "studio").ok);
  EXPECT_EQ(push("studio", "s", push_body(kWidth, kHeight, 0, kFps)).value,
            invalid("No native video encoder session for this window"));

  auto timings = state().timings();
  // The shortened idle limit applies to sessions opened after it is set, like the one below.
  timings.idle = std::chrono::milliseconds(50);
  state().set_timings(timings);
  ASSERT_TRUE(open("home", "idle").ok);
  // Polls for up to 200 × 10 ms = 2 s for the idle session to be removed.
  for (int i = 0; i < 200 && state().session_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(push("home", "idle", push_body(kWidth, kHeight, 0, kFps)).value,
            invalid("No native video encoder session for this window"));
}

TEST_F(VideoSessionTest, SupportsAnswersWhetherAnEncoderCanBeMade) {
  auto r = app_.call("studio", "video_encoder_supports", {{"config", config_json()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, true);
  // Width 0 is refused as an invalid configuration rather than answered with false.
  r = app_.call("studio", "video_encoder_supports", {{"config", config_json(0)}});
  EXPECT_EQ(r.value, invalid("Invalid native video encoder configuration"));
  r = app_.call("studio", "video_encoder_supports", {{"config", Json::array({64, 64, 100000, 30})}});
  EXPECT_EQ(r.value, true);
  // Asking whether a configuration is supported never opens a session.
  EXPECT_EQ(state().session_count(), 0u);
}

}  // namespace
}  // namespace kestrovia::av
