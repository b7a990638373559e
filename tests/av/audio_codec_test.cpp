/*
 * Exercises the AAC audio sessions through the app's commands: pulling the AudioSpecificConfig out
 * of a magic cookie, a PCM round trip through encoder and decoder, the refusals of a push, the
 * per-window limit with idle expiry, and formats that cannot be built. Commands with JSON
 * arguments go through app_.call, while raw bodies go through call_raw with the session named in
 * an x-session-id header. An encoder push answers a list of length-prefixed packets, which
 * split_packets takes apart, and a decoder push answers raw float samples, which floats reads.
 * Encoder sessions are also inspected directly in the app's AudioEncoderSessions state, under its
 * mutex.
 */
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "av/audio_codec.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::av {
namespace {

using testing::CallResult;
using testing::TestApp;

// Each int is cast to char, so values 0 to 255 become those exact bytes, which lets descriptors be
// written out by hand.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A well-formed descriptor chain yields the two config bytes. Fields that the flags add before the
// decoder config, and a size spread over four bytes, must be skipped correctly. Any input that is
// not a complete chain, such as a lone byte, a size past the end or a descriptor with nothing
// inside, comes back unchanged, and so does a bare config.
TEST(MagicCookie, TheAudioSpecificConfigIsFoundThroughTheFirstChildren) {
  const std::string asc = bytes({0x11, 0x90});
  // ES_Descriptor (id 2 bytes, flags) > DecoderConfigDescriptor (13 bytes) > DecoderSpecificInfo.
  const std::string dsi = bytes({5, 2}) + asc;
  // The size byte counts the 13 fixed bytes plus the nested descriptor: with the 4-byte dsi it
  // reads 17, so dcd is 19 bytes long.
  const std::string dcd =
      bytes({4, static_cast<int>(13 + dsi.size()), 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + dsi;
  // The ES_Descriptor's size byte covers the two id bytes, the flags byte, any extra fields and
  // dcd: es(0, "") has a size of 3 + 0 + 19 = 22.
  auto es = [&](int flags, const std::string& extra) {
    std::string payload = bytes({0, 1, flags}) + extra + dcd;
    return bytes({3, static_cast<int>(payload.size())}) + payload;
  };
  struct Case {
    const char* what;
    std::string cookie;
    std::string expected;
  };
  // The size takes four bytes, three carrying the high bit and then the count 3 + 19 = 22, and the
  // flags byte 0 adds no extra fields.
  const std::string long_size = bytes({3, 0x80, 0x80, 0x80, static_cast<int>(3 + dcd.size()), 0, 1, 0}) + dcd;
  const Case cases[] = {
      {"plain chain", es(0, ""), asc},
      {"stream dependence", es(0x80, bytes({0, 7})), asc},
      {"URL and OCR stream", es(0x60, bytes({2, 'a', 'b', 0, 9})), asc},
      {"four size bytes", long_size, asc},
      {"an empty DecoderSpecificInfo", bytes({5, 0}), ""},
      {"a bare AudioSpecificConfig", asc, asc},
      {"one byte", bytes({3}), bytes({3})},
      {"a size past the end", bytes({3, 40, 0, 0, 0}), bytes({3, 40, 0, 0, 0})},
      {"an ES_Descriptor too small", bytes({3, 2, 0, 0}), bytes({3, 2, 0, 0})},
      {"a URL flag with nothing after", bytes({3, 3, 0, 0, 0x40}), bytes({3, 3, 0, 0, 0x40})},
      {"a decoder config with nothing inside", bytes({4, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       bytes({4, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_specific_config(c.cookie), c.expected) << c.what;
}

// Copies the floats' bytes in host order, 4 per sample; the emptiness check keeps memcpy away from
// the data pointer of an empty vector.
std::string pcm_bytes(const std::vector<float>& samples) {
  std::string out(samples.size() * 4, '\0');
  if (!out.empty()) std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

std::vector<float> floats(const std::string& b) {
  // A packet that yields no sound answers nothing: an empty vector has no storage to copy into.
  std::vector<float> out(b.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * 4);
  return out;
}

// Each record is a 4-byte host-order length followed by that many bytes. The closing check fails
// the test when the list does not end exactly on a record boundary, as happens with a truncated
// packet or leftover bytes.
std::vector<std::string> split_packets(const std::string& list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos + 4 <= list.size()) {
    std::uint32_t n;
    std::memcpy(&n, list.data() + pos, 4);
    out.push_back(list.substr(pos + 4, n));
    pos += 4 + n;
  }
  EXPECT_EQ(pos, list.size());
  return out;
}

// Every helper addresses the window labelled "studio", which the constructor opens, unless another
// label is passed.
class AudioSessionTest : public ::testing::Test {
 protected:
  AudioSessionTest() { EXPECT_TRUE(app_.open("studio", "studio").ok); }

  // The defaults are 48 kHz stereo at 128 kb/s. The reply's value is the count of leading frames
  // the codec adds, which the round trip uses to line up its output.
  CallResult open_encoder(const std::string& id, std::uint32_t channels = 2, std::int64_t bitrate = 128000,
                          const std::string& label = "studio") {
    return app_.call(label, "audio_encoder_open",
                     {{"sessionId", id}, {"sampleRate", 48000}, {"numberOfChannels", channels}, {"bitrate", bitrate}});
  }
  // The state is dereferenced without a check, so the app must already hold AudioEncoderSessions.
  AudioEncoderSessions& encoders() { return *app_.application().app().states.try_get<AudioEncoderSessions>(); }
  // The map is read under its mutex because sessions also end through idle expiry, with no call
  // from the test.
  std::size_t encoder_count() {
    std::lock_guard lock(encoders().mutex);
    return encoders().sessions.size();
  }
  CallResult push(const std::string& command, const std::string& id, const std::string& body) {
    return app_.call_raw("studio", command, body, {{"x-session-id", id}});
  }
  // The error value the app returns for a bad argument, used to compare whole replies.
  static Json invalid(const std::string& message) { return Json{{"kind", "invalid"}, {"message", message}}; }

  TestApp app_;
};

// The left channel carries a 440 Hz tone at 0.5 and the right a 1000 Hz tone at 0.3, interleaved
// over 48000 frames.
TEST_F(AudioSessionTest, PcmSurvivesTheRoundTripThroughAac) {
  constexpr int kRate = 48000;
  constexpr int kFrames = kRate;  // one second of two tones, one a channel
  std::vector<float> source(kFrames * 2);
  for (int i = 0; i < kFrames; ++i) {
    source[i * 2] = 0.5f * std::sin(2 * M_PI * 440 * i / kRate);
    source[i * 2 + 1] = 0.3f * std::sin(2 * M_PI * 1000 * i / kRate);
  }
  auto r = open_encoder("enc");
  ASSERT_TRUE(r.ok) << r.value.dump();
  const int leading = r.value.get<int>();
  EXPECT_EQ(leading, 1024);

  // Pushes of uneven sizes, one of them not a whole frame.
  std::vector<std::string> packets;
  const std::string all = pcm_bytes(source);
  for (std::size_t pos = 0; pos < all.size();) {
    // The first push is 12 bytes, three floats or one and a half stereo frames, and each later
    // push is 3001 floats. Every later push therefore starts mid-frame, so the session has to
    // carry partial frames across pushes.
    const std::size_t n = std::min<std::size_t>(all.size() - pos, pos == 0 ? 4 * 3 : 4 * 3001);
    r = push("audio_encoder_push", "enc", all.substr(pos, n));
    ASSERT_TRUE(r.ok && r.bytes) << r.value.dump();
    for (auto& p : split_packets(*r.bytes)) packets.push_back(p);
    pos += n;
  }
  r = app_.call("studio", "audio_encoder_flush", {{"sessionId", "enc"}});
  ASSERT_TRUE(r.ok && r.bytes) << r.value.dump();
  for (auto& p : split_packets(*r.bytes)) packets.push_back(p);
  // Every block of 1024 frames, the zero-padded last one and the priming each make one packet.
  EXPECT_EQ(packets.size(), static_cast<std::size_t>((kFrames + 1023) / 1024 + 1));

  // The cookie comes back as a JSON array of byte values, which is passed on unchanged as the
  // decoder's description.
  auto cookie = app_.call("studio", "audio_encoder_magic_cookie", {{"sessionId", "enc"}});
  ASSERT_TRUE(cookie.ok) << cookie.value.dump();
  ASSERT_GE(cookie.value.size(), 2u);  // AAC-LC, 48 kHz, stereo, then FFmpeg's extension signalling
  EXPECT_EQ(cookie.value[0], 0x11);
  EXPECT_EQ(cookie.value[1], 0x90);

  r = app_.call("studio", "audio_decoder_open",
                {{"sessionId", "dec"}, {"sampleRate", kRate}, {"numberOfChannels", 2}, {"description", cookie.value}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  std::vector<float> decoded;
  for (const auto& p : packets) {
    r = push("audio_decoder_push", "dec", p);
    ASSERT_TRUE(r.ok && r.bytes) << r.value.dump();
    auto f = floats(*r.bytes);
    decoded.insert(decoded.end(), f.begin(), f.end());
  }
  r = app_.call("studio", "audio_decoder_flush", {{"sessionId", "dec"}});
  ASSERT_TRUE(r.ok && r.bytes) << r.value.dump();
  auto rest = floats(*r.bytes);
  decoded.insert(decoded.end(), rest.begin(), rest.end());

  // The decoded interleaved stream must cover the leading frames plus the whole source, both
  // channels counted.
  ASSERT_GE(decoded.size(), (leading + kFrames) * 2u);
  double signal = 0, noise = 0;
  for (int i = 2048; i < kFrames - 2048; ++i) {  // away from the edges the codec fades in and out
    for (int ch = 0; ch < 2; ++ch) {
      const double want = source[i * 2 + ch];
      // Decoded frame i sits `leading` frames after source frame i.
      const double got = decoded[(leading + i) * 2 + ch];
      signal += want * want;
      noise += (got - want) * (got - want);
    }
  }
  // More than 20 dB means the error's energy stays under one percent of the signal's.
  EXPECT_GT(10 * std::log10(signal / noise), 20.0);
}

// A mono encoder, so 4 bytes make one frame.
TEST_F(AudioSessionTest, PendingSamplesAndTheRefusalsOfAPush) {
  ASSERT_TRUE(open_encoder("e", 1).ok);
  // Less than a block waits; nothing is pushed for 0 bytes.
  auto r = push("audio_encoder_push", "e", std::string(4 * 1000, '\0'));
  ASSERT_TRUE(r.ok && r.bytes);
  EXPECT_TRUE(r.bytes->empty());
  r = push("audio_encoder_push", "e", "");
  ASSERT_TRUE(r.ok && r.bytes);
  EXPECT_TRUE(r.bytes->empty());
  EXPECT_EQ(push("audio_encoder_push", "e", "123456").value,
            invalid("PCM bytes must be a whole number of 4-byte samples"));
  EXPECT_EQ(push("audio_encoder_push", "nope", "12345").value, invalid("no encoder session nope"));
  EXPECT_EQ(app_.call_raw("studio", "audio_encoder_push", "1234").value,
            invalid("audio_encoder_push needs an x-session-id header"));
  EXPECT_EQ(app_.call_payload("studio", "audio_encoder_push", Json(nullptr), {{"x-session-id", "e"}}).value,
            invalid("audio_encoder_push takes a raw PCM body"));
  // A header holding a control character is answered as if it were missing.
  EXPECT_EQ(app_.call_raw("studio", "audio_decoder_push", "1234", {{"x-session-id", "a\x01"}}).value,
            invalid("audio_decoder_push needs an x-session-id header"));
  EXPECT_EQ(app_.call_payload("studio", "audio_decoder_push", Json::object(), {{"x-session-id", "d"}}).value,
            invalid("audio_decoder_push takes a raw AAC packet body"));
  EXPECT_EQ(push("audio_decoder_push", "d", "x").value, invalid("no decoder session d"));
  EXPECT_EQ(app_.call("studio", "audio_encoder_flush", {{"sessionId", "x"}}).value, invalid("no encoder session x"));
  EXPECT_EQ(app_.call("studio", "audio_decoder_flush", {{"sessionId", "x"}}).value, invalid("no decoder session x"));

  // After a flush the session goes on with a fresh encoder.
  r = app_.call("studio", "audio_encoder_flush", {{"sessionId", "e"}});
  ASSERT_TRUE(r.ok && r.bytes);
  EXPECT_FALSE(split_packets(*r.bytes).empty());
  // 3072 frames make three whole blocks, so the encoder created after the flush has to produce
  // output.
  r = push("audio_encoder_push", "e", std::string(4 * 1024 * 3, '\0'));
  ASSERT_TRUE(r.ok && r.bytes) << r.value.dump();
  EXPECT_FALSE(split_packets(*r.bytes).empty());

  // Opening again under the same id replaces the session and its pending samples.
  ASSERT_TRUE(push("audio_encoder_push", "e", std::string(4 * 100, '\0')).ok);
  // Reopening with bitrate 0 drops the 100 pending frames, so the flush has no partial block to
  // pad.
  ASSERT_TRUE(open_encoder("e", 1, 0).ok);
  r = app_.call("studio", "audio_encoder_flush", {{"sessionId", "e"}});
  ASSERT_TRUE(r.ok && r.bytes);
  EXPECT_TRUE(split_packets(*r.bytes).size() <= 1u);  // only the priming, no padded block

  // Closing answers null whether or not the session exists, so a second close and an unknown
  // decoder id are not errors.
  EXPECT_TRUE(app_.call("studio", "audio_encoder_close", {{"sessionId", "e"}}).value.is_null());
  EXPECT_TRUE(app_.call("studio", "audio_encoder_close", {{"sessionId", "e"}}).value.is_null());
  EXPECT_TRUE(app_.call("studio", "audio_decoder_close", {{"sessionId", "unknown"}}).value.is_null());
}

// The per-window limit applies to new identifiers only. Reopening an existing one, opening in
// another window and closing a session to free a slot all succeed at the limit.
TEST_F(AudioSessionTest, AWindowHoldsAFewEncodersThatEndWithItOrWhenLeftUnused) {
  ASSERT_TRUE(app_.open("home", "home").ok);
  for (std::size_t i = 0; i < kMaxAudioEncodersPerWindow; ++i) ASSERT_TRUE(open_encoder(fmt::format("s{}", i)).ok) << i;
  const Json too_many = invalid("Too many audio encoders are open in this window");
  EXPECT_EQ(open_encoder("one-more").value, too_many);
  // Opening again under an identifier of the window's replaces that session; another window has its own room.
  EXPECT_TRUE(open_encoder("s0").ok);
  ASSERT_TRUE(open_encoder("h", 2, 0, "home").ok);
  // The studio window is full and home holds "h".
  EXPECT_EQ(encoder_count(), kMaxAudioEncodersPerWindow + 1);
  ASSERT_TRUE(app_.call("studio", "audio_encoder_close", {{"sessionId", "s1"}}).ok);
  EXPECT_TRUE(open_encoder("s1").ok);

  // The window's sessions end with it, the others stay.
  ASSERT_TRUE(app_.host().destroy("studio"));
  // Only home's "h" survives the destruction of studio.
  EXPECT_EQ(encoder_count(), 1u);
  EXPECT_EQ(push("audio_encoder_push", "s0", "").value, invalid("no encoder session s0"));
  ASSERT_TRUE(app_.call("home", "audio_encoder_flush", {{"sessionId", "h"}}).ok);

  // Left unused, a session ends by itself.
  {
    std::lock_guard lock(encoders().mutex);
    encoders().idle = std::chrono::milliseconds(50);
  }
  ASSERT_TRUE(open_encoder("idle", 2, 0, "home").ok);
  // A count of zero means "h" has expired as well as "idle", since neither is used after the
  // timeout is shortened.
  EXPECT_TRUE(testing::eventually([&] { return encoder_count() == 0; })) << encoder_count();
  EXPECT_EQ(app_.call("home", "audio_encoder_magic_cookie", {{"sessionId", "idle"}}).value,
            invalid("no encoder session idle"));
}

// Zero channels fails while the PCM or AAC format is built and answers "capture", whereas 40
// channels gets as far as the encoder and answers "unsupported".
TEST_F(AudioSessionTest, FormatsThatCannotBeAndAnEmptyDecoderPush) {
  EXPECT_EQ(open_encoder("z", 0).value,
            Json({{"kind", "capture"}, {"message", "could not build the PCM audio format"}}));
  auto r =
      app_.call("studio", "audio_decoder_open",
                {{"sessionId", "z"}, {"sampleRate", 48000}, {"numberOfChannels", 0}, {"description", Json::array()}});
  EXPECT_EQ(r.value, Json({{"kind", "capture"}, {"message", "could not build the AAC audio format"}}));
  EXPECT_EQ(open_encoder("z", 40).value,
            Json({{"kind", "unsupported"}, {"message", "this platform cannot encode AAC"}}));
  r = app_.call(
      "studio", "audio_decoder_open",
      {{"sessionId", "d"}, {"sampleRate", 48000}, {"numberOfChannels", 1}, {"description", Json::array({256})}});
  EXPECT_FALSE(r.ok);  // a description byte above 255 is an argument error

  // Without a description the decoder still takes raw AAC of its rate and channel count; an empty
  // push decodes nothing and does not end its stream.
  ASSERT_TRUE(open_encoder("e", 1).ok);
  r = push("audio_encoder_push", "e", std::string(4 * 1024 * 4, '\0'));
  ASSERT_TRUE(r.ok && r.bytes);
  auto packets = split_packets(*r.bytes);
  ASSERT_GE(packets.size(), 2u);
  r = app_.call("studio", "audio_decoder_open",
                {{"sessionId", "d"}, {"sampleRate", 48000}, {"numberOfChannels", 1}, {"description", Json::array()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  r = push("audio_decoder_push", "d", "");
  ASSERT_TRUE(r.ok && r.bytes);
  EXPECT_TRUE(r.bytes->empty());
  // Each packet, the first included, must decode to exactly 1024 mono floats, 4096 bytes, with no
  // description given.
  for (const auto& p : packets) {
    r = push("audio_decoder_push", "d", p);
    ASSERT_TRUE(r.ok && r.bytes) << r.value.dump();
    EXPECT_EQ(r.bytes->size(), 1024u * 4);
  }
}

}  // namespace
}  // namespace kestrovia::av
