/*
 * Writes a take of interleaved float sound to an AAC file in the "ipod" (M4A) container. create
 * opens the encoder, the muxer and a resampler to planar float at kVoiceOverRate, then writes the
 * header. Each write resamples into a FIFO and encodes every whole encoder frame it holds,
 * adjusting the bit rate after each one. close flushes the resampler, encodes the rest, drains the
 * encoder and writes the trailer; the destructor does this when close was not called.
 */
#include "av/voiceover_m4a.h"

#include <algorithm>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>

#include "platform/media/av_util.h"

namespace kestrovia::av {

namespace media = platform::media;

namespace {

struct FifoFree {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// The native AAC encoder lets loud, busy sound (speech near full scale) run a third and more past its
// nominal rate and has no cap of its own, but it reads the nominal rate afresh for every frame. So the
// writer steers that rate: while the take has used more bits than its average allows, the rate is lowered
// to pay the excess back over this long, never below the floor.
constexpr double kRepaySeconds = 0.5;
// The steered rate stays between a quarter of the nominal rate and the nominal rate.
constexpr std::int64_t kFloorBitRate = kVoiceOverBitRate / 4;

core::AppError write_failure(std::string_view what, int err) {
  return core::AppError::capture(fmt::format("{}: {}", what, media::av_error_text(err)));
}

}  // namespace

struct M4aWriter::Impl {
  media::OutputPtr output;
  media::CodecPtr codec;
  std::unique_ptr<SwrContext, SwrFree> swr;
  std::unique_ptr<AVAudioFifo, FifoFree> fifo;
  media::FramePtr frame{av_frame_alloc()};
  media::PacketPtr packet{av_packet_alloc()};
  AVStream* stream = nullptr;
  int channels = 1;
  // Counts samples at kVoiceOverRate, matching the codec's time base of 1/kVoiceOverRate.
  std::int64_t next_pts = 0;
  // Samples after resampling, at kVoiceOverRate.
  std::uint64_t frames = 0;
  std::int64_t bits = 0;  // encoded so far
  bool header_written = false;
  bool closed = false;

  // EAGAIN means the encoder wants more input, and EOF comes after the end-of-stream frame. Both
  // stop without error.
  core::VoidResult drain() {
    while (true) {
      int err = avcodec_receive_packet(codec.get(), packet.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
      if (err < 0) return core::fail(write_failure("the sound could not be encoded", err));
      // Counted before the write, from every packet the encoder gives out.
      bits += static_cast<std::int64_t>(packet->size) * 8;
      // The muxer may set the stream's own time base when the header is written, so packets are
      // moved from the codec's time base.
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      err = av_interleaved_write_frame(output.get(), packet.get());
      if (err < 0) return core::fail(write_failure("the take could not be written", err));
    }
  }

  core::VoidResult encode(int count) {
    frame->nb_samples = count;
    frame->format = codec->sample_fmt;
    frame->sample_rate = codec->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    if (int err = av_frame_get_buffer(frame.get(), 0); err < 0) {
      return core::fail(write_failure("the sound could not be encoded", err));
    }
    // The buffer is allocated fresh each call, and unref after sending releases it.
    av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), count);
    frame->pts = next_pts;
    next_pts += count;
    int err = avcodec_send_frame(codec.get(), frame.get());
    av_frame_unref(frame.get());
    if (err < 0) return core::fail(write_failure("the sound could not be encoded", err));
    auto drained = drain();
    // Steering uses the bits of every packet drained so far. A failed drain is still returned
    // after it.
    steer();
    return drained;
  }

  void steer() {
    // Example: E bits over budget gives a rate 2E per second below nominal, since E is repaid over
    // 0.5 s. An underspend gives a value above nominal, which the clamp brings back to nominal.
    const double allowed = static_cast<double>(kVoiceOverBitRate) * static_cast<double>(next_pts) / kVoiceOverRate;
    const double excess = static_cast<double>(bits) - allowed;
    codec->bit_rate = std::clamp(static_cast<std::int64_t>(kVoiceOverBitRate - excess / kRepaySeconds), kFloorBitRate,
                                 kVoiceOverBitRate);
  }
};

M4aWriter::M4aWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

M4aWriter::~M4aWriter() {
  // The result of the implicit close is dropped.
  if (impl_ && !impl_->closed) (void)close();
}

// On any failure the half-built Impl is destroyed and no writer is returned. header_written stays
// false, so nothing tries to write a trailer.
core::Result<std::unique_ptr<M4aWriter>> M4aWriter::create(const std::filesystem::path& path, int rate, int channels) {
  media::route_ffmpeg_log();
  auto s = std::make_unique<Impl>();
  s->channels = channels;
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!aac) return core::fail(core::AppError::unsupported("no AAC encoder"));
  AVFormatContext* raw = nullptr;
  // The container is chosen by name: the take's file name has no extension of its own.
  if (int err = avformat_alloc_output_context2(&raw, nullptr, "ipod", path.c_str()); err < 0 || !raw) {
    return core::fail(core::AppError::unsupported("no M4A file type"));
  }
  s->output.reset(raw);
  s->codec.reset(avcodec_alloc_context3(aac));
  auto* c = s->codec.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = kVoiceOverRate;
  c->bit_rate = kVoiceOverBitRate;
  av_channel_layout_default(&c->ch_layout, channels);
  c->time_base = AVRational{1, kVoiceOverRate};
  // Containers that want codec headers up front get them in the stream parameters, not in the
  // packets.
  if (raw->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int err = avcodec_open2(c, aac, nullptr); err < 0) {
    return core::fail(write_failure("the AAC encoder could not be opened", err));
  }
  s->stream = avformat_new_stream(raw, nullptr);
  if (!s->stream) return core::fail(core::AppError::capture("the take could not be written"));
  avcodec_parameters_from_context(s->stream->codecpar, c);
  s->stream->time_base = c->time_base;

  AVChannelLayout in_layout;
  av_channel_layout_default(&in_layout, channels);
  SwrContext* swr = nullptr;
  // Input is interleaved float at the caller's rate, output planar float at kVoiceOverRate, with
  // the same default layout for channels.
  int err = swr_alloc_set_opts2(&swr, &c->ch_layout, AV_SAMPLE_FMT_FLTP, kVoiceOverRate, &in_layout, AV_SAMPLE_FMT_FLT,
                                rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  s->swr.reset(swr);
  if (err < 0 || swr_init(swr) < 0) return core::fail(core::AppError::capture("the sound could not be converted"));
  // Starts with room for four encoder frames.
  s->fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, c->frame_size * 4));
  if (!s->fifo) return core::fail(core::AppError::capture("the sound could not be held"));

  if (int open = avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE); open < 0) {
    return core::fail(core::AppError::io(media::av_error_text(open)));
  }
  if (int header = avformat_write_header(raw, nullptr); header < 0) {
    return core::fail(write_failure("the take could not be written", header));
  }
  s->header_written = true;
  return std::unique_ptr<M4aWriter>(new M4aWriter(std::move(s)));
}

// A null `interleaved` with zero frames asks the resampler for the samples it still holds.
core::VoidResult M4aWriter::write(const float* interleaved, std::size_t frames) {
  auto& s = *impl_;
  if (s.closed) return core::fail(core::AppError::capture("the take is already finished"));
  // An upper bound of output samples for this input plus what the resampler holds, so one convert
  // fits the planes.
  const int room = swr_get_out_samples(s.swr.get(), static_cast<int>(frames));
  std::vector<std::vector<float>> planes(static_cast<std::size_t>(s.channels),
                                         std::vector<float>(static_cast<std::size_t>(std::max(room, 0))));
  std::vector<std::uint8_t*> out;
  for (auto& p : planes) out.push_back(reinterpret_cast<std::uint8_t*>(p.data()));
  const auto* in = reinterpret_cast<const std::uint8_t*>(interleaved);
  const int made = swr_convert(s.swr.get(), out.data(), room, interleaved ? &in : nullptr, static_cast<int>(frames));
  if (made < 0) return core::fail(write_failure("the sound could not be converted", made));
  if (made > 0 && av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void**>(out.data()), made) < made) {
    return core::fail(core::AppError::capture("the sound could not be held"));
  }
  s.frames += static_cast<std::uint64_t>(made);
  // Only whole frames are encoded. A shorter remainder waits in the FIFO for the next write or for
  // close.
  while (av_audio_fifo_size(s.fifo.get()) >= s.codec->frame_size) {
    if (auto r = s.encode(s.codec->frame_size); !r) return r;
  }
  return {};
}

core::VoidResult M4aWriter::close() {
  auto& s = *impl_;
  if (s.closed) return {};
  core::VoidResult result = write(nullptr, 0);  // what the resampler still holds
  // Set after the flushing write, which would be refused once closed. A second close returns
  // success whatever the first one returned.
  s.closed = true;
  // The last, shorter frame.
  if (result && av_audio_fifo_size(s.fifo.get()) > 0) result = s.encode(av_audio_fifo_size(s.fifo.get()));
  if (result) {
    // A null frame puts the encoder in draining mode, so the drain below runs until EOF.
    if (int err = avcodec_send_frame(s.codec.get(), nullptr); err < 0) {
      result = core::fail(write_failure("the sound could not be encoded", err));
    }
  }
  if (result) result = s.drain();
  if (s.header_written) {
    // A trailer failure is reported only when nothing failed before it.
    if (int err = av_write_trailer(s.output.get()); err < 0 && result) {
      result = core::fail(write_failure("the take could not be finished", err));
    }
  }
  s.output.reset();
  return result;
}

std::uint64_t M4aWriter::frames_written() const {
  return impl_->frames;
}

}  // namespace kestrovia::av
