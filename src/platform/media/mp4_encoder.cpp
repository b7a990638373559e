#include "platform/media/mp4_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/media/av_util.h"
#include "platform/media/bgra_yuv.h"

namespace kestrovia::platform::media {
namespace {

// 90 kHz is the customary clock of video in MP4: fine enough that microsecond times lose at most
// 6 µs, coarse enough for every player.
constexpr AVRational kVideoTimeBase{1, 90000};
constexpr AVRational kMicroseconds{1, 1000000};
// A fragmented file is cut into fragments of at most half a second, each on disk once the packet after
// it comes out of the encoder. What a process that dies loses is the fragment under way plus what the
// encoder still holds; fragments get shorter when the encoder holds more, so that together they stay
// within three quarters of a second (down to a tenth of a second a fragment).
constexpr std::int64_t kFragmentUs = 500'000;
constexpr std::int64_t kShortestFragmentUs = 100'000;
constexpr std::int64_t kLossBudgetUs = 750'000;
// Sound is converted in pieces of at most this many sample frames, so the conversion buffer stays
// small however much one push carries.
constexpr int kAudioChunk = 1 << 15;

constexpr std::array<std::string_view, 10> kPresets = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                                       "medium",    "slow",      "slower",   "veryslow", "placebo"};

core::VoidResult check_settings(const Mp4WriterOptions& options) {
  const VideoSettings& v = options.video;
  if (v.width <= 0 || v.height <= 0 || v.width % 2 != 0 || v.height % 2 != 0) {
    return core::fail(
        core::AppError::invalid(fmt::format("the video size must be positive even numbers: {}x{}", v.width, v.height)));
  }
  if (v.fps < 1 || v.fps > 240) {
    return core::fail(core::AppError::invalid(fmt::format("the frame rate must be 1 to 240: {}", v.fps)));
  }
  if (std::find(kPresets.begin(), kPresets.end(), v.preset) == kPresets.end()) {
    return core::fail(core::AppError::invalid(fmt::format("unknown x264 preset: {}", v.preset)));
  }
  if (v.crf < 0 || v.crf > 51) {
    return core::fail(core::AppError::invalid(fmt::format("the quality (CRF) must be 0 to 51: {}", v.crf)));
  }
  if (v.bitrate < 0 || v.keyframe_interval < 0 || v.threads < 0) {
    return core::fail(
        core::AppError::invalid("the bitrate, the keyframe interval and the threads must not be negative"));
  }
  if (options.audio) {
    const AudioSettings& a = *options.audio;
    if (a.sample_rate < 8000 || a.sample_rate > 192000 || a.channels < 1 || a.channels > 8 || a.bitrate <= 0) {
      return core::fail(core::AppError::invalid(fmt::format(
          "unusable sound settings: {} Hz, {} channels, {} bits per second", a.sample_rate, a.channels, a.bitrate)));
    }
  }
  return {};
}

// The encoder's own rate when it takes the input's; otherwise the nearest it supports.
int encoder_rate(const AVCodec* codec, int wanted) {
  if (codec->supported_samplerates == nullptr) return wanted;
  int best = 0;
  for (const int* r = codec->supported_samplerates; *r != 0; ++r) {
    if (*r == wanted) return wanted;
    if (best == 0 || std::abs(*r - wanted) < std::abs(best - wanted)) best = *r;
  }
  return best;
}

core::AppError capture_failure(std::string_view what, int err) {
  return av_failure(core::ErrorKind::Capture, what, err);
}

}  // namespace

std::int64_t packet_gap(std::int64_t next_dts, std::int64_t held_dts) {
  if (next_dts == AV_NOPTS_VALUE || held_dts == AV_NOPTS_VALUE) return 0;
  std::int64_t gap = 0;
  if (__builtin_sub_overflow(next_dts, held_dts, &gap)) return 0;
  return gap;
}

core::Result<std::unique_ptr<Mp4Encoder>> Mp4Encoder::open(const std::filesystem::path& path,
                                                           const Mp4WriterOptions& options) {
  if (auto ok = check_settings(options); !ok) return core::fail(ok.error());
  std::unique_ptr<Mp4Encoder> encoder(new Mp4Encoder());
  encoder->path_ = path;
  if (int err = avformat_alloc_output_context2(&encoder->output_, nullptr, "mp4", path.c_str()); err < 0) {
    return core::fail(capture_failure("could not prepare an MP4 file", err));
  }
  if (auto ok = encoder->open_video(options); !ok) return core::fail(ok.error());
  if (options.audio) {
    if (auto ok = encoder->open_audio(*options.audio); !ok) return core::fail(ok.error());
  }
  if (auto ok = encoder->allocate_frames(); !ok) return core::fail(ok.error());
  if (auto ok = encoder->open_file(options); !ok) return core::fail(ok.error());
  return encoder;
}

Mp4Encoder::~Mp4Encoder() {
  if (converted_ != nullptr) av_freep(&converted_[0]);
  av_freep(&converted_);
  if (fifo_ != nullptr) av_audio_fifo_free(fifo_);
  swr_free(&resampler_);
  sws_freeContext(scaler_);
  av_frame_free(&sound_);
  av_frame_free(&picture_);
  av_packet_free(&packet_);
  av_packet_free(&held_video_);
  avcodec_free_context(&audio_codec_);
  avcodec_free_context(&video_codec_);
  OutputFree{}(output_);
}

core::VoidResult Mp4Encoder::open_video(const Mp4WriterOptions& options) {
  const VideoSettings& v = options.video;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return core::fail(core::AppError::capture("the H.264 encoder (libx264) is not available"));
  video_codec_ = avcodec_alloc_context3(codec);
  if (video_codec_ == nullptr) return core::fail(capture_failure("could not start the H.264 encoder", AVERROR(ENOMEM)));
  AVCodecContext* c = video_codec_;
  c->width = v.width;
  c->height = v.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = kVideoTimeBase;
  c->framerate = AVRational{v.fps, 1};
  c->gop_size = v.keyframe_interval > 0 ? v.keyframe_interval : 2 * v.fps;
  c->thread_count = v.threads;  // 0: as many as x264 finds useful, like the ffmpeg program
  // Screen pixels are sRGB, whose primaries are BT.709's; HD players assume BT.709 anyway.
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  if (output_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(c->priv_data, "preset", v.preset.c_str(), 0);
  if (!v.reorder_frames) c->max_b_frames = 0;
  if (v.lookahead >= 0) av_opt_set_int(c->priv_data, "rc-lookahead", v.lookahead, 0);
  if (v.sliced_threads) av_opt_set(c->priv_data, "x264-params", "sliced-threads=1", 0);
  if (v.bitrate > 0) {
    c->bit_rate = v.bitrate;
  } else {
    av_opt_set_double(c->priv_data, "crf", v.crf, 0);
  }
  if (int err = avcodec_open2(c, codec, nullptr); err < 0) {
    return core::fail(capture_failure("could not start the H.264 encoder", err));
  }
  video_stream_ = avformat_new_stream(output_, nullptr);
  if (video_stream_ == nullptr) return core::fail(capture_failure("could not prepare an MP4 file", AVERROR(ENOMEM)));
  if (int err = avcodec_parameters_from_context(video_stream_->codecpar, c); err < 0) {
    return core::fail(capture_failure("could not prepare an MP4 file", err));
  }
  video_stream_->time_base = c->time_base;
  video_stream_->avg_frame_rate = c->framerate;
  frame_duration_ = av_rescale_q(1, av_inv_q(c->framerate), c->time_base);
  return {};
}

core::VoidResult Mp4Encoder::open_audio(const AudioSettings& a) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return core::fail(core::AppError::capture("the AAC encoder is not available"));
  audio_codec_ = avcodec_alloc_context3(codec);
  if (audio_codec_ == nullptr) return core::fail(capture_failure("could not start the AAC encoder", AVERROR(ENOMEM)));
  AVCodecContext* c = audio_codec_;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = encoder_rate(codec, a.sample_rate);
  av_channel_layout_default(&c->ch_layout, a.channels);
  c->bit_rate = a.bitrate;
  c->time_base = AVRational{1, c->sample_rate};
  if (output_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int err = avcodec_open2(c, codec, nullptr); err < 0) {
    return core::fail(capture_failure("could not start the AAC encoder", err));
  }
  audio_stream_ = avformat_new_stream(output_, nullptr);
  if (audio_stream_ == nullptr) return core::fail(capture_failure("could not prepare an MP4 file", AVERROR(ENOMEM)));
  if (int err = avcodec_parameters_from_context(audio_stream_->codecpar, c); err < 0) {
    return core::fail(capture_failure("could not prepare an MP4 file", err));
  }
  audio_stream_->time_base = c->time_base;

  input_channels_ = a.channels;
  AVChannelLayout in_layout;
  av_channel_layout_default(&in_layout, a.channels);
  int err = swr_alloc_set_opts2(&resampler_, &c->ch_layout, c->sample_fmt, c->sample_rate, &in_layout,
                                AV_SAMPLE_FMT_FLT, a.sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  if (err >= 0) err = swr_init(resampler_);
  if (err < 0) return core::fail(capture_failure("could not prepare the sound conversion", err));
  fifo_ = av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, 4 * c->frame_size);
  if (fifo_ == nullptr) return core::fail(capture_failure("could not prepare the sound conversion", AVERROR(ENOMEM)));
  return {};
}

core::VoidResult Mp4Encoder::allocate_frames() {
  packet_ = av_packet_alloc();
  held_video_ = av_packet_alloc();
  picture_ = av_frame_alloc();
  if (packet_ == nullptr || held_video_ == nullptr || picture_ == nullptr) {
    return core::fail(capture_failure("could not prepare the encoder's buffers", AVERROR(ENOMEM)));
  }
  picture_->format = video_codec_->pix_fmt;
  picture_->width = video_codec_->width;
  picture_->height = video_codec_->height;
  if (int err = av_frame_get_buffer(picture_, 0); err < 0) {
    return core::fail(capture_failure("could not prepare the encoder's buffers", err));
  }
  if (audio_codec_ == nullptr) return {};
  sound_ = av_frame_alloc();
  if (sound_ == nullptr) return core::fail(capture_failure("could not prepare the encoder's buffers", AVERROR(ENOMEM)));
  sound_->format = audio_codec_->sample_fmt;
  sound_->sample_rate = audio_codec_->sample_rate;
  sound_->nb_samples = audio_codec_->frame_size;
  int err = av_channel_layout_copy(&sound_->ch_layout, &audio_codec_->ch_layout);
  if (err >= 0) err = av_frame_get_buffer(sound_, 0);
  if (err < 0) return core::fail(capture_failure("could not prepare the encoder's buffers", err));
  return {};
}

core::VoidResult Mp4Encoder::open_file(const Mp4WriterOptions& options) {
  const std::string name = path_text(path_);
  // Exclusive creation first: a name that is taken is refused (unless replacing is asked for), even
  // when another writer takes it at the same moment.
  bool created = false;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    created = true;
  } else if (errno != EEXIST || !options.replace_existing) {
    return core::fail(av_failure(core::ErrorKind::Io, fmt::format("could not create {}", name), AVERROR(errno)));
  }
  auto undo = [&](core::AppError error) {
    if (output_->pb != nullptr) avio_closep(&output_->pb);
    // Only a file this writer made goes again; a replaced one is left as it now is.
    if (created) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
    return core::fail(std::move(error));
  };
  if (int err = avio_open(&output_->pb, path_.c_str(), AVIO_FLAG_WRITE); err < 0) {
    return undo(av_failure(core::ErrorKind::Io, fmt::format("could not create {}", name), err));
  }
  if (!options.mark.empty()) av_dict_set(&output_->metadata, "comment", options.mark.c_str(), 0);
  AVDictionary* muxer_options = nullptr;
  if (options.fragmented) {
    // The index goes out with the first fragment, once the streams' start times are known, so that it
    // carries the same edit lists as a plain file (the sound encoder's lead-in, the reordering delay of
    // the pictures); then a fragment at each keyframe and at least every half second (less while the
    // encoder holds many frames, see kLossBudgetUs). Each fragment is handed to the system as it is
    // written, so that a process that dies loses at most the fragment under way and what the encoder
    // holds. The trailer ("mfra") tells a finished file from one whose writer died.
    av_dict_set(&muxer_options, "movflags", "+frag_keyframe+delay_moov+default_base_moof", 0);
    av_dict_set_int(&muxer_options, "frag_duration", kFragmentUs, 0);
    fragment_us_ = kFragmentUs;
    output_->flush_packets = 1;
  } else if (options.faststart) {
    av_dict_set(&muxer_options, "movflags", "+faststart", 0);
  }
  int err = avformat_write_header(output_, &muxer_options);
  av_dict_free(&muxer_options);
  if (err < 0) return undo(write_failure(err));
  return {};
}

core::AppError Mp4Encoder::write_failure(int err) const {
  return av_failure(core::ErrorKind::Io, fmt::format("could not write {}", path_text(path_)), err);
}

bool Mp4Encoder::converts_directly(int width, int height) const {
  return width == video_codec_->width && height == video_codec_->height && width % 2 == 0 && height % 2 == 0;
}

AVFrame* Mp4Encoder::new_picture() const {
  AVFrame* picture = av_frame_alloc();
  if (picture == nullptr) return nullptr;
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = video_codec_->width;
  picture->height = video_codec_->height;
  if (av_frame_get_buffer(picture, 0) < 0) av_frame_free(&picture);
  return picture;
}

core::VoidResult Mp4Encoder::convert(const BgraFrame& frame, AVFrame* picture) const {
  // Made writable again should the encoder still hold a reference to the last picture in it.
  if (int err = av_frame_make_writable(picture); err < 0)
    return core::fail(capture_failure("could not encode video", err));
  bgra_to_yuv420_bt709(frame.data, frame.stride, frame.width, frame.height, picture->data, picture->linesize);
  return {};
}

core::VoidResult Mp4Encoder::video_picture(AVFrame* picture, std::int64_t pts_us) {
  return send_picture(picture, pts_us);
}

core::VoidResult Mp4Encoder::video(const BgraFrame& frame) {
  if (converts_directly(frame.width, frame.height)) {
    if (auto ok = convert(frame, picture_); !ok) return ok;
    return send_picture(picture_, frame.pts_us);
  }
  SwsContext* scaler =
      sws_getCachedContext(scaler_, frame.width, frame.height, AV_PIX_FMT_BGRA, video_codec_->width,
                           video_codec_->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler == nullptr) {
    return core::fail(
        core::AppError::capture(fmt::format("could not convert a {}x{} frame", frame.width, frame.height)));
  }
  if (scaler != scaler_) {
    // The same matrix the stream is tagged with; the source side is ignored for RGB input.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    scaler_ = scaler;
  }
  if (int err = av_frame_make_writable(picture_); err < 0)
    return core::fail(capture_failure("could not encode video", err));
  const std::uint8_t* planes[1] = {frame.data};
  const int strides[1] = {frame.stride};
  sws_scale(scaler_, planes, strides, 0, frame.height, picture_->data, picture_->linesize);
  return send_picture(picture_, frame.pts_us);
}

core::VoidResult Mp4Encoder::send_picture(AVFrame* picture, std::int64_t pts_us) {
  std::int64_t pts = av_rescale_q(pts_us, kMicroseconds, kVideoTimeBase);
  // Two frames closer than one tick of the clock: the later one moves by a tick instead of being lost.
  if (last_video_pts_ && pts <= *last_video_pts_) pts = *last_video_pts_ + 1;
  last_video_pts_ = pts;
  picture->pts = pts;
  return send(video_codec_, video_stream_, picture, "video");
}

core::VoidResult Mp4Encoder::audio(std::span<const float> samples, std::int64_t pts_us) {
  if (!next_audio_pts_) next_audio_pts_ = av_rescale_q(pts_us, kMicroseconds, AVRational{1, audio_codec_->sample_rate});
  while (!samples.empty()) {
    const std::size_t frames = std::min<std::size_t>(samples.size() / input_channels_, kAudioChunk);
    if (frames == 0) break;
    const int count = static_cast<int>(frames);
    const int room = swr_get_out_samples(resampler_, count);
    if (room > converted_capacity_) {
      if (converted_ != nullptr) av_freep(&converted_[0]);
      av_freep(&converted_);
      converted_capacity_ = 0;
      if (int err = av_samples_alloc_array_and_samples(&converted_, nullptr, audio_codec_->ch_layout.nb_channels, room,
                                                       audio_codec_->sample_fmt, 0);
          err < 0) {
        return core::fail(capture_failure("could not convert sound", err));
      }
      converted_capacity_ = room;
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(samples.data());
    const int made = swr_convert(resampler_, converted_, converted_capacity_, &in, count);
    if (made < 0) return core::fail(capture_failure("could not convert sound", made));
    if (av_audio_fifo_write(fifo_, reinterpret_cast<void**>(converted_), made) < made) {
      return core::fail(capture_failure("could not convert sound", AVERROR(ENOMEM)));
    }
    samples = samples.subspan(frames * input_channels_);
    if (auto ok = send_audio_frames(false); !ok) return ok;
  }
  return {};
}

core::VoidResult Mp4Encoder::send_audio_frames(bool flush) {
  if (flush && converted_ != nullptr) {
    // What the resampler still holds back (its filter's delay).
    for (;;) {
      const int made = swr_convert(resampler_, converted_, converted_capacity_, nullptr, 0);
      if (made < 0) return core::fail(capture_failure("could not convert sound", made));
      if (made == 0) break;
      if (av_audio_fifo_write(fifo_, reinterpret_cast<void**>(converted_), made) < made) {
        return core::fail(capture_failure("could not convert sound", AVERROR(ENOMEM)));
      }
    }
  }
  const int size = audio_codec_->frame_size;
  for (;;) {
    const int queued = av_audio_fifo_size(fifo_);
    if (queued == 0 || (queued < size && !flush)) return {};
    if (int err = av_frame_make_writable(sound_); err < 0)
      return core::fail(capture_failure("could not encode sound", err));
    // Only the very last frame of the file may be shorter; the encoder pads it.
    sound_->nb_samples = std::min(queued, size);
    av_audio_fifo_read(fifo_, reinterpret_cast<void**>(sound_->data), sound_->nb_samples);
    sound_->pts = *next_audio_pts_;
    *next_audio_pts_ += sound_->nb_samples;
    if (auto ok = send(audio_codec_, audio_stream_, sound_, "sound"); !ok) return ok;
  }
}

core::VoidResult Mp4Encoder::send(AVCodecContext* codec, AVStream* stream, const AVFrame* frame, const char* what) {
  int err = avcodec_send_frame(codec, frame);
  if (err < 0 && !(frame == nullptr && err == AVERROR_EOF)) {
    return core::fail(capture_failure(fmt::format("could not encode {}", what), err));
  }
  for (;;) {
    err = avcodec_receive_packet(codec, packet_);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
    if (err < 0) return core::fail(capture_failure(fmt::format("could not encode {}", what), err));
    if (codec == video_codec_) {
      // The first packet finds nothing held: the held packet's times are unset then (the lowest int64),
      // and a difference with them would overflow.
      if (holding_video_ && last_video_pts_) fit_fragments(*last_video_pts_ - held_video_->dts);
      // The last frame's duration is the only one the file takes from the packet; it is known once the
      // next packet, or the end of the file, comes.
      if (holding_video_) {
        if (auto ok = write_held_video(packet_gap(packet_->dts, held_video_->dts)); !ok) return ok;
      }
      av_packet_move_ref(held_video_, packet_);
      holding_video_ = true;
      continue;
    }
    av_packet_rescale_ts(packet_, codec->time_base, stream->time_base);
    packet_->stream_index = stream->index;
    err = av_interleaved_write_frame(output_, packet_);
    if (err < 0) return core::fail(write_failure(err));
  }
}

void Mp4Encoder::fit_fragments(std::int64_t held) {
  if (fragment_us_ == 0) return;
  const std::int64_t held_us = av_rescale_q(held, kVideoTimeBase, kMicroseconds);
  const std::int64_t wanted = std::clamp(kLossBudgetUs - held_us, kShortestFragmentUs, kFragmentUs);
  // The muxer reads its longest fragment afresh at every packet.
  if (std::abs(wanted - fragment_us_) < 10'000) return;
  if (av_opt_set_int(output_->priv_data, "frag_duration", wanted, 0) >= 0) fragment_us_ = wanted;
}

core::VoidResult Mp4Encoder::write_held_video(std::int64_t duration) {
  if (!holding_video_) return {};
  holding_video_ = false;
  held_video_->duration = duration > 0 ? duration : frame_duration_;
  av_packet_rescale_ts(held_video_, video_codec_->time_base, video_stream_->time_base);
  held_video_->stream_index = video_stream_->index;
  if (int err = av_interleaved_write_frame(output_, held_video_); err < 0) return core::fail(write_failure(err));
  return {};
}

core::VoidResult Mp4Encoder::finish(std::optional<std::int64_t> end_us) {
  if (finished_) return {};
  finished_ = true;
  std::optional<core::AppError> first;
  auto note = [&](core::VoidResult r) {
    if (!r && !first) first = r.error();
  };
  if (audio_codec_ != nullptr) {
    if (next_audio_pts_) note(send_audio_frames(true));
    note(send(audio_codec_, audio_stream_, nullptr, "sound"));
  }
  note(send(video_codec_, video_stream_, nullptr, "video"));
  if (holding_video_) {
    const std::int64_t end = end_us ? av_rescale_q(*end_us, kMicroseconds, kVideoTimeBase) : 0;
    note(write_held_video(end_us ? end - held_video_->pts : 0));
  }
  if (int err = av_write_trailer(output_); err < 0) note(core::fail(write_failure(err)));
  if (int err = avio_closep(&output_->pb); err < 0) note(core::fail(write_failure(err)));
  if (first) return core::fail(*first);
  return {};
}

}  // namespace kestrovia::platform::media
