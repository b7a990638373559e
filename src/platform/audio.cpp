/*
 * Reads and writes RIFF/WAVE files as SoundClip values. wav_decode checks the 12-byte header,
 * walks the chunks that follow to find the format and data bodies, then turns 16-bit integer or
 * 32-bit float samples into floats. wav_encode always writes a 44-byte header followed by 16-bit
 * integer PCM. The small helpers read and write little-endian integers; the readers expect the
 * caller to have checked that the bytes exist.
 */
#include "platform/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace kestrovia::platform {

namespace {

std::uint32_t le32(std::string_view b, size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

core::AppError bad(std::string_view why) {
  return core::AppError::io(fmt::format("not a usable WAV file: {}", why));
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xfffe;

}  // namespace

core::Result<SoundClip> wav_decode(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return core::fail(bad("no RIFF/WAVE header"));
  std::optional<std::string_view> fmt_chunk;
  std::optional<std::string_view> data;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::string_view id = bytes.substr(at, 4);
    // Kept in 64 bits so that at + 8 + size cannot wrap around before it is compared with the
    // length.
    std::uint64_t size = le32(bytes, at + 4);
    if (at + 8 + size > bytes.size()) return core::fail(bad("a chunk runs past the end"));
    std::string_view body = bytes.substr(at + 8, size);
    // A later chunk with the same id replaces an earlier one.
    if (id == "fmt ") fmt_chunk = body;
    if (id == "data") data = body;
    // An odd size is followed by one pad byte: a 5-byte body moves at forward by 14.
    at += 8 + size + (size & 1);  // chunks are padded to an even length
  }
  // The fields read below go up to offset 15, so a shorter format body cannot be read.
  if (!fmt_chunk || fmt_chunk->size() < 16) return core::fail(bad("no format chunk"));
  if (!data) return core::fail(bad("no data chunk"));
  std::uint16_t format = le16(*fmt_chunk, 0);
  std::uint16_t channels = le16(*fmt_chunk, 2);
  std::uint32_t rate = le32(*fmt_chunk, 4);
  std::uint16_t bits = le16(*fmt_chunk, 14);
  // In the extensible layout, the two bytes at offset 24 begin the sub-format and hold the real
  // format code.
  if (format == kFormatExtensible && fmt_chunk->size() >= 26) format = le16(*fmt_chunk, 24);
  if (channels == 0 || rate == 0) return core::fail(bad("no channels or no sample rate"));
  bool int16 = format == kFormatPcm && bits == 16;
  bool float32 = format == kFormatFloat && bits == 32;
  if (!int16 && !float32) return core::fail(bad(fmt::format("format {} with {} bits is not supported", format, bits)));

  SoundClip clip;
  clip.sample_rate = rate;
  clip.channels = channels;
  size_t width = bits / 8;
  size_t frame_bytes = width * channels;
  // For example, stereo 16-bit has 4-byte frames, so 10 data bytes give 2 frames, which is 4
  // samples, and 2 bytes are dropped.
  size_t count = data->size() / frame_bytes * channels;  // a torn last frame is left out
  clip.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    if (int16) {
      // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
      clip.samples[i] = static_cast<std::int16_t>(le16(*data, i * 2)) / 32768.0f;
    } else {
      std::uint32_t raw = le32(*data, i * 4);
      float v;
      // The bits are copied straight into a float, so out-of-range values and NaN pass through
      // unchanged.
      std::memcpy(&v, &raw, sizeof v);
      clip.samples[i] = v;
    }
  }
  return clip;
}

std::string wav_encode(const SoundClip& clip) {
  std::uint32_t data_bytes = static_cast<std::uint32_t>(clip.samples.size() * 2);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size counts every byte after its own 8: 36 header bytes plus the data.
  put32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, kFormatPcm);
  put16(out, clip.channels);
  put32(out, clip.sample_rate);
  // Byte rate: 48000 Hz stereo gives 48000 × 2 × 2 = 192000.
  put32(out, clip.sample_rate * clip.channels * 2);
  put16(out, static_cast<std::uint16_t>(clip.channels * 2));
  put16(out, 16);
  out += "data";
  put32(out, data_bytes);
  for (float s : clip.samples) {
    float c = std::clamp(s, -1.0f, 1.0f);
    // Scaling by 32767 maps 1 to 32767 and -1 to -32767; casting through int16 keeps the
    // two's-complement bits for put16.
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0f))));
  }
  return out;
}

}  // namespace kestrovia::platform
