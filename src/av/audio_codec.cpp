/*
 * Wraps FFmpeg's AAC encoder and decoder in sessions that take and give interleaved float samples.
 * An encoder push gathers samples into blocks of channels × kAacBlockFrames, carrying any
 * remainder across calls. It writes each block into a planar frame and returns the packets that
 * are ready. A decoder push feeds one packet and converts each decoded frame through swresample to
 * the session's rate and channel count. Any flush marks the codec as drained, and the next push or
 * flush reopens it from the stored settings. There are also helpers that unwrap the config from a
 * cookie and frame packets with length prefixes.
 */
#include "av/audio_codec.h"

#include <climits>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/media/av_util.h"

namespace kestrovia::av {

// The FFmpeg objects of one session and what it takes to make them again after a drain, which leaves
// a codec that takes no more input.
struct AacCodec {
  // These five settings are what open_codec rebuilds the codec from after a drain. The fields
  // below them belong to the open codec and are freed by release.
  bool encoder = true;
  int sample_rate = 0;
  int channels = 0;
  std::int64_t bitrate = 0;
  std::vector<std::uint8_t> description;

  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwrContext* swr = nullptr;  // decoder: whatever the stream holds, to the session's interleaved format
  // These record the input format the current resampler was made for. convert_frame rebuilds the
  // resampler when a frame differs from it.
  AVChannelLayout swr_in{};
  int swr_in_rate = 0;
  int swr_in_format = -1;
  // next_pts counts the samples sent to the encoder, and it starts from 0 again after each reopen.
  bool drained = false;
  std::int64_t next_pts = 0;

  ~AacCodec() { release(); }
  // The av free functions take pointers to the pointers and set them to null, so release may run
  // more than once.
  void release() {
    swr_free(&swr);
    av_channel_layout_uninit(&swr_in);
    swr_in_rate = 0;
    swr_in_format = -1;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    drained = false;
    next_pts = 0;
  }
};

// These are defaulted here, where AacCodec is complete, so the session's owning pointer can see
// its destructor.
AudioEncoderSession::AudioEncoderSession() = default;
AudioEncoderSession::~AudioEncoderSession() = default;
AudioEncoderSession::AudioEncoderSession(AudioEncoderSession&&) noexcept = default;
AudioEncoderSession& AudioEncoderSession::operator=(AudioEncoderSession&&) noexcept = default;
AudioDecoderSession::AudioDecoderSession() = default;
AudioDecoderSession::~AudioDecoderSession() = default;
AudioDecoderSession::AudioDecoderSession(AudioDecoderSession&&) noexcept = default;
AudioDecoderSession& AudioDecoderSession::operator=(AudioDecoderSession&&) noexcept = default;

namespace {

core::AppError codec_failure(int err) {
  return core::AppError::capture(platform::media::av_error_text(err));
}

// A format of these numbers can exist: a finite positive rate and 1 or more channels.
bool format_possible(double rate, std::uint32_t channels) {
  return std::isfinite(rate) && rate > 0 && rate <= INT_MAX && channels > 0 && channels <= INT_MAX;
}

// Opens (or, after a drain, opens again) the codec of `c`; false when FFmpeg refuses it.
bool open_codec(AacCodec& c) {
  // release runs first, so a reopen starts from nothing. If a step fails, whatever was allocated
  // stays until the next release or the destructor.
  c.release();
  const AVCodec* codec = c.encoder ? avcodec_find_encoder_by_name("aac") : avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return false;
  c.ctx = avcodec_alloc_context3(codec);
  c.frame = av_frame_alloc();
  c.packet = av_packet_alloc();
  if (!c.ctx || !c.frame || !c.packet) return false;
  c.ctx->sample_rate = c.sample_rate;
  // Gives the default layout for the count, for example stereo for 2.
  av_channel_layout_default(&c.ctx->ch_layout, c.channels);
  if (c.encoder) {
    // The encoder takes planar floats. A time base of 1/rate makes every pts a count of samples.
    c.ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c.ctx->time_base = AVRational{1, c.sample_rate};
    if (c.bitrate > 0) c.ctx->bit_rate = c.bitrate;
    // The AudioSpecificConfig goes out beside the packets (the magic cookie), never inside them.
    c.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  } else if (!c.description.empty()) {
    // FFmpeg expects zeroed padding after extradata, so the padding is allocated along with it.
    // The context then frees the extradata with itself.
    c.ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(c.description.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c.ctx->extradata) return false;
    std::memcpy(c.ctx->extradata, c.description.data(), c.description.size());
    c.ctx->extradata_size = static_cast<int>(c.description.size());
  }
  if (avcodec_open2(c.ctx, codec, nullptr) < 0) return false;
  // The encoder frame is allocated once, with room for one block per channel, and refilled for
  // each block.
  if (c.encoder) {
    c.frame->format = AV_SAMPLE_FMT_FLTP;
    c.frame->nb_samples = static_cast<int>(kAacBlockFrames);
    c.frame->sample_rate = c.sample_rate;
    if (av_channel_layout_copy(&c.frame->ch_layout, &c.ctx->ch_layout) < 0) return false;
    if (av_frame_get_buffer(c.frame, 0) < 0) return false;
  }
  return true;
}

core::VoidResult reopen_if_drained(AacCodec& c) {
  if (!c.drained) return {};
  if (!open_codec(c)) return core::fail(core::AppError::capture("the AAC codec could not be started again"));
  return {};
}

// Takes every packet the encoder has ready; at most `limit`.
core::VoidResult receive_packets(AacCodec& c, std::vector<std::string>& out, int limit) {
  for (int i = 0; i < limit; ++i) {
    // EAGAIN means the encoder wants more input, and EOF means a drain has finished. Neither is an
    // error. Empty packets are skipped.
    const int err = avcodec_receive_packet(c.ctx, c.packet);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
    if (err < 0) return core::fail(codec_failure(err));
    if (c.packet->size > 0) out.emplace_back(reinterpret_cast<const char*>(c.packet->data), c.packet->size);
    av_packet_unref(c.packet);
  }
  return {};
}

// One block of channels x 1024 interleaved samples into the encoder.
core::VoidResult encode_block(AudioEncoderSession& s, std::span<const float> block, std::vector<std::string>& out) {
  AacCodec& c = *s.codec;
  if (auto ok = reopen_if_drained(c); !ok) return ok;
  // The encoder may still hold the previous frame's buffer. make_writable copies it in that case,
  // so the planes can be filled without touching data in use.
  if (int err = av_frame_make_writable(c.frame); err < 0) return core::fail(codec_failure(err));
  const std::size_t channels = s.channels;
  // Splits the interleaved block into planes. With 2 channels, plane 0 takes block[0], block[2],
  // ... and plane 1 takes block[1], block[3], ...
  for (std::size_t ch = 0; ch < channels; ++ch) {
    auto* plane = reinterpret_cast<float*>(c.frame->extended_data[ch]);
    for (std::size_t i = 0; i < kAacBlockFrames; ++i) plane[i] = block[i * channels + ch];
  }
  // Block k gets pts k × kAacBlockFrames in the 1/rate time base.
  c.frame->pts = c.next_pts;
  c.next_pts += kAacBlockFrames;
  if (int err = avcodec_send_frame(c.ctx, c.frame); err < 0) return core::fail(codec_failure(err));
  return receive_packets(c, out, INT_MAX);
}

// The decoder's output in the session's format: interleaved floats at its rate and channel count.
core::VoidResult convert_frame(AudioDecoderSession& s, const AVFrame* frame, std::vector<float>& out) {
  AacCodec& c = *s.codec;
  // The resampler is reused only while the input rate, sample format and layout all match what it
  // was built for.
  const bool same = c.swr && c.swr_in_rate == frame->sample_rate && c.swr_in_format == frame->format &&
                    av_channel_layout_compare(&c.swr_in, &frame->ch_layout) == 0;
  if (!same) {
    swr_free(&c.swr);
    av_channel_layout_uninit(&c.swr_in);
    AVChannelLayout out_layout{};
    av_channel_layout_default(&out_layout, c.channels);
    int err = swr_alloc_set_opts2(&c.swr, &out_layout, AV_SAMPLE_FMT_FLT, c.sample_rate,
                                  const_cast<AVChannelLayout*>(&frame->ch_layout),
                                  static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out_layout);
    if (err >= 0) err = swr_init(c.swr);
    if (err < 0) {
      swr_free(&c.swr);
      return core::fail(codec_failure(err));
    }
    if (int e = av_channel_layout_copy(&c.swr_in, &frame->ch_layout); e < 0) return core::fail(codec_failure(e));
    c.swr_in_rate = frame->sample_rate;
    c.swr_in_format = frame->format;
  }
  // Asks the resampler how many output samples this frame can yield. Space for that many is made
  // first, then the vector is cut back to what swr_convert actually wrote.
  const int room = swr_get_out_samples(c.swr, frame ? frame->nb_samples : 0);
  if (room <= 0) return {};
  const std::size_t before = out.size();
  out.resize(before + static_cast<std::size_t>(room) * c.channels);
  // Interleaved float output is a single plane, so one destination pointer is enough.
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + before);
  const int got =
      swr_convert(c.swr, &dst, room, const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
  if (got < 0) {
    out.resize(before);
    return core::fail(codec_failure(got));
  }
  out.resize(before + static_cast<std::size_t>(got) * c.channels);
  return {};
}

// The samples the resampler holds back (only when it converts the rate).
void drain_resampler(AacCodec& c, std::vector<float>& out) {
  // Converting with no input makes the resampler give up the samples it still holds.
  if (!c.swr) return;
  const int room = swr_get_out_samples(c.swr, 0);
  if (room <= 0) return;
  const std::size_t before = out.size();
  out.resize(before + static_cast<std::size_t>(room) * c.channels);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + before);
  const int got = swr_convert(c.swr, &dst, room, nullptr, 0);
  out.resize(before + static_cast<std::size_t>(std::max(got, 0)) * c.channels);
}

// Takes the decoded frames that are ready, at most `limit`; answers how many there were.
core::Result<int> receive_frames(AudioDecoderSession& s, std::vector<float>& out, int limit) {
  AacCodec& c = *s.codec;
  int frames = 0;
  while (frames < limit) {
    // Each received frame is converted and then unreferenced before the next receive.
    const int err = avcodec_receive_frame(c.ctx, c.frame);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
    if (err < 0) return core::fail(codec_failure(err));
    auto converted = convert_frame(s, c.frame, out);
    av_frame_unref(c.frame);
    if (!converted) return core::fail(converted.error());
    ++frames;
  }
  return frames;
}

}  // namespace

// Walks nested tagged records, each made of a tag byte, a length of up to four 7-bit bytes, and a
// payload. It enters records of tag 3 and 4 past their headers and returns the payload of the
// first tag 5 record. If it cannot follow the layout, it returns the cookie unchanged. For
// example, a tag 5 record with length 2 returns its two payload bytes.
std::string audio_specific_config(std::string_view cookie) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(cookie.data());
  std::size_t pos = 0;
  std::size_t remaining = cookie.size();
  const std::string whole(cookie);
  for (;;) {
    if (remaining <= 1) return whole;
    const std::uint8_t tag = p[pos];
    std::size_t header = 1;
    std::uint64_t size = 0;
    // Each length byte adds 7 bits, and a set high bit means another byte follows. For example,
    // 0x81 0x10 gives (1 << 7) | 0x10 = 144.
    for (int i = 0; i < 4; ++i) {
      if (header >= remaining) return whole;
      const std::uint8_t b = p[pos + header];
      ++header;
      size = (size << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    if (header + size > remaining) return whole;
    const std::uint8_t* payload = p + pos + header;
    std::uint64_t skip = 0;
    // This header is 3 bytes. Flag 0x80 adds 2 more, flag 0x40 adds a field whose length is in its
    // first byte, and flag 0x20 adds 2 more.
    if (tag == 3) {
      if (size < 3) return whole;
      const std::uint8_t flags = payload[2];
      skip = (flags & 0x80) ? 5 : 3;
      if (flags & 0x40) {
        if (skip >= size) return whole;
        skip += std::uint64_t{payload[skip]} + 1;
      }
      if (flags & 0x20) skip += 2;
    } else if (tag == 4) {
      skip = 13;
    } else if (tag == 5) {
      return std::string(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(size));
    } else {
      return whole;
    }
    if (skip >= size) return whole;
    // Descends into the rest of this record's payload. `remaining` becomes the record's size minus
    // the skipped header, so any records after this one are ignored.
    pos += header + static_cast<std::size_t>(skip);
    remaining = static_cast<std::size_t>(size - skip);
  }
}

// Each packet is written after a 4-byte little-endian length. For example, ["ab", ""] gives 02 00
// 00 00 'a' 'b' 00 00 00 00.
std::string packet_list(const std::vector<std::string>& packets) {
  std::size_t total = 0;
  for (const auto& p : packets) total += 4 + p.size();
  std::string out;
  out.reserve(total);
  for (const auto& p : packets) {
    const auto n = static_cast<std::uint32_t>(p.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out += p;
  }
  return out;
}

core::Result<AudioEncoderSession> audio_encoder_make(double sample_rate, std::uint32_t channels, std::int64_t bitrate) {
  if (!format_possible(sample_rate, channels)) {
    return core::fail(core::AppError::capture("could not build the PCM audio format"));
  }
  AudioEncoderSession s;
  s.channels = channels;
  s.codec = std::make_unique<AacCodec>();
  s.codec->encoder = true;
  s.codec->sample_rate = static_cast<int>(sample_rate);
  s.codec->channels = static_cast<int>(channels);
  s.codec->bitrate = bitrate;
  // FFmpeg counts rates in whole hertz, and its AAC codec knows channel layouts of up to 8 channels.
  if (sample_rate != std::floor(sample_rate) || channels > 8 || !open_codec(*s.codec)) {
    return core::fail(core::AppError::unsupported("this platform cannot encode AAC"));
  }
  return s;
}

// These are the priming samples the encoder puts before the first real sample, taken from
// initial_padding. A negative value reads as 0.
std::uint32_t audio_encoder_leading_frames(const AudioEncoderSession& session) {
  return static_cast<std::uint32_t>(std::max(session.codec->ctx->initial_padding, 0));
}

// With 2 channels a block is 2048 floats. Pending 500 plus 3000 new floats gives this: 1548
// complete a block and are encoded, and the other 1452 become the new pending. On a failure,
// everything not yet encoded is kept as pending.
core::Result<std::vector<std::string>> audio_encoder_push(AudioEncoderSession& s, std::span<const float> samples) {
  std::vector<std::string> packets;
  const std::size_t block = std::size_t{s.channels} * kAacBlockFrames;
  std::size_t used = 0;
  // The rest of the body joins what is pending when a block fails, as if it had all been appended first.
  auto keep_rest = [&] { s.pending.assign(samples.begin() + static_cast<std::ptrdiff_t>(used), samples.end()); };
  if (!s.pending.empty()) {
    // This cannot underflow, because keep_rest always leaves fewer than a block's floats pending.
    const std::size_t take = std::min(block - s.pending.size(), samples.size());
    s.pending.insert(s.pending.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    used = take;
    if (s.pending.size() < block) return packets;
    std::vector<float> first = std::move(s.pending);
    s.pending.clear();
    if (auto ok = encode_block(s, first, packets); !ok) {
      keep_rest();
      return core::fail(ok.error());
    }
  }
  while (samples.size() - used >= block) {
    auto piece = samples.subspan(used, block);
    used += block;
    if (auto ok = encode_block(s, piece, packets); !ok) {
      keep_rest();
      return core::fail(ok.error());
    }
  }
  keep_rest();
  return packets;
}

core::Result<std::vector<std::string>> audio_encoder_flush(AudioEncoderSession& s) {
  std::vector<std::string> packets;
  // The last partial block is padded with silence to a full block before the drain.
  if (!s.pending.empty()) {
    std::vector<float> last = std::move(s.pending);
    s.pending.clear();
    last.resize(std::size_t{s.channels} * kAacBlockFrames, 0.0f);
    if (auto ok = encode_block(s, last, packets); !ok) return core::fail(ok.error());
  }
  AacCodec& c = *s.codec;
  if (auto ok = reopen_if_drained(c); !ok) return core::fail(ok.error());
  c.drained = true;  // whatever happens now, the next block needs a fresh codec
  if (int err = avcodec_send_frame(c.ctx, nullptr); err < 0) return core::fail(codec_failure(err));
  // kMaxDrainRuns bounds how many packets a drain may collect.
  if (auto ok = receive_packets(c, packets, kMaxDrainRuns); !ok) return core::fail(ok.error());
  return packets;
}

// The cookie is the extradata that the global-header flag makes the encoder produce. It is empty
// when the encoder gave none.
std::string audio_encoder_cookie(const AudioEncoderSession& s) {
  const AVCodecContext* ctx = s.codec->ctx;
  if (ctx == nullptr || ctx->extradata == nullptr || ctx->extradata_size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(ctx->extradata), static_cast<std::size_t>(ctx->extradata_size));
}

core::Result<AudioDecoderSession> audio_decoder_make(double sample_rate, std::uint32_t channels,
                                                     const std::vector<std::uint8_t>& description) {
  if (!format_possible(sample_rate, channels)) {
    return core::fail(core::AppError::capture("could not build the AAC audio format"));
  }
  AudioDecoderSession s;
  s.channels = channels;
  s.codec = std::make_unique<AacCodec>();
  s.codec->encoder = false;
  s.codec->sample_rate = static_cast<int>(sample_rate);
  s.codec->channels = static_cast<int>(channels);
  s.codec->description = description;
  if (sample_rate != std::floor(sample_rate) || channels > 8 || !open_codec(*s.codec)) {
    return core::fail(core::AppError::unsupported("this platform cannot decode AAC"));
  }
  return s;
}

core::Result<std::vector<float>> audio_decoder_push(AudioDecoderSession& s, std::string_view packet) {
  std::vector<float> out;
  // An empty packet would tell the decoder that the stream has ended.
  if (packet.empty()) return out;
  AacCodec& c = *s.codec;
  if (auto ok = reopen_if_drained(c); !ok) return core::fail(ok.error());
  // av_new_packet takes an int size and adds padding to it, so larger packets are refused first.
  if (packet.size() > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
    return core::fail(codec_failure(AVERROR_INVALIDDATA));
  }
  av_packet_unref(c.packet);
  if (int err = av_new_packet(c.packet, static_cast<int>(packet.size())); err < 0) {
    return core::fail(codec_failure(err));
  }
  std::memcpy(c.packet->data, packet.data(), packet.size());
  const int err = avcodec_send_packet(c.ctx, c.packet);
  av_packet_unref(c.packet);
  if (err < 0 && err != AVERROR(EAGAIN)) return core::fail(codec_failure(err));
  auto frames = receive_frames(s, out, INT_MAX);
  if (!frames) return core::fail(frames.error());
  return out;
}

// Drains the decoder, then adds the samples the resampler still holds. The codec is reopened
// before any later push.
core::Result<std::vector<float>> audio_decoder_flush(AudioDecoderSession& s) {
  std::vector<float> out;
  AacCodec& c = *s.codec;
  if (auto ok = reopen_if_drained(c); !ok) return core::fail(ok.error());
  c.drained = true;
  if (int err = avcodec_send_packet(c.ctx, nullptr); err < 0) return core::fail(codec_failure(err));
  auto frames = receive_frames(s, out, kMaxDrainRuns);
  if (!frames) return core::fail(frames.error());
  drain_resampler(c, out);
  return out;
}

}  // namespace kestrovia::av
