#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_error.h"

// AAC encoder and decoder sessions for the pages (FFmpeg's native AAC codec). Samples are interleaved
// 32-bit floats; the encoder cuts them into blocks of 1024 frames and answers one AAC access unit a
// block once the codec's priming is through; the decoder turns single access units back into samples.
namespace kestrovia::av {

inline constexpr std::uint32_t kAacBlockFrames = 1024;
// The most packets (or decoded frames) one drain takes out.
inline constexpr int kMaxDrainRuns = 8;

struct AacCodec;  // the FFmpeg objects of one session

struct AudioEncoderSession {
  std::vector<float> pending;  // fewer than one block after every push
  std::unique_ptr<AacCodec> codec;
  std::uint32_t channels = 0;
  std::string window;                               // the label of the window that opened it
  std::chrono::steady_clock::time_point last_used;  // its open or its last command
  AudioEncoderSession();
  ~AudioEncoderSession();
  AudioEncoderSession(AudioEncoderSession&&) noexcept;
  AudioEncoderSession& operator=(AudioEncoderSession&&) noexcept;
};

struct AudioDecoderSession {
  std::unique_ptr<AacCodec> codec;
  std::uint32_t channels = 0;
  AudioDecoderSession();
  ~AudioDecoderSession();
  AudioDecoderSession(AudioDecoderSession&&) noexcept;
  AudioDecoderSession& operator=(AudioDecoderSession&&) noexcept;
};

// One table of sessions by the page's identifier; commands hold its lock from the lookup to the end of
// their conversions. The encoder table and the decoder table are two managed states.
template <class Session>
struct AudioSessions {
  std::mutex mutex;
  std::unordered_map<std::string, Session> sessions;
};
// Each session holds a codec of about a megabyte: a window keeps at most kMaxAudioEncodersPerWindow open,
// they end with it, and one left unused for `idle` ends by itself.
inline constexpr std::size_t kMaxAudioEncodersPerWindow = 4;
struct AudioEncoderSessions : AudioSessions<AudioEncoderSession> {
  std::chrono::milliseconds idle{120000};  // tests shorten it
  // When the next look for idle sessions is due, if one is; under the mutex.
  std::optional<std::chrono::steady_clock::time_point> look_at;
};
using AudioDecoderSessions = AudioSessions<AudioDecoderSession>;

// The payload of the DecoderSpecificInfo found by following an ES_Descriptor chain's first children
// (tags 3, 4, 5); any other cookie comes back whole.
std::string audio_specific_config(std::string_view cookie);

// Little-endian 4-byte length before each packet.
std::string packet_list(const std::vector<std::string>& packets);

// ---- encoder ----
// Capture "could not build the PCM audio format" for a rate or channel count no format can have;
// Unsupported "this platform cannot encode AAC" for one the codec refuses. Bitrate 0 or less: the
// codec's own.
core::Result<AudioEncoderSession> audio_encoder_make(double sample_rate, std::uint32_t channels, std::int64_t bitrate);
std::uint32_t audio_encoder_leading_frames(const AudioEncoderSession& session);
// Appends the samples and encodes every whole block; answers the packets.
core::Result<std::vector<std::string>> audio_encoder_push(AudioEncoderSession& session, std::span<const float> samples);
// Encodes what is pending, padded with silence to a block, then drains the codec; the session goes on
// with a fresh codec.
core::Result<std::vector<std::string>> audio_encoder_flush(AudioEncoderSession& session);
std::string audio_encoder_cookie(const AudioEncoderSession& session);

// ---- decoder ----
core::Result<AudioDecoderSession> audio_decoder_make(double sample_rate, std::uint32_t channels,
                                                     const std::vector<std::uint8_t>& description);
// One access unit; an empty one decodes nothing (it is never taken as the end of the stream).
core::Result<std::vector<float>> audio_decoder_push(AudioDecoderSession& session, std::string_view packet);
// What the codec still holds; the session goes on with a fresh codec.
core::Result<std::vector<float>> audio_decoder_flush(AudioDecoderSession& session);

}  // namespace kestrovia::av
