#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app_error.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// One H.264 encoder (libx264) that answers every frame it is given with that frame's encoded packet at
// once: no reordering, no lookahead, so nothing is held back between frames. Key frames are at most
// kKeyFrameIntervalUs apart on the frames' own timeline, however fast or slowly frames are pushed. The packets carry
// their NAL units with 4-byte big-endian lengths (AVCC) and, on key frames, the avcC decoder configuration.
namespace kestrovia::av {

// What a page asks of an encoder session.
struct VideoConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;  // average, bits per second
  double frame_rate = 0;      // expected frames per second

  bool operator==(const VideoConfig&) const = default;
};

// The preset of every export session: quick enough for real-time 1080p on a few cores.
inline constexpr const char* kExportPreset = "veryfast";

// The longest stretch of presentation time between two key frames.
inline constexpr std::int64_t kKeyFrameIntervalUs = 2'000'000;

// The order of a pixel's four bytes.
enum class PixelOrder { Bgra, Rgba };

// The timing of one frame, in microseconds, as the encoder takes it.
struct FrameTiming {
  std::int64_t pts_us = 0;
  std::int64_t duration_us = 0;
  bool force_keyframe = false;
};

// The NAL units of an Annex B byte stream (start codes removed, trailing zero bytes dropped).
std::vector<std::span<const std::uint8_t>> annexb_nal_units(std::span<const std::uint8_t> stream);

// The AVCDecoderConfigurationRecord for one SPS and one PPS, with 4-byte NAL lengths; for the high
// profiles the 4:2:0 8-bit extension the encoder's format has.
std::string avcc_record(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);

// Whether an avcC record is one the pages can use: 7 to 65,536 bytes, version 1, 4-byte NAL lengths.
bool avcc_usable(std::string_view record);

// The packet a push answers: little-endian time and duration in seconds (f64), the data length, the
// configuration length, the key-frame flag (u32 each), then the configuration and the data.
std::string encoded_packet(double time, double duration, bool keyframe, std::string_view config,
                           std::span<const std::span<const std::uint8_t>> nal_units);

class H264Session {
 public:
  // Capture with the stage's text when libx264 refuses the configuration.
  static core::Result<std::unique_ptr<H264Session>> create(const VideoConfig& config);
  ~H264Session();
  H264Session(const H264Session&) = delete;
  H264Session& operator=(const H264Session&) = delete;

  // `pixels`: width x height pixels of 4 bytes in `order`, rows without padding. Answers the encoded packet.
  core::Result<std::string> encode(const FrameTiming& timing, const std::uint8_t* pixels,
                                   PixelOrder order = PixelOrder::Bgra);
  // Every frame is answered by its own push, so a flush finds nothing: empty bytes, or a failure when the
  // encoder held something back.
  core::Result<std::string> flush();

 private:
  H264Session() = default;

  VideoConfig config_;
  // The presentation time of the last key frame out of the encoder; none before the first.
  std::optional<std::int64_t> last_key_us_;
  AVCodecContext* codec_ = nullptr;
  AVFrame* picture_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::string avcc_;
};

}  // namespace kestrovia::av
