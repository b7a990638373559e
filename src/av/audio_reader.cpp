/*
 * Opens a media file through a descriptor this code owns, decodes its best audio stream and
 * resamples every decoded frame to interleaved floats at the caller's rate and channel count.
 * open_file_input builds a FileInput, which holds the descriptor, an FFmpeg reader whose read_fd
 * and seek_fd callbacks use that descriptor, and the opened container. AudioReader::open adds the
 * decoder and the resampler. next() then feeds packets to the decoder until a frame comes out and
 * converts it; at the end of input it drains the decoder first and then the resampler.
 * audio_length walks a file once on its own FileInput, counting decoded frames without resampling
 * them.
 */
#include "av/audio_reader.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/fs.h"
#include "platform/media/av_util.h"

namespace kestrovia::av {

namespace media = platform::media;

namespace {

// swr_free takes the address of the pointer and nulls it, so the deleter passes the address of its
// own copy.
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// Turns an FFmpeg error code into a Capture error that carries FFmpeg's text for that code.
core::AppError read_failure(int err) {
  return core::AppError::capture(fmt::format("the sound could not be read: {}", media::av_error_text(err)));
}

// The size of the buffer handed to avio_alloc_context; the context takes that buffer over, and
// IoFree frees it.
constexpr int kIoBufferBytes = 64 * 1024;

// Frees whatever buffer the context holds at the end, which need not be the one allocated in
// open_file_input, and then the context itself.
struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using IoPtr = std::unique_ptr<AVIOContext, IoFree>;

// A media file FFmpeg reads through a descriptor opened here: given the path, FFmpeg would open it itself
// and wait for ever on a pipe put at a capture's name. The members go from the bottom up: FFmpeg's context first,
// then its reader, then the file.
struct FileInput {
  core::UniqueFd fd;
  IoPtr io;
  media::InputPtr input;
};

// FFmpeg's read callback; opaque is the owning FileInput. It retries reads cut short by a signal
// and reports a zero-byte read as AVERROR_EOF, because FFmpeg does not take 0 as the end of input.
int read_fd(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = static_cast<const FileInput*>(opaque)->fd.get();
  for (;;) {
    ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

// FFmpeg's seek callback. AVSEEK_SIZE asks for the file's size without moving the offset, so it
// answers from fstat. The AVSEEK_FORCE bit is masked off before lseek, which would refuse it.
std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<const FileInput*>(opaque)->fd.get();
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
  }
  off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// Opens the regular file at `path` (anything else is refused at once, as Io) and its container.
core::Result<std::unique_ptr<FileInput>> open_file_input(const std::filesystem::path& path) {
  // The FileInput lives on the heap so the opaque pointer given to the reader stays valid when the
  // unique_ptr is returned and moved.
  auto file = std::make_unique<FileInput>();
  auto opened = core::open_regular_file(path);
  if (!opened) return core::fail(opened.error().error(path));
  file->fd = std::move(*opened);
  // The buffer comes from av_malloc because FFmpeg frees or replaces it with its own allocator.
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) return core::fail(core::AppError::capture("the sound cannot be decoded: out of memory"));
  // The reader reads the descriptor of the FileInput that owns it.
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferBytes, 0, file.get(), read_fd, nullptr, seek_fd);
  // No context owns the buffer yet, so it is freed here by hand.
  if (!io) {
    av_free(buffer);
    return core::fail(core::AppError::capture("the sound cannot be decoded: out of memory"));
  }
  // From here on, any early return frees the reader and the descriptor through file's destructor.
  file->io.reset(io);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return core::fail(core::AppError::capture("the sound cannot be decoded: out of memory"));
  raw->pb = io;
  const std::string what = fmt::format("could not read {}", media::path_text(path));
  // The path is passed for its name only (it helps guess the format); the bytes come through `io`.
  if (int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); err < 0) {
    return core::fail(media::av_read_failure(what, err));
  }
  file->input.reset(raw);
  // Reads ahead to fill in each stream's codec parameters and the duration that open relies on.
  if (int err = avformat_find_stream_info(raw, nullptr); err < 0) return core::fail(media::av_read_failure(what, err));
  return file;
}

}  // namespace

// State shared by open and next; input borrows the context owned by file.
struct AudioReader::Impl {
  std::unique_ptr<FileInput> file;
  AVFormatContext* input = nullptr;  // file's
  media::CodecPtr codec;
  std::unique_ptr<SwrContext, SwrFree> swr;
  media::PacketPtr packet{av_packet_alloc()};
  media::FramePtr frame{av_frame_alloc()};
  // -1 when the file has no decodable audio; next then answers no block at once.
  int stream = -1;
  int rate = 0;
  int channels = 0;
  std::uint64_t duration_ms = 0;
  // input_done: the container reached its end and the flush packet was sent. drained: the decoder
  // reported its end and the resampler was emptied. After that, every call to next answers none.
  bool input_done = false;
  bool drained = false;

  // Converts one decoded frame, or with a null frame empties the resampler. room is swr's upper
  // bound for the output given this frame plus what it has buffered; a 1024-sample frame going
  // from 44100 Hz to 48000 Hz gives about 1115 plus the delay. The vector is sized for room frames
  // of `channels` floats and then trimmed to what was made. A null frame with nothing buffered
  // answers none, which is how next ends.
  core::Result<std::optional<AudioBlock>> convert(const AVFrame* f) {
    AudioBlock block;
    const int room = swr_get_out_samples(swr.get(), f ? f->nb_samples : 0);
    if (room <= 0 && !f) return std::optional<AudioBlock>();
    block.samples.resize(static_cast<std::size_t>(std::max(room, 0)) * channels);
    // Packed float output has a single plane, so one pointer into the vector is enough.
    auto* out = reinterpret_cast<std::uint8_t*>(block.samples.data());
    const int made = swr_convert(
        swr.get(), &out, room, f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr, f ? f->nb_samples : 0);
    if (made < 0) return core::fail(read_failure(made));
    block.samples.resize(static_cast<std::size_t>(made) * channels);
    // The block's time is the frame's best-effort timestamp in the stream's time base, in seconds.
    // The final flush block has no time.
    if (f && f->best_effort_timestamp != AV_NOPTS_VALUE) {
      block.time = static_cast<double>(f->best_effort_timestamp) * av_q2d(input->streams[stream]->time_base);
    }
    return std::optional<AudioBlock>(std::move(block));
  }
};

AudioReader::AudioReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioReader::~AudioReader() = default;

core::Result<std::unique_ptr<AudioReader>> AudioReader::open(const std::filesystem::path& path, int rate,
                                                             int channels) {
  // FFmpeg's log is rerouted before any FFmpeg call is made.
  media::route_ffmpeg_log();
  auto impl = std::make_unique<Impl>();
  impl->rate = rate;
  impl->channels = channels;
  auto file = open_file_input(path);
  if (!file) return core::fail(file.error());
  impl->file = std::move(*file);
  impl->input = impl->file->input.get();
  auto* fmt = impl->input;
  // The container's duration is in AV_TIME_BASE units (microseconds), so 2500000 becomes 2500 ms.
  // A duration of zero or below leaves it at 0.
  if (fmt->duration > 0) impl->duration_ms = static_cast<std::uint64_t>(fmt->duration / (AV_TIME_BASE / 1000));
  const AVCodec* decoder = nullptr;
  impl->stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  // With no audio stream or no decoder for it, the reader still opens with stream -1. has_audio is
  // then false and next answers none.
  if (impl->stream < 0 || !decoder) {
    impl->stream = -1;
    return std::unique_ptr<AudioReader>(new AudioReader(std::move(impl)));
  }
  auto* st = fmt->streams[impl->stream];
  impl->codec.reset(avcodec_alloc_context3(decoder));
  if (!impl->codec) return core::fail(core::AppError::capture("the sound cannot be decoded"));
  if (avcodec_parameters_to_context(impl->codec.get(), st->codecpar) < 0 ||
      avcodec_open2(impl->codec.get(), decoder, nullptr) < 0) {
    return core::fail(core::AppError::capture("the sound cannot be decoded"));
  }
  // The output layout is the default one for the requested channel count.
  AVChannelLayout out_layout;
  av_channel_layout_default(&out_layout, channels);
  AVChannelLayout in_layout;
  // A decoder that reports no channel order or no channels gets the default layout for its count,
  // taking at least one channel, so the resampler always has a valid input layout.
  if (impl->codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || impl->codec->ch_layout.nb_channels == 0) {
    av_channel_layout_default(&in_layout, std::max(1, impl->codec->ch_layout.nb_channels));
  } else {
    av_channel_layout_copy(&in_layout, &impl->codec->ch_layout);
  }
  SwrContext* swr = nullptr;
  // The resampler converts from the decoder's own format, rate and layout to packed floats at the
  // caller's rate.
  int err = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, rate, &in_layout, impl->codec->sample_fmt,
                                impl->codec->sample_rate, 0, nullptr);
  // The layouts are only read by swr_alloc_set_opts2, so they are released right away.
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  // The context is owned before the checks, so a failed init still frees it.
  impl->swr.reset(swr);
  if (err < 0 || swr_init(swr) < 0) return core::fail(core::AppError::capture("the sound cannot be decoded"));
  // Every other stream is marked AVDISCARD_ALL so the demuxer can drop its packets. next still
  // filters by stream index.
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (static_cast<int>(i) != impl->stream) fmt->streams[i]->discard = AVDISCARD_ALL;
  }
  return std::unique_ptr<AudioReader>(new AudioReader(std::move(impl)));
}

bool AudioReader::has_audio() const {
  return impl_->stream >= 0;
}

std::uint64_t AudioReader::duration_ms() const {
  return impl_->duration_ms;
}

// Each turn first asks the decoder for a frame. EAGAIN means it needs input, so a packet is read
// and sent. At the end of the container, a null packet switches the decoder to draining until it
// reports AVERROR_EOF; the resampler's tail then comes out as one last block.
core::Result<std::optional<AudioBlock>> AudioReader::next() {
  auto& s = *impl_;
  if (s.stream < 0 || s.drained) return std::optional<AudioBlock>();
  while (true) {
    int got = avcodec_receive_frame(s.codec.get(), s.frame.get());
    if (got == 0) {
      auto block = s.convert(s.frame.get());
      // The block holds its own copy of the samples, so the frame can be reused right away.
      av_frame_unref(s.frame.get());
      return block;
    }
    if (got == AVERROR_EOF) {
      s.drained = true;
      return s.convert(nullptr);  // what the resampler still holds
    }
    if (got != AVERROR(EAGAIN)) return core::fail(read_failure(got));
    // After the flush packet has been sent, a decoder still answering EAGAIN gets the null packet
    // again. An AVERROR_EOF answer to that repeat is expected and tolerated.
    if (s.input_done) {
      if (int err = avcodec_send_packet(s.codec.get(), nullptr); err < 0 && err != AVERROR_EOF) {
        return core::fail(read_failure(err));
      }
      continue;
    }
    int err = av_read_frame(s.input, s.packet.get());
    if (err == AVERROR_EOF) {
      s.input_done = true;
      if (int sent = avcodec_send_packet(s.codec.get(), nullptr); sent < 0 && sent != AVERROR_EOF) {
        return core::fail(read_failure(sent));
      }
      continue;
    }
    if (err < 0) return core::fail(read_failure(err));
    // Packets of other streams are only unreferenced.
    if (s.packet->stream_index == s.stream) {
      err = avcodec_send_packet(s.codec.get(), s.packet.get());
      // A damaged packet is skipped: the rest of the sound still counts.
      if (err < 0 && err != AVERROR(EAGAIN) && err != AVERROR_INVALIDDATA) {
        av_packet_unref(s.packet.get());
        return core::fail(read_failure(err));
      }
    }
    av_packet_unref(s.packet.get());
  }
}

// Decodes the whole best audio stream once and counts its frames at the decoder's own rate. Any
// failure in opening or setup answers none. Packets the decoder refuses are skipped, and a read
// error ends the count just as the end of the file does.
std::optional<AudioLength> audio_length(const std::filesystem::path& path) {
  auto file = open_file_input(path);
  if (!file) return std::nullopt;
  AVFormatContext* input = (*file)->input.get();
  const AVCodec* decoder = nullptr;
  const int stream = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (stream < 0 || !decoder) return std::nullopt;
  media::CodecPtr codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), input->streams[stream]->codecpar) < 0 ||
      avcodec_open2(codec.get(), decoder, nullptr) < 0) {
    return std::nullopt;
  }
  AudioLength out;
  out.rate = codec->sample_rate;
  media::PacketPtr packet(av_packet_alloc());
  media::FramePtr frame(av_frame_alloc());
  // Takes every frame the decoder has ready, adding nb_samples for each one.
  auto drain = [&] {
    while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
      out.frames += static_cast<std::uint64_t>(frame->nb_samples);
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(input, packet.get()) >= 0) {
    if (packet->stream_index == stream && avcodec_send_packet(codec.get(), packet.get()) >= 0) drain();
    av_packet_unref(packet.get());
  }
  // The null packet makes the decoder hand over the frames it still holds, so the last drain
  // counts them.
  avcodec_send_packet(codec.get(), nullptr);
  drain();
  return out;
}

}  // namespace kestrovia::av
