/*
 * Encodes page-rendered RGBA or BGRA frames to H.264 through FFmpeg's libx264 and wraps each
 * packet in a byte record for the caller, one packet per frame. create must succeed before
 * anything else: it opens the encoder with global headers, pulls the SPS and PPS out of the Annex
 * B extradata with annexb_nal_units and keeps them as an avcC record. encode converts each frame
 * into the session's one reusable picture, forces key frames by elapsed presentation time, takes
 * exactly one packet and turns its start-code NAL units into four-byte length-prefixed ones,
 * attaching the avcC record only to key packets. flush checks that nothing is left over after the
 * last frame.
 */
#include "av/h264_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/rational.h>
}

#include "platform/media/bgra_yuv.h"

namespace kestrovia::av {

namespace {

// The encoder's time base, so a frame's pts in microseconds is handed over as it is.
constexpr AVRational kMicroseconds{1, 1000000};
// Bounds both the raw packet and its rewritten NAL data, which also keeps the sizes written as
// 32-bit fields in range.
constexpr std::size_t kMaxPacketData = 128u * 1024 * 1024;
constexpr std::size_t kMaxAvcc = 65536;
// libx264's own "no limit" for the distance in frames between key frames.
constexpr int kNoFrameCountKeyInterval = 1 << 30;

// The status is FFmpeg's negative error code, shown as a number in the message.
core::AppError stage_failure(std::string_view stage, int status) {
  return core::AppError::capture(fmt::format("Native video {} failed ({})", stage, status));
}

// Low five bits of the NAL header byte: 5 is an IDR slice, 7 an SPS and 8 a PPS; an empty unit
// gives -1, which matches none of them.
int nal_type(std::span<const std::uint8_t> nal) {
  return nal.empty() ? -1 : (nal[0] & 0x1f);
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Copies the double's bits and writes them low byte first, so the layout does not depend on the
// host's byte order.
void put_le_f64(std::string& out, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// Trailing zero bytes are trimmed from each unit, which also drops the leading zero of a following
// four-byte start code. Example: 00 00 00 01 67 AA 00 00 00 01 68 gives the units 67 AA and 68.
// Bytes before the first start code are skipped, and a unit that is empty after trimming is not
// returned.
std::vector<std::span<const std::uint8_t>> annexb_nal_units(std::span<const std::uint8_t> s) {
  std::vector<std::span<const std::uint8_t>> units;
  // Positions just past each three-byte start code (a four-byte one ends in the same three bytes).
  auto next_start = [&](std::size_t from) -> std::size_t {
    for (std::size_t i = from; i + 3 <= s.size(); ++i) {
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
    }
    return s.size();
  };
  std::size_t start = next_start(0);
  while (start < s.size()) {
    const std::size_t begin = start + 3;
    std::size_t end = next_start(begin);
    start = end;
    while (end > begin && s[end - 1] == 0) --end;
    if (end > begin) units.push_back(s.subspan(begin, end - begin));
  }
  return units;
}

std::string avcc_record(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
  std::string out;
  // An SPS shorter than four bytes has no profile, compatibility or level byte to copy; the empty
  // result then fails avcc_usable.
  if (sps.size() < 4) return out;
  out.push_back(1);                            // configurationVersion
  out.push_back(static_cast<char>(sps[1]));    // AVCProfileIndication
  out.push_back(static_cast<char>(sps[2]));    // profile_compatibility
  out.push_back(static_cast<char>(sps[3]));    // AVCLevelIndication
  out.push_back(static_cast<char>(0xfc | 3));  // lengthSizeMinusOne: 4-byte lengths
  out.push_back(static_cast<char>(0xe0 | 1));  // one SPS
  // SPS and PPS lengths are written as 16-bit big-endian values.
  out.push_back(static_cast<char>(sps.size() >> 8));
  out.push_back(static_cast<char>(sps.size() & 0xff));
  out.append(reinterpret_cast<const char*>(sps.data()), sps.size());
  out.push_back(1);  // one PPS
  out.push_back(static_cast<char>(pps.size() >> 8));
  out.push_back(static_cast<char>(pps.size() & 0xff));
  out.append(reinterpret_cast<const char*>(pps.data()), pps.size());
  const int profile = sps[1];
  // These high profiles need the chroma format and bit depth fields after the PPS.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
    // The encoder is always given 8-bit 4:2:0 pictures.
    out.push_back(static_cast<char>(0xfc | 1));  // chroma_format_idc
    out.push_back(static_cast<char>(0xf8 | 0));  // bit_depth_luma_minus8
    out.push_back(static_cast<char>(0xf8 | 0));  // bit_depth_chroma_minus8
    out.push_back(0);                            // no SPS extensions
  }
  return out;
}

// Needs the version byte 1 and four-byte NAL lengths, the only length size encoded_packet writes.
bool avcc_usable(std::string_view record) {
  return record.size() >= 7 && record.size() <= kMaxAvcc && static_cast<std::uint8_t>(record[0]) == 1 &&
         (static_cast<std::uint8_t>(record[4]) & 0x03) == 0x03;
}

// Layout: a 28-byte little-endian header (time and duration as doubles, NAL data length, config
// length, key flag), then the config, then each NAL behind a big-endian 32-bit length. One 10-byte
// NAL with no config gives data = 14 and 42 bytes in all.
std::string encoded_packet(double time, double duration, bool keyframe, std::string_view config,
                           std::span<const std::span<const std::uint8_t>> nal_units) {
  std::size_t data = 0;
  for (const auto& nal : nal_units) data += 4 + nal.size();
  std::string out;
  out.reserve(28 + config.size() + data);
  put_le_f64(out, time);
  put_le_f64(out, duration);
  put_le32(out, static_cast<std::uint32_t>(data));
  put_le32(out, static_cast<std::uint32_t>(config.size()));
  put_le32(out, keyframe ? 1 : 0);
  out.append(config);
  for (const auto& nal : nal_units) {
    put_be32(out, static_cast<std::uint32_t>(nal.size()));
    out.append(reinterpret_cast<const char*>(nal.data()), nal.size());
  }
  return out;
}

core::Result<std::unique_ptr<H264Session>> H264Session::create(const VideoConfig& config) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return core::fail(core::AppError::capture("No native video encoder"));
  // On any failure below, the returned error destroys s, and its destructor frees whatever was
  // allocated so far.
  std::unique_ptr<H264Session> s(new H264Session());
  s->config_ = config;
  s->codec_ = avcodec_alloc_context3(codec);
  s->packet_ = av_packet_alloc();
  s->picture_ = av_frame_alloc();
  if (s->codec_ == nullptr || s->packet_ == nullptr || s->picture_ == nullptr) {
    return core::fail(stage_failure("open", AVERROR(ENOMEM)));
  }
  AVCodecContext* c = s->codec_;
  c->width = static_cast<int>(config.width);
  c->height = static_cast<int>(config.height);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = kMicroseconds;
  // The rate is approximated as a fraction whose denominator is at most 65536.
  c->framerate = av_d2q(config.frame_rate, 1 << 16);
  // Key frames are placed by presentation time (encode forces them), not by a count of frames: pages push
  // frames at whatever pace they render, so a count at the expected rate says nothing about seconds.
  c->gop_size = kNoFrameCountKeyInterval;
  c->max_b_frames = 0;
  c->bit_rate = config.bitrate;
  c->thread_count = 0;
  // The parameter sets travel beside the packets (the avcC record), not inside them.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // Rendered pages are sRGB: BT.709 primaries and matrix with the sRGB transfer, in limited range.
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_IEC61966_2_1;
  const std::pair<const char*, const char*> options[] = {
      {"preset", kExportPreset}, {"tune", "zerolatency"}, {"profile", "high"}, {"forced-idr", "1"}};
  for (const auto& [key, value] : options) {
    if (int err = av_opt_set(c->priv_data, key, value, 0); err < 0) {
      return core::fail(stage_failure(fmt::format("setting {}", key), err));
    }
  }
  if (int err = avcodec_open2(c, codec, nullptr); err < 0) return core::fail(stage_failure("open", err));

  // With the global header flag, the SPS and PPS come out of avcodec_open2 as start-code units in
  // extradata; the first of each is used.
  std::span<const std::uint8_t> extradata(c->extradata, static_cast<std::size_t>(std::max(c->extradata_size, 0)));
  std::span<const std::uint8_t> sps, pps;
  for (auto nal : annexb_nal_units(extradata)) {
    if (nal_type(nal) == 7 && sps.empty()) sps = nal;
    if (nal_type(nal) == 8 && pps.empty()) pps = nal;
  }
  s->avcc_ = avcc_record(sps, pps);
  if (sps.empty() || pps.empty() || !avcc_usable(s->avcc_)) {
    return core::fail(core::AppError::capture("Invalid native H.264 decoder configuration"));
  }

  s->picture_->format = AV_PIX_FMT_YUV420P;
  s->picture_->width = c->width;
  s->picture_->height = c->height;
  // The picture buffer is allocated once here and reused by every encode call.
  if (int err = av_frame_get_buffer(s->picture_, 0); err < 0) return core::fail(stage_failure("prepare", err));
  return s;
}

H264Session::~H264Session() {
  av_frame_free(&picture_);
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
}

core::Result<std::string> H264Session::encode(const FrameTiming& timing, const std::uint8_t* pixels, PixelOrder order) {
  // The encoder may still hold a reference to the last picture; writing into it needs one of our own.
  if (int err = av_frame_make_writable(picture_); err < 0) return core::fail(stage_failure("pixel buffer", err));
  const int width = static_cast<int>(config_.width);
  const int height = static_cast<int>(config_.height);
  // The conversion reads either order as it is: a page's RGBA frame is never reordered first.
  const auto convert =
      order == PixelOrder::Rgba ? platform::media::rgba_to_yuv420_bt709 : platform::media::bgra_to_yuv420_bt709;
  convert(pixels, width * 4, width, height, picture_->data, picture_->linesize);
  picture_->pts = timing.pts_us;
  // Due when no key frame has been seen yet or kKeyFrameIntervalUs has passed since the last one:
  // with a key at 1,000,000 and an interval of 2,000,000, a frame at 2,999,999 is not due and one
  // at 3,000,000 is.
  const bool due = !last_key_us_ || timing.pts_us - *last_key_us_ >= kKeyFrameIntervalUs;
  const bool force = timing.force_keyframe || due;
  picture_->pict_type = force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  picture_->key_frame = force ? 1 : 0;
  // The picture is sent with the forced type; the forced-idr option set in create makes a forced
  // picture an IDR one.
  if (int err = avcodec_send_frame(codec_, picture_); err < 0) return core::fail(stage_failure("encode frame", err));

  av_packet_unref(packet_);
  int err = avcodec_receive_packet(codec_, packet_);
  // Every frame is expected to yield its packet at once, so a frame the encoder holds back is
  // reported as an error.
  if (err == AVERROR(EAGAIN)) return core::fail(core::AppError::capture("The native encoder returned no video frame"));
  if (err < 0) return core::fail(stage_failure("encode", err));
  const auto size = static_cast<std::size_t>(std::max(packet_->size, 0));
  if (size == 0 || size > kMaxPacketData)
    return core::fail(core::AppError::capture("Invalid native H.264 packet size"));

  auto units = annexb_nal_units({packet_->data, size});
  if (units.empty()) return core::fail(core::AppError::capture("Truncated H.264 NAL unit"));
  std::size_t data = 0;
  bool keyframe = false;
  for (const auto& nal : units) {
    data += 4 + nal.size();
    keyframe = keyframe || nal_type(nal) == 5;
  }
  // Each NAL's four-byte prefix may be longer than its three-byte start code, so the rewritten
  // size is checked again.
  if (data > kMaxPacketData) return core::fail(core::AppError::capture("Invalid native H.264 packet size"));
  // The key time follows what the encoder produced, an IDR unit, not what was asked for.
  if (keyframe) last_key_us_ = timing.pts_us;
  // Without reordering the packet is the frame just given: its own time, to the microsecond.
  const double time = static_cast<double>(timing.pts_us) / 1e6;
  const double duration = static_cast<double>(timing.duration_us) / 1e6;
  // Only key packets carry the avcC record, so decoding can start at any of them.
  return encoded_packet(time, duration, keyframe, keyframe ? std::string_view(avcc_) : std::string_view(), units);
}

// No end-of-stream frame is sent: the encoder is only asked once more for a packet. EAGAIN means
// it holds nothing and gives an empty string; a packet is an error, since each frame's packet was
// already taken by encode.
core::Result<std::string> H264Session::flush() {
  av_packet_unref(packet_);
  const int err = avcodec_receive_packet(codec_, packet_);
  if (err == AVERROR(EAGAIN)) return std::string();
  // Drops any packet received here so the session holds no data after a failed flush.
  av_packet_unref(packet_);
  if (err < 0) return core::fail(stage_failure("flush", err));
  return core::fail(core::AppError::capture("Unexpected extra encoded video frame"));
}

}  // namespace kestrovia::av
