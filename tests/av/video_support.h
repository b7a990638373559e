#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/media/bgra_yuv.h"

// Frames for the encoder sessions and what the tests read back from their packets.
namespace kestrovia::av::test {

inline void put_le(std::string& out, const void* value, std::size_t size) {
  out.append(static_cast<const char*>(value), size);  // the machine is little-endian, as the wire is
}

// A push body: the 24-byte header, then BGRA (order 1) or RGBA (order 0) pixels.
inline std::string frame_header(double time, double duration, std::uint32_t keyframe, std::uint32_t order) {
  std::string out;
  put_le(out, &time, 8);
  put_le(out, &duration, 8);
  put_le(out, &keyframe, 4);
  put_le(out, &order, 4);
  return out;
}

// A picture that moves from frame to frame: a gradient with a bright square travelling across it.
inline std::string bgra_picture(int width, int height, int index) {
  std::string pixels(static_cast<std::size_t>(width) * height * 4, '\0');
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = reinterpret_cast<std::uint8_t*>(&pixels[(static_cast<std::size_t>(y) * width + x) * 4]);
      const bool square = std::abs(x - (index * 4) % width) < width / 8 && std::abs(y - height / 2) < height / 8;
      p[0] = static_cast<std::uint8_t>(square ? 240 : (x * 255) / width);
      p[1] = static_cast<std::uint8_t>(square ? 240 : (y * 255) / height);
      p[2] = static_cast<std::uint8_t>(square ? 240 : ((x + y + index) * 3) & 0xff);
      p[3] = 255;
    }
  }
  return pixels;
}

// `order` 1 sends the picture as B, G, R, A; 0 sends the same picture as R, G, B, A.
inline std::string push_body(int width, int height, int index, double fps, std::uint32_t keyframe = 0,
                             std::uint32_t order = 1) {
  std::string pixels = bgra_picture(width, height, index);
  if (order == 0)
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  return frame_header(index / fps, 1 / fps, keyframe, order) + pixels;
}

struct Packet {
  double time = 0;
  double duration = 0;
  bool keyframe = false;
  std::string config;
  std::string data;
  std::vector<std::size_t> nal_sizes;
  bool well_formed = false;  // the lengths add up and every NAL length fits
};

inline std::uint32_t le32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline Packet parse_packet(const std::string& bytes) {
  Packet p;
  if (bytes.size() < 28) return p;
  std::memcpy(&p.time, bytes.data(), 8);
  std::memcpy(&p.duration, bytes.data() + 8, 8);
  const std::uint32_t d = le32(bytes.data() + 16);
  const std::uint32_t c = le32(bytes.data() + 20);
  p.keyframe = le32(bytes.data() + 24) == 1;
  if (bytes.size() != 28ull + c + d) return p;
  p.config = bytes.substr(28, c);
  p.data = bytes.substr(28 + c, d);
  std::size_t pos = 0;
  while (pos + 4 <= p.data.size()) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(p.data.data() + pos);
    const std::size_t len = (std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    if (len == 0 || pos + 4 + len > p.data.size()) return p;
    p.nal_sizes.push_back(len);
    pos += 4 + len;
  }
  p.well_formed = pos == p.data.size();
  return p;
}

// Decodes AVCC packets with libavcodec's H.264 decoder, configured with an avcC record.
class H264Decoder {
 public:
  explicit H264Decoder(const std::string& avcc) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->extradata = static_cast<std::uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx_->extradata, avcc.data(), avcc.size());
    ctx_->extradata_size = static_cast<int>(avcc.size());
    ctx_->thread_count = 1;  // one frame out for each packet in
    ok_ = avcodec_open2(ctx_, codec, nullptr) >= 0;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~H264Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ok_; }

  // Sends one packet (or, with none, the end) and takes the frames that come out.
  std::vector<AVFrame*> decode(const std::optional<std::string>& data) {
    if (data) {
      av_new_packet(packet_, static_cast<int>(data->size()));
      std::memcpy(packet_->data, data->data(), data->size());
      avcodec_send_packet(ctx_, packet_);
      av_packet_unref(packet_);
    } else {
      avcodec_send_packet(ctx_, nullptr);
    }
    std::vector<AVFrame*> out;
    while (avcodec_receive_frame(ctx_, frame_) >= 0) {
      out.push_back(av_frame_clone(frame_));
      av_frame_unref(frame_);
    }
    return out;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool ok_ = false;
};

// The luma PSNR of a decoded frame against the source picture as the encoder's conversion sees it.
inline double luma_psnr(const AVFrame* decoded, const std::string& bgra, int width, int height) {
  std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height), u(y.size() / 4), v(y.size() / 4);
  std::uint8_t* planes[3] = {y.data(), u.data(), v.data()};
  const int lines[3] = {width, width / 2, width / 2};
  platform::media::bgra_to_yuv420_bt709(reinterpret_cast<const std::uint8_t*>(bgra.data()), width * 4, width, height,
                                        planes, lines);
  double sum = 0;
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const double d = double(decoded->data[0][row * decoded->linesize[0] + x]) - y[row * width + x];
      sum += d * d;
    }
  }
  const double mse = sum / (double(width) * height);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace kestrovia::av::test
