/*
 * Turns a recording into pictures or packets for a page, and writes an edit's export (MP4 with
 * H.264 and AAC, WebM with VP9 and Opus, or GIF) from frames the page draws. FrameSource decodes
 * the recording's best video stream. It keeps a current and a next frame, so stepping forward
 * decodes on and only a jump back or far ahead seeks, and it converts the frame shown at a time to
 * RGBA. PacketSource hands the page that same stream's compressed packets, each behind a small
 * header, with the codec string a WebCodecs decoder needs. ExportWriter scales each pushed RGBA or
 * NV12 frame and encodes it, through a per-frame palette graph for GIF, then pulls the mixed sound
 * up to that frame's end time; finish flushes both encoders, writes the trailer and closes the
 * file. EditExport feeds the writer from a queue on a thread of its own, under writer_mutex, and
 * its first write failure ends the export.
 */
#include "av/edit_export.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "av/h264_session.h"
#include "core/log.h"
#include "platform/media/av_util.h"

namespace kestrovia::av {

namespace fs = std::filesystem;

namespace {

// The log target for this file's messages, such as the loudness line open_audio writes.
constexpr std::string_view kTarget = "kestrovia_lib::studio::export";

// Level my voice: speech brought to a normal loudness, its peaks held under a ceiling.
constexpr double kVoiceLufs = -16;
// In linear terms 10^(-1/20) ≈ 0.891 of full scale; voice_gain keeps the measured peak times the
// gain at or under it.
constexpr double kVoiceCeilingDb = -1;

// FFmpeg's message for an error code, copied out of a fixed buffer of AV_ERROR_MAX_STRING_SIZE
// bytes.
std::string av_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

// Builds the message as "what (FFmpeg's text)"; errors from opening or writing files are made as
// io errors by their callers instead.
core::AppError failed(std::string_view what, int code) {
  return core::AppError::capture(fmt::format("{} ({})", what, av_text(code)));
}

core::AppError failed(std::string_view what) { return core::AppError::capture(std::string(what)); }

// Seconds of video that are decoded through rather than sought over.
constexpr double kDecodeAhead = 2.0;
// A frame that starts this close after the asked time counts as shown then (times come as whole ms).
constexpr double kTimeSlack = 0.0005;

// The one rate of the export's sound: the audio encoder, every resampler in the mix graph, and the
// sample counts in pump_sound all use it.
constexpr int kSampleRate = 48000;
constexpr std::int64_t kAudioBitrate = 128000;
// Constant-quality levels handed to libx264 and libvpx-vp9; a lower number means a larger, better
// file.
constexpr int kMp4Crf = 20;
constexpr int kWebmCrf = 32;
// x264's frame threads for an export. Each holds frames of its own (about 20 MB a thread at 1080p) and the
// default is one and a half per core; the page draws the frames far slower than four threads encode them, so
// more only costs memory.
constexpr int kMp4Threads = 4;
// The look-ahead runs in the encoding threads rather than a thread of its own with its own frames buffered: the
// same decisions, so the same file, without those frames.
constexpr const char* kMp4Params = "sync-lookahead=0";

}  // namespace

// Only these exact lowercase names match; anything else, "MP4" included, gives no format.
std::optional<ExportFormat> export_format_from(std::string_view text) {
  if (text == "mp4") return ExportFormat::Mp4;
  if (text == "webm") return ExportFormat::Webm;
  if (text == "gif") return ExportFormat::Gif;
  return std::nullopt;
}

// The switch has no default, so any value but Webm or Gif ends at "mp4".
const char* export_extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::Webm:
      return "webm";
    case ExportFormat::Gif:
      return "gif";
    case ExportFormat::Mp4:
      break;
  }
  return "mp4";
}

// Both sides come out even, as 4:2:0 chroma halves them. A 1920x1080 canvas at height 720 gives
// 1920*720/1080 = 1280, lround(640)*2 = 1280, so {1280, 720}. A height of 0 or less keeps the
// canvas size, each side cleared of its low bit (1921x1081 gives 1920x1080). An odd height such as
// 721 becomes 720. The width is never under 2, and a canvas under 2x2 gives {0, 0}.
std::pair<int, int> export_size(int canvas_width, int canvas_height, int height) {
  if (canvas_width < 2 || canvas_height < 2) return {0, 0};
  if (height <= 0) return {canvas_width & ~1, canvas_height & ~1};
  const double width = double(canvas_width) * height / canvas_height;
  int w = int(std::lround(width / 2)) * 2;
  return {std::max(2, w), height & ~1};
}

// ---- the recording's frames ----------------------------------------------------------------------

namespace {

// Opens a recording and reads what its streams are.
core::VoidResult open_recording(const fs::path& path, AVFormatContext** format) {
  // A file that cannot be opened is an io error; one that opens but whose streams cannot be read
  // is a plain failure.
  int r = avformat_open_input(format, path.c_str(), nullptr, nullptr);
  if (r < 0) return core::fail(core::AppError::io(fmt::format("the recording could not be opened ({})", av_text(r))));
  if ((r = avformat_find_stream_info(*format, nullptr)) < 0) {
    return core::fail(failed("the recording could not be read", r));
  }
  return {};
}

// To the key frame at or before `seconds` of the stream (its start for a time before it), or to its start.
void seek_back(AVFormatContext* format, int stream, std::int64_t start, AVRational time_base, double seconds) {
  // Seconds become ticks of the stream's time base counted from its start: at 1/90000 and start 0,
  // 2.5 s is 225000. A negative time is taken as 0. If the seek fails, the stream's start is
  // tried, and that second result is not looked at.
  const auto ts = start + std::int64_t(std::max(0.0, seconds) / av_q2d(time_base));
  if (av_seek_frame(format, stream, std::max<std::int64_t>(start, ts), AVSEEK_FLAG_BACKWARD) < 0) {
    av_seek_frame(format, stream, start, AVSEEK_FLAG_BACKWARD);
  }
}

}  // namespace

// The decoding state behind FrameSource. `current` is the frame shown now and `next` the one after
// it, decoded ahead so frame_at can tell when `current` stops being shown.
struct FrameSource::Impl {
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  const AVCodec* codec = nullptr;  // until the decoder is opened, at the first frame asked for
  AVPacket* packet = nullptr;
  AVFrame* current = nullptr;
  AVFrame* next = nullptr;
  SwsContext* sws = nullptr;
  int stream = -1;
  AVRational time_base{1, 1};
  // The stream's start_time, or 0 when it has none; it is taken off every timestamp so times count
  // from the start of the picture.
  std::int64_t start = 0;
  double current_time = 0, next_time = 0;
  // `started` stays false until frame_at's first seek. `drained` is set once reading has ended and
  // the decoder has been told so, after which no more packets are read until the next seek.
  bool has_current = false, has_next = false, started = false, drained = false;
  SourceInfo info;

  // Frees in any state, including the partly built Impl a failed open leaves; each FFmpeg free
  // call takes the pointer's address and nulls it.
  ~Impl() {
    sws_freeContext(sws);
    av_frame_free(&current);
    av_frame_free(&next);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
  }

  // Prefers the decoder's best-effort timestamp, then the frame's pts. A frame with neither counts
  // as at current_time. With a time base of 1/90000 and start 90000, a timestamp of 180000 is 1.0
  // s.
  double time_of(const AVFrame* frame) const {
    std::int64_t ts = frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) ts = frame->pts;
    if (ts == AV_NOPTS_VALUE) return current_time;
    return double(ts - start) * av_q2d(time_base);
  }

  // The next decoded frame into `next`; false at the end of the stream.
  core::Result<bool> decode_next() {
    // Asks the decoder for a frame first. EAGAIN means it wants input, so one packet is read and
    // sent. When reading stops (end or error), a null packet starts the decoder's flush, and the
    // loop goes on until the frames it still holds are out and it answers EOF.
    for (;;) {
      int r = avcodec_receive_frame(decoder, next);
      if (r == 0) {
        next_time = time_of(next);
        return true;
      }
      if (r == AVERROR_EOF) return false;
      if (r != AVERROR(EAGAIN)) return core::fail(failed("the recording's picture could not be decoded", r));
      // Already flushed, yet the decoder wants input: nothing more can come before a seek.
      if (drained) return false;
      r = av_read_frame(format, packet);
      if (r < 0) {
        drained = true;
        // Its result is not checked; the next receive reports the end.
        avcodec_send_packet(decoder, nullptr);
        continue;
      }
      if (packet->stream_index == stream) {
        r = avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        // Invalid data from one damaged packet is passed over, so decoding goes on with the
        // packets after it.
        if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
          return core::fail(failed("the recording's picture could not be decoded", r));
        }
      } else {
        av_packet_unref(packet);
      }
    }
  }

  // Flushing after the seek keeps frames buffered from before it from coming out afterwards. The
  // first frame decoded lands in `next`, usually at the key frame before the asked time, and
  // frame_at's loop steps it forward from there.
  core::VoidResult seek(double seconds) {
    seek_back(format, stream, start, time_base, seconds);
    avcodec_flush_buffers(decoder);
    drained = false;
    has_current = false;
    auto got = decode_next();
    if (!got) return core::fail(got.error());
    has_next = *got;
    return {};
  }
};

// Built only by open, which fills the Impl first.
FrameSource::FrameSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameSource::~FrameSource() = default;
const SourceInfo& FrameSource::info() const { return impl_->info; }

// Finds the best video stream and prepares its decoder without opening it; the codec is kept for
// frame_at, so a page that only reads info never starts the decoder's threads. Frame rate, size,
// duration and whether the recording has sound are read here once.
core::Result<std::unique_ptr<FrameSource>> FrameSource::open(const fs::path& path) {
  platform::media::route_ffmpeg_log();
  auto impl = std::make_unique<Impl>();
  if (auto opened = open_recording(path, &impl->format); !opened) return core::fail(opened.error());
  const AVCodec* codec = nullptr;
  impl->stream = av_find_best_stream(impl->format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (impl->stream < 0 || !codec) return core::fail(failed("the recording has no picture"));
  AVStream* st = impl->format->streams[impl->stream];
  impl->decoder = avcodec_alloc_context3(codec);
  if (!impl->decoder) return core::fail(failed("no video decoder"));
  avcodec_parameters_to_context(impl->decoder, st->codecpar);
  // A thread count of 0 lets FFmpeg pick the count; frame and slice threading are both allowed.
  impl->decoder->thread_count = 0;
  impl->decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  impl->codec = codec;
  impl->packet = av_packet_alloc();
  impl->current = av_frame_alloc();
  impl->next = av_frame_alloc();
  if (!impl->packet || !impl->current || !impl->next) return core::fail(failed("out of memory"));
  impl->time_base = st->time_base;
  impl->start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
  auto& info = impl->info;
  info.width = st->codecpar->width;
  info.height = st->codecpar->height;
  AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  // Average rate first, then the stream's base rate. For example, 30000/1001 gives 29.97, and
  // 1000/1 is clamped to 240. Without a usable rate, 30 is taken.
  info.frame_rate = rate.num > 0 && rate.den > 0 ? std::clamp(av_q2d(rate), 1.0, 240.0) : 30.0;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    info.duration = double(st->duration) * av_q2d(st->time_base);
  } else if (impl->format->duration > 0) {
    // The container's duration is in AV_TIME_BASE units, microseconds. With neither duration
    // known, info.duration keeps its default.
    info.duration = double(impl->format->duration) / AV_TIME_BASE;
  }
  info.audio = av_find_best_stream(impl->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
  // Checked after the rest is filled, so a stream with no size given is refused as having no
  // picture.
  if (info.width < 2 || info.height < 2) return core::fail(failed("the recording has no picture"));
  return std::unique_ptr<FrameSource>(new FrameSource(std::move(impl)));
}

// The picture shown at `seconds`, as RGBA bytes of info's size, rows top-down, 4 bytes a pixel. It
// seeks on the first call, when asked before the current frame, or when asked more than
// kDecodeAhead past the furthest decoded frame; otherwise it decodes forward.
core::Result<std::string> FrameSource::frame_at(double seconds) {
  auto& s = *impl_;
  // The decoder and its threads' frames are made only when frames are asked for: a page that decodes the
  // recording itself never needs them.
  if (s.codec) {
    // Opened on the first call only: the codec is cleared on success, so later calls skip this. A
    // failed open leaves it set, and the next call tries again.
    if (int r = avcodec_open2(s.decoder, s.codec, nullptr); r < 0) {
      return core::fail(failed("the recording's picture could not be decoded", r));
    }
    s.codec = nullptr;
  }
  seconds = std::max(0.0, seconds);
  const double ahead = s.has_next ? s.next_time : s.current_time;
  // With current at 1.000 and next at 1.033, asking 1.5 decodes forward, since 1.5 ≤ 3.033. Asking
  // 4.0 is past 3.033 and seeks, and so does asking 0.9, which is before 1.000 − 0.0005.
  if (!s.started || (s.has_current && seconds < s.current_time - kTimeSlack) || seconds > ahead + kDecodeAhead) {
    s.started = true;
    if (auto sought = s.seek(seconds); !sought) return core::fail(sought.error());
  }
  // Moves `next` into `current` while it starts by the asked time plus slack, or while there is no
  // current frame at all. After a seek to 5.0 that lands on a key frame at 4.0, this steps through
  // the frames until `next` is past 5.0005.
  while (s.has_next && (s.next_time <= seconds + kTimeSlack || !s.has_current)) {
    std::swap(s.current, s.next);
    s.current_time = s.next_time;
    s.has_current = true;
    // After the swap, `next` holds the old current frame; it is released before decode_next fills
    // it.
    av_frame_unref(s.next);
    auto got = s.decode_next();
    if (!got) return core::fail(got.error());
    s.has_next = *got;
  }
  // Reached when the stream ended before any frame could be decoded.
  if (!s.has_current) return core::fail(failed("the recording has no frame at that time"));
  const AVFrame* f = s.current;
  // The cached context is reused while the frame's size and format stay the same. Output is always
  // info's size, even for a frame of another size.
  s.sws = sws_getCachedContext(s.sws, f->width, f->height, AVPixelFormat(f->format), s.info.width, s.info.height,
                               AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!s.sws) return core::fail(failed("the recording's picture could not be converted"));
  // Read by the matrix and range the recording names, as the studio's player shows it: the recorder writes
  // BT.709, which read by the default matrix would come out with its reds darker than on the stage.
  const int matrix = f->colorspace == AVCOL_SPC_BT709                                           ? SWS_CS_ITU709
                     : f->colorspace == AVCOL_SPC_BT2020_NCL || f->colorspace == AVCOL_SPC_BT2020_CL ? SWS_CS_BT2020
                     : f->colorspace == AVCOL_SPC_SMPTE240M                                      ? SWS_CS_SMPTE240M
                                                                                                 : SWS_CS_DEFAULT;
  // Source range: full for JPEG range, else limited. Destination: full-range RGB. Brightness 0,
  // and contrast and saturation 1<<16, that is 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(s.sws, sws_getCoefficients(matrix), f->color_range == AVCOL_RANGE_JPEG ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  // A new buffer on every call, width*height*4 bytes; 1920x1080 gives 8,294,400.
  std::string out(std::size_t(s.info.width) * s.info.height * 4, '\0');
  std::uint8_t* planes[4] = {reinterpret_cast<std::uint8_t*>(out.data()), nullptr, nullptr, nullptr};
  int strides[4] = {s.info.width * 4, 0, 0, 0};
  sws_scale(s.sws, f->data, f->linesize, 0, f->height, planes, strides);
  return out;
}

// ---- the recording's packets, for a page that decodes them -----------------------------------------

struct PacketSource::Impl {
  // The state behind PacketSource: the open recording, one reused packet, and the chosen stream's
  // timing.
  AVFormatContext* format = nullptr;
  AVPacket* packet = nullptr;
  int stream = -1;
  AVRational time_base{1, 1};
  std::int64_t start = 0;
  // Empty when decoder_config does not recognise the stream; the packets are still read.
  std::optional<DecoderConfig> config;

  ~Impl() {
    av_packet_free(&packet);
    avformat_close_input(&format);
  }
};

namespace {

// The codec string WebCodecs takes for a stream, with its set-up bytes; none for what pages are not given.
std::optional<DecoderConfig> decoder_config(const AVCodecParameters* p) {
  // Only the size is copied for every codec; the codec string and description are filled per codec
  // below.
  DecoderConfig config;
  config.width = p->width;
  config.height = p->height;
  if (p->codec_id == AV_CODEC_ID_H264) {
    // Only the avcC form: packets in an MP4 are length-prefixed, which is what a decoder given a description
    // expects. A stream of start codes (a raw .h264 or a transport stream) carries none.
    if (p->extradata_size < 7 || p->extradata[0] != 1) return std::nullopt;
    // Bytes 1 to 3 of the avcC record, two hex digits each: bytes 0x42, 0xC0 and 0x1E give
    // "avc1.42c01e".
    config.codec = fmt::format("avc1.{:02x}{:02x}{:02x}", p->extradata[1], p->extradata[2], p->extradata[3]);
    // The whole avcC record is handed over as the decoder's description.
    config.description.assign(reinterpret_cast<const char*>(p->extradata), std::size_t(p->extradata_size));
    return config;
  }
  // VP8 and VP9 are offered only as planar 8-bit 4:2:0.
  if (p->format != AV_PIX_FMT_YUV420P) return std::nullopt;
  if (p->codec_id == AV_CODEC_ID_VP8) {
    config.codec = "vp8";
    return config;
  }
  if (p->codec_id == AV_CODEC_ID_VP9 && (p->profile == 0 || p->profile == FF_PROFILE_UNKNOWN)) {
    // The same string for every VP9 stream accepted here, whatever the stream's own level; an
    // unknown profile counts as profile 0.
    config.codec = "vp09.00.41.08";
    return config;
  }
  return std::nullopt;
}

// Appends the value's bytes as they lie in memory; the static_assert makes that little-endian
// order, or the build fails.
void put_le(std::string& out, const void* value, std::size_t size) {
  static_assert(std::endian::native == std::endian::little);
  out.append(static_cast<const char*>(value), size);
}

}  // namespace

PacketSource::PacketSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PacketSource::~PacketSource() = default;
const std::optional<DecoderConfig>& PacketSource::config() const { return impl_->config; }

// Every stream but the chosen video one is set to discard, so av_read_frame hands back only that
// stream's packets. The decoder config is worked out once here.
core::Result<std::unique_ptr<PacketSource>> PacketSource::open(const fs::path& path) {
  platform::media::route_ffmpeg_log();
  auto impl = std::make_unique<Impl>();
  if (auto opened = open_recording(path, &impl->format); !opened) return core::fail(opened.error());
  impl->stream = av_find_best_stream(impl->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (impl->stream < 0) return core::fail(failed("the recording has no picture"));
  for (unsigned i = 0; i < impl->format->nb_streams; ++i) {
    if (int(i) != impl->stream) impl->format->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVStream* st = impl->format->streams[impl->stream];
  impl->time_base = st->time_base;
  impl->start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
  impl->config = decoder_config(st->codecpar);
  impl->packet = av_packet_alloc();
  if (!impl->packet) return core::fail(failed("out of memory"));
  return std::unique_ptr<PacketSource>(new PacketSource(std::move(impl)));
}

// To the key frame at or before `seconds`; the next call to next starts there. No decoder state
// needs clearing here.
void PacketSource::seek(double seconds) {
  auto& s = *impl_;
  seek_back(s.format, s.stream, s.start, s.time_base, seconds);
}

// Each packet is written as an 8-byte double of microseconds from the stream's start, a 1-byte key
// flag (1 or 0), a 4-byte size, then its data, all little-endian. A 1000-byte packet takes 1013
// bytes. Packets are never split, so the result may go past max_bytes by up to one packet. An
// empty result means the stream has ended, though a max_bytes of 0 also returns one.
core::Result<std::string> PacketSource::next(std::size_t max_bytes) {
  auto& s = *impl_;
  std::string out;
  while (out.size() < max_bytes) {
    const int r = av_read_frame(s.format, s.packet);
    if (r == AVERROR_EOF) break;
    if (r < 0) return core::fail(failed("the recording's picture could not be read", r));
    if (s.packet->stream_index == s.stream && s.packet->size > 0) {
      std::int64_t ts = s.packet->pts != AV_NOPTS_VALUE ? s.packet->pts : s.packet->dts;
      // pts, then dts; with neither, the stream's start, which comes out as time 0.
      if (ts == AV_NOPTS_VALUE) ts = s.start;
      // At 1/90000 and start 0, a timestamp of 135000 is 1.5 s, sent as 1,500,000.
      const double us = double(ts - s.start) * av_q2d(s.time_base) * 1e6;
      const std::uint8_t key = (s.packet->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
      const auto size = std::uint32_t(s.packet->size);
      put_le(out, &us, sizeof us);
      put_le(out, &key, sizeof key);
      put_le(out, &size, sizeof size);
      out.append(reinterpret_cast<const char*>(s.packet->data), s.packet->size);
    }
    av_packet_unref(s.packet);
  }
  return out;
}

// ---- the file ------------------------------------------------------------------------------------

struct ExportWriter::Impl {
  // The state of one export file: the encoders and their streams, the scalers, the filter graphs
  // and the running counts.
  ExportSpec spec;
  AVFormatContext* out = nullptr;
  AVCodecContext* video = nullptr;
  AVStream* video_stream = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* audio_stream = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* picture = nullptr;   // the scaled frame handed to the encoder (gif: to the palette graph)
  AVFrame* filtered = nullptr;  // out of a filter graph
  SwsContext* sws = nullptr;
  SwsContext* sws_nv12 = nullptr;  // for frames that come as NV12
  // Built only for GIF; its in and out ends are the two contexts below.
  AVFilterGraph* palette = nullptr;
  AVFilterContext* palette_in = nullptr;
  AVFilterContext* palette_out = nullptr;
  // Built only when the export has sound. While measuring it holds a graph ending in the loudness
  // meter, which is freed before the real mix is built.
  AVFilterGraph* mix = nullptr;
  AVFilterContext* mix_out = nullptr;
  // Frames pushed so far; also the pts of the next picture, in a time base of one tick a frame.
  std::int64_t frames = 0;
  // Samples sent to the audio encoder so far; also the pts of the next sound frame, at 1/48000.
  std::int64_t samples = 0;
  // Set once the mix has run out and the audio encoder has been flushed.
  bool sound_ended = false;
  bool header_written = false;

  // Closes the output file if it is still open; after a finish, avio_closep has already nulled pb.
  ~Impl() {
    avfilter_graph_free(&palette);
    avfilter_graph_free(&mix);
    sws_freeContext(sws);
    sws_freeContext(sws_nv12);
    av_frame_free(&picture);
    av_frame_free(&filtered);
    av_packet_free(&packet);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    if (out) {
      if (out->pb) avio_closep(&out->pb);
      avformat_free_context(out);
    }
  }

  // Drains every packet the encoder has ready. EAGAIN (it wants more input) and EOF (it is
  // flushed) both end the loop without error. Timestamps are rescaled from the codec's time base
  // to the stream's, which the muxer may change when it writes the header. The interleaved write
  // puts audio and video packets in time order.
  core::VoidResult write_packets(AVCodecContext* codec, AVStream* stream) {
    for (;;) {
      int r = avcodec_receive_packet(codec, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return core::fail(failed("the export could not be encoded", r));
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_interleaved_write_frame(out, packet);
      if (r < 0) return core::fail(core::AppError::io(fmt::format("the export could not be written ({})", av_text(r))));
    }
  }

  // A null frame starts the encoder's flush. EOF from sending means it was already flushed, and is
  // not treated as an error.
  core::VoidResult encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame) {
    int r = avcodec_send_frame(codec, frame);
    if (r < 0 && r != AVERROR_EOF) return core::fail(failed("the export could not be encoded", r));
    return write_packets(codec, stream);
  }

  // Through the palette graph (gif) or straight to the encoder; null flushes.
  core::VoidResult encode_picture(AVFrame* frame) {
    if (!palette) return encode(video, video_stream, frame);
    // KEEP_REF leaves `picture` with the writer, which reuses it for the next frame. A null frame
    // with flags 0 closes the graph's input, so the palette frames still inside come out below.
    int r = av_buffersrc_add_frame_flags(palette_in, frame, frame ? AV_BUFFERSRC_FLAG_KEEP_REF : 0);
    if (r < 0) return core::fail(failed("the export's colours could not be chosen", r));
    for (;;) {
      r = av_buffersink_get_frame(palette_out, filtered);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) return core::fail(failed("the export's colours could not be chosen", r));
      auto sent = encode(video, video_stream, filtered);
      av_frame_unref(filtered);
      if (!sent) return sent;
    }
    // After the graph's last frames are encoded, the encoder itself is flushed.
    if (!frame) return encode(video, video_stream, nullptr);
    return {};
  }

  // The mixed sound up to `seconds` of the export.
  core::VoidResult pump_sound(double seconds) {
    // At 30 fps, frame 30 ends at 1.0 s, so `until` is 48000. Whole frames are pulled until at
    // least that many samples are sent, so the sound may run a part-frame ahead of the picture.
    if (!mix || sound_ended) return {};
    const auto until = std::int64_t(std::ceil(seconds * kSampleRate));
    while (samples < until) {
      int r = av_buffersink_get_frame(mix_out, filtered);
      if (r == AVERROR_EOF) {
        // The mix has ended: the audio encoder is flushed once, and later calls return at once.
        sound_ended = true;
        return encode(audio, audio_stream, nullptr);
      }
      if (r < 0) return core::fail(failed("the export's sound could not be mixed", r));
      // The pts comes from the running sample count, not from the graph, so sound timestamps
      // follow each other with no gap.
      filtered->pts = samples;
      samples += filtered->nb_samples;
      auto sent = encode(audio, audio_stream, filtered);
      av_frame_unref(filtered);
      if (!sent) return sent;
    }
    return {};
  }

  // av_d2q(29.97, 100000) gives 2997/100, so the time base is 100/2997 and each frame is one tick.
  // For MP4 and WebM, a key frame every two seconds: 60 frames at 30 fps. The global-header flag
  // must be set before the encoder opens, for muxers that want codec headers in the stream's
  // extradata.
  core::VoidResult open_video(const char* codec_name) {
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
    if (!codec) return core::fail(failed(fmt::format("no {} encoder", codec_name)));
    video = avcodec_alloc_context3(codec);
    if (!video) return core::fail(failed("out of memory"));
    AVRational rate = av_d2q(spec.frame_rate, 100000);
    video->width = spec.width;
    video->height = spec.height;
    video->time_base = av_inv_q(rate);
    video->framerate = rate;
    video->sample_aspect_ratio = {1, 1};
    if (spec.format == ExportFormat::Gif) {
      video->pix_fmt = AV_PIX_FMT_PAL8;
    } else {
      video->pix_fmt = AV_PIX_FMT_YUV420P;
      video->color_range = AVCOL_RANGE_MPEG;
      video->colorspace = AVCOL_SPC_BT709;
      video->color_primaries = AVCOL_PRI_BT709;
      video->color_trc = AVCOL_TRC_BT709;
      video->gop_size = std::max(1, int(std::lround(spec.frame_rate * 2)));
    }
    if (out->oformat->flags & AVFMT_GLOBALHEADER) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    if (spec.format == ExportFormat::Mp4) {
      av_dict_set(&options, "preset", kExportPreset, 0);
      av_dict_set_int(&options, "crf", kMp4Crf, 0);
      av_dict_set(&options, "x264-params", kMp4Params, 0);
      video->thread_count = kMp4Threads;
    } else if (spec.format == ExportFormat::Webm) {
      // Fastest libvpx-vp9 settings with row threading; a bit rate of 0 with a crf gives constant
      // quality.
      av_dict_set(&options, "deadline", "realtime", 0);
      av_dict_set_int(&options, "cpu-used", 8, 0);
      av_dict_set_int(&options, "row-mt", 1, 0);
      av_dict_set_int(&options, "crf", kWebmCrf, 0);
      video->bit_rate = 0;
    }
    int r = avcodec_open2(video, codec, &options);
    av_dict_free(&options);
    if (r < 0) return core::fail(failed(fmt::format("the {} encoder could not be opened", codec_name), r));
    // The stream is made after the encoder opens, so its parameters include the extradata the
    // encoder produced.
    video_stream = avformat_new_stream(out, nullptr);
    if (!video_stream) return core::fail(failed("out of memory"));
    video_stream->time_base = video->time_base;
    video_stream->avg_frame_rate = rate;
    avcodec_parameters_from_context(video_stream->codecpar, video);
    picture = av_frame_alloc();
    filtered = av_frame_alloc();
    if (!picture || !filtered) return core::fail(failed("out of memory"));
    // GIF pictures are RGB24, matching the palette graph's buffer args; the rest are YUV 4:2:0.
    // This one frame is reused for every push.
    picture->format = spec.format == ExportFormat::Gif ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_YUV420P;
    picture->width = spec.width;
    picture->height = spec.height;
    if ((r = av_frame_get_buffer(picture, 0)) < 0) return core::fail(failed("out of memory", r));
    const AVPixelFormat target = AVPixelFormat(picture->format);
    // From the canvas's RGBA at canvas size to the export's size and the picture's format.
    sws = sws_getContext(spec.canvas_width, spec.canvas_height, AV_PIX_FMT_RGBA, spec.width, spec.height, target,
                         SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) return core::fail(failed("the export's picture could not be scaled"));
    if (target == AV_PIX_FMT_YUV420P) {
      // The drawn frames are sRGB; the file says BT.709, and is converted by its matrix.
      sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                               1 << 16, 1 << 16);
    }
    return {};
  }

  // A new palette for each frame, so the file is written as it comes and nothing waits for the whole clip.
  core::VoidResult open_palette() {
    palette = avfilter_graph_alloc();
    if (!palette) return core::fail(failed("out of memory"));
    AVRational rate = av_d2q(spec.frame_rate, 100000);
    // The buffer's time base is 1/rate, the same as the encoder's: rate 30/1 gives time_base=1/30.
    const std::string args = fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect=1/1", spec.width,
                                         spec.height, int(AV_PIX_FMT_RGB24), rate.den, rate.num);
    int r = avfilter_graph_create_filter(&palette_in, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                                         palette);
    if (r >= 0) {
      r = avfilter_graph_create_filter(&palette_out, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                       palette);
    }
    if (r < 0) return core::fail(failed("the export's colours could not be chosen", r));
    // Names follow FFmpeg's parse convention: "outputs" is the buffer source's free output, called
    // "in" in the graph text, and "inputs" is the sink's free input, called "out".
    AVFilterInOut* inputs = avfilter_inout_alloc();
    AVFilterInOut* outputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = palette_in;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = palette_out;
    // split feeds the frame both to palettegen and to paletteuse. With stats_mode=single, each
    // frame gets a palette of its own, and paletteuse new=1 takes each new palette as it comes.
    r = avfilter_graph_parse_ptr(
        palette, "split[a][b];[a]palettegen=stats_mode=single:reserve_transparent=0[p];[b][p]paletteuse=new=1",
        &inputs, &outputs, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (r >= 0) r = avfilter_graph_config(palette, nullptr);
    if (r < 0) return core::fail(failed("the export's colours could not be chosen", r));
    return {};
  }

  // Prefers float sample formats, planar or packed. Otherwise the codec's first listed format, or
  // planar float when it lists none.
  core::VoidResult open_audio(const char* codec_name) {
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
    if (!codec) return core::fail(failed(fmt::format("no {} encoder", codec_name)));
    audio = avcodec_alloc_context3(codec);
    if (!audio) return core::fail(failed("out of memory"));
    audio->sample_rate = kSampleRate;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&audio->ch_layout, &stereo);
    audio->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    for (auto* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f) {
      if (*f == AV_SAMPLE_FMT_FLTP || *f == AV_SAMPLE_FMT_FLT) {
        audio->sample_fmt = *f;
        break;
      }
    }
    audio->bit_rate = kAudioBitrate;
    audio->time_base = {1, kSampleRate};
    if (out->oformat->flags & AVFMT_GLOBALHEADER) audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(audio, codec, nullptr);
    if (r < 0) return core::fail(failed(fmt::format("the {} encoder could not be opened", codec_name), r));
    audio_stream = avformat_new_stream(out, nullptr);
    if (!audio_stream) return core::fail(failed("out of memory"));
    audio_stream->time_base = audio->time_base;
    avcodec_parameters_from_context(audio_stream->codecpar, audio);
    // The measure pass must come after the encoder opens, since open_mix reads its sample format.
    double gain = 1;
    if (spec.level_voice) {
      auto measured = measure_mix();
      if (!measured) return core::fail(measured.error());
      gain = voice_gain(*measured);
      core::log_info(kTarget, "export: the voice measured {:.1f} LUFS, peak {:.3f}, levelled by {:.2f} dB",
                     measured->lufs, measured->peak, 20 * std::log10(gain));
    }
    return open_mix(gain, false);
  }

  // The whole mix's loudness, read once through before the export: the loudness meter's integrated reading
  // and the highest sample.
  core::Result<Loudness> measure_mix() {
    if (auto opened = open_mix(1, true); !opened) return core::fail(opened.error());
    Loudness measured;
    for (;;) {
      int r = av_buffersink_get_frame(mix_out, filtered);
      if (r == AVERROR_EOF) break;
      if (r < 0) return core::fail(failed("the export's sound could not be measured", r));
      auto number = [&](const char* key) -> std::optional<double> {
        const AVDictionaryEntry* e = av_dict_get(filtered->metadata, key, nullptr, 0);
        if (!e) return std::nullopt;
        const double v = std::strtod(e->value, nullptr);
        return std::isfinite(v) ? std::optional(v) : std::nullopt;
      };
      if (auto lufs = number("lavfi.r128.I")) measured.lufs = *lufs;
      if (auto peak = number("lavfi.r128.sample_peak")) measured.peak = std::max(measured.peak, *peak);
      av_frame_unref(filtered);
    }
    avfilter_graph_free(&mix);
    mix_out = nullptr;
    return measured;
  }

  // Each stretch of sound read from its file, cut, sped up, levelled, faded and placed, then all of them mixed
  // and brought to `gain`. A graph `measuring` ends in the loudness meter instead of the encoder's format.
  core::VoidResult open_mix(double gain, bool measuring) {
    // `add` stops making filters once `r` fails and returns null, and `link` skips nulls, so one
    // check after each part catches any failure in its chain. The counter keeps names unique:
    // "atrim3", "volume7".
    mix = avfilter_graph_alloc();
    if (!mix) return core::fail(failed("out of memory"));
    int r = 0;
    int count = 0;
    auto add = [&](const char* name, const std::string& args) -> AVFilterContext* {
      AVFilterContext* ctx = nullptr;
      if (r < 0) return nullptr;
      r = avfilter_graph_create_filter(&ctx, avfilter_get_by_name(name), fmt::format("{}{}", name, count++).c_str(),
                                       args.empty() ? nullptr : args.c_str(), nullptr, mix);
      return ctx;
    };
    auto link = [&](AVFilterContext* from, AVFilterContext* to, unsigned pad = 0) {
      if (r >= 0 && from && to) r = avfilter_link(from, 0, to, pad);
    };
    // With normalize=0 the parts are summed at their own levels rather than scaled down by their
    // count; the mix lasts as long as its longest input.
    AVFilterContext* mixer = add("amix", fmt::format("inputs={}:normalize=0:duration=longest", spec.sound.size()));
    unsigned pad = 0;
    for (const auto& part : spec.sound) {
      // Allocated bare so its options can be set one by one, with the path needing no escaping as
      // it would in an args string.
      AVFilterContext* movie = avfilter_graph_alloc_filter(mix, avfilter_get_by_name("amovie"),
                                                           fmt::format("amovie{}", count++).c_str());
      if (!movie) return core::fail(failed("the export's sound could not be mixed"));
      av_opt_set(movie, "filename", part.input.c_str(), AV_OPT_SEARCH_CHILDREN);
      // Starts reading up to a second before `from` and leaves the exact cut to atrim.
      av_opt_set_double(movie, "seek_point", std::max(0.0, part.from - 1.0), AV_OPT_SEARCH_CHILDREN);
      if ((r = avfilter_init_str(movie, nullptr)) < 0) {
        return core::fail(failed(fmt::format("{} could not be read", part.input.filename().string()), r));
      }
      std::vector<AVFilterContext*> chain{movie};
      chain.push_back(add("atrim", fmt::format("start={:.6f}:end={:.6f}", part.from, part.to)));
      // Times start again at zero from the cut, so the fades and delay below count from the part's
      // own start.
      chain.push_back(add("asetpts", "PTS-STARTPTS"));
      // Each atempo stage here stays between 0.5 and 2. Tempo 5 becomes 2, 2, then 1.25; tempo 0.2
      // becomes 0.5, 0.5, then 0.8.
      double tempo = std::clamp(part.tempo, 0.0625, 16.0);
      while (tempo > 2.0 + 1e-9) {
        chain.push_back(add("atempo", "2"));
        tempo /= 2;
      }
      while (tempo < 0.5 - 1e-9) {
        chain.push_back(add("atempo", "0.5"));
        tempo /= 0.5;
      }
      if (std::abs(tempo - 1) > 1e-9) chain.push_back(add("atempo", fmt::format("{:.6f}", tempo)));
      // Mono is heard on both sides at its own level (a plain upmix would take 3 dB off it).
      chain.push_back(add("aformat", "channel_layouts=mono|stereo"));
      // √2 is +3.01 dB, matching the 3 dB the upmix takes off.
      chain.push_back(add("aresample", fmt::format("{}:rmvol=1.41421356", kSampleRate)));
      chain.push_back(add("aformat", "sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo"));
      chain.push_back(add("volume", fmt::format("volume={:.6f}", std::max(0.0, part.volume))));
      // Length on the export's timeline: from 10 to 20 at tempo 2 lasts 5 s, so a 1 s fade-out
      // starts at 4.
      const double length = (part.to - part.from) / std::max(1e-6, part.tempo);
      if (part.fade_in > 0) chain.push_back(add("afade", fmt::format("t=in:st=0:d={:.6f}", part.fade_in)));
      if (part.fade_out > 0) {
        chain.push_back(add("afade", fmt::format("t=out:st={:.6f}:d={:.6f}", std::max(0.0, length - part.fade_out),
                                                 part.fade_out)));
      }
      // In milliseconds, and to every channel: at 2.5 s, "delays=2500.000".
      if (part.at > 0) chain.push_back(add("adelay", fmt::format("delays={:.3f}:all=1", part.at * 1000)));
      for (std::size_t i = 1; i < chain.size(); ++i) link(chain[i - 1], chain[i]);
      // Each part takes the next amix input in order.
      link(chain.back(), mixer, pad++);
      if (r < 0) return core::fail(failed("the export's sound could not be mixed", r));
    }
    // After the mix: the gain, endless silence from apad, then a cut at the export's duration. The
    // sound therefore lasts exactly that long, however short or long the parts are.
    AVFilterContext* levelled = add("volume", fmt::format("volume={:.6f}", gain));
    AVFilterContext* padded = add("apad", "");
    AVFilterContext* cut = add("atrim", fmt::format("end={:.6f}", spec.duration));
    const char* sample_format = av_get_sample_fmt_name(audio->sample_fmt);
    AVFilterContext* format =
        measuring ? add("ebur128", "peak=sample:metadata=1")
                  : add("aformat", fmt::format("sample_fmts={}:sample_rates={}:channel_layouts=stereo", sample_format,
                                               kSampleRate));
    AVFilterContext* sink = add("abuffersink", "");
    link(mixer, levelled);
    link(levelled, padded);
    link(padded, cut);
    link(cut, format);
    link(format, sink);
    if (r >= 0) r = avfilter_graph_config(mix, nullptr);
    if (r < 0) return core::fail(failed("the export's sound could not be mixed", r));
    mix_out = sink;
    // Encoders with a fixed frame size (AAC takes 1024 samples a frame) get frames of exactly that
    // size from the sink.
    if (!measuring && !(audio->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && audio->frame_size > 0) {
      av_buffersink_set_frame_size(sink, unsigned(audio->frame_size));
    }
    return {};
  }
};

// Measured −22 LUFS with peak 0.5: wanted is 10^(6/20) ≈ 1.995, and the ceiling allows 0.891/0.5 ≈
// 1.782, so 1.782 is used. With a peak of 0 the wanted gain stands; with a reading that is not
// finite, the gain is 1.
double voice_gain(const Loudness& measured) {
  if (!std::isfinite(measured.lufs)) return 1;
  const double wanted = std::pow(10.0, (kVoiceLufs - measured.lufs) / 20);
  const double ceiling = std::pow(10.0, kVoiceCeilingDb / 20);
  return measured.peak > 0 ? std::min(wanted, ceiling / measured.peak) : wanted;
}

ExportWriter::ExportWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Every FFmpeg object is freed first, so the trim below can hand their memory back.
ExportWriter::~ExportWriter() {
  impl_.reset();
#ifdef __GLIBC__
  // The encoder's frames, a few hundred MB at 1080p, are freed in pieces the allocator would otherwise keep.
  malloc_trim(0);
#endif
}
std::int64_t ExportWriter::frames() const { return impl_->frames; }

// Checks the sizes and makes the muxer by name. It opens the video encoder, then the palette graph
// for GIF (which never carries sound), or else the audio encoder and mix only when there are sound
// parts: AAC for MP4, Opus for WebM. The file itself is opened only after all of that, so a failed
// encoder writes nothing. For MP4, faststart moves the index to the front when the trailer is
// written.
core::Result<std::unique_ptr<ExportWriter>> ExportWriter::open(const fs::path& path, const ExportSpec& spec) {
  platform::media::route_ffmpeg_log();
  auto impl = std::make_unique<Impl>();
  impl->spec = spec;
  if (spec.width < 2 || spec.height < 2 || spec.canvas_width < 2 || spec.canvas_height < 2) {
    return core::fail(core::AppError::invalid("the export has no picture"));
  }
  const char* muxer = spec.format == ExportFormat::Mp4 ? "mp4" : spec.format == ExportFormat::Webm ? "webm" : "gif";
  int r = avformat_alloc_output_context2(&impl->out, nullptr, muxer, path.c_str());
  // Checked both ways, as the call may leave the context null.
  if (r < 0 || !impl->out) return core::fail(failed("the export's file could not be made", r));
  const char* video_codec = spec.format == ExportFormat::Mp4 ? "libx264" : spec.format == ExportFormat::Webm
                                                                               ? "libvpx-vp9"
                                                                               : "gif";
  if (auto opened = impl->open_video(video_codec); !opened) return core::fail(opened.error());
  if (spec.format == ExportFormat::Gif) {
    if (auto opened = impl->open_palette(); !opened) return core::fail(opened.error());
  } else if (!spec.sound.empty()) {
    if (auto opened = impl->open_audio(spec.format == ExportFormat::Mp4 ? "aac" : "libopus"); !opened) {
      return core::fail(opened.error());
    }
  }
  impl->packet = av_packet_alloc();
  if (!impl->packet) return core::fail(failed("out of memory"));
  if ((r = avio_open(&impl->out->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
    return core::fail(core::AppError::io(fmt::format("the export could not be written ({})", av_text(r))));
  }
  AVDictionary* options = nullptr;
  if (spec.format == ExportFormat::Mp4) av_dict_set(&options, "movflags", "+faststart", 0);
  r = avformat_write_header(impl->out, &options);
  av_dict_free(&options);
  if (r < 0) return core::fail(core::AppError::io(fmt::format("the export could not be written ({})", av_text(r))));
  impl->header_written = true;
  return std::unique_ptr<ExportWriter>(new ExportWriter(std::move(impl)));
}

// The frame must be exactly canvas_width*canvas_height*4 bytes. For a bottom-up frame, the first
// row is taken from the last one with a negative stride, so the scaler reads the rows upward: at
// 1920x1080 the stride is 7680 and reading starts at 1079*7680. The picture is made writable
// because the encoder or the palette graph may still hold a reference to its buffers. After frame
// n (from 0), the sound is pumped to (n+1)/frame_rate.
core::VoidResult ExportWriter::push(std::string_view rgba, bool bottom_up) {
  auto& w = *impl_;
  const std::size_t expected = std::size_t(w.spec.canvas_width) * w.spec.canvas_height * 4;
  if (rgba.size() != expected) return core::fail(core::AppError::invalid("the frame has the wrong size"));
  int r = av_frame_make_writable(w.picture);
  if (r < 0) return core::fail(failed("out of memory", r));
  const int stride = w.spec.canvas_width * 4;
  const auto* first = reinterpret_cast<const std::uint8_t*>(rgba.data());
  if (bottom_up) first += std::size_t(w.spec.canvas_height - 1) * stride;
  const std::uint8_t* planes[4] = {first, nullptr, nullptr, nullptr};
  const int strides[4] = {bottom_up ? -stride : stride, 0, 0, 0};
  sws_scale(w.sws, planes, strides, 0, w.spec.canvas_height, w.picture->data, w.picture->linesize);
  w.picture->pts = w.frames;
  if (auto sent = w.encode_picture(w.picture); !sent) return sent;
  w.frames += 1;
  return w.pump_sound(double(w.frames) / w.spec.frame_rate);
}

// The canvas width rounded up to a multiple of 4: 1918 and 1920 both give 1920.
int ExportWriter::nv12_stride() const { return (impl_->spec.canvas_width + 3) / 4 * 4; }

// Luma rows, then half as many rows of interleaved chroma, all at nv12_stride: 1920x1080 is
// 1920*1620 = 3,110,400 bytes. GIF is refused, as its picture is RGB24; an odd height is refused,
// as the chroma rows are height/2. The scaler is made at the first NV12 frame and kept.
core::VoidResult ExportWriter::push_nv12(std::string_view nv12) {
  auto& w = *impl_;
  const int stride = nv12_stride();
  const int height = w.spec.canvas_height;
  if (w.spec.format == ExportFormat::Gif || height % 2 != 0) {
    return core::fail(core::AppError::invalid("this export takes its frames as RGBA"));
  }
  if (nv12.size() != std::size_t(stride) * (height + height / 2)) {
    return core::fail(core::AppError::invalid("the frame has the wrong size"));
  }
  if (!w.sws_nv12) {
    // Both sides are BT.709 at video range: only the size and the chroma's layout change.
    w.sws_nv12 = sws_getContext(w.spec.canvas_width, height, AV_PIX_FMT_NV12, w.spec.width, w.spec.height,
                                AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!w.sws_nv12) return core::fail(failed("the export's picture could not be scaled"));
  }
  int r = av_frame_make_writable(w.picture);
  if (r < 0) return core::fail(failed("out of memory", r));
  const auto* luma = reinterpret_cast<const std::uint8_t*>(nv12.data());
  // The chroma plane starts right after stride*height bytes of luma and has the same stride.
  const std::uint8_t* planes[4] = {luma, luma + std::size_t(stride) * height, nullptr, nullptr};
  const int strides[4] = {stride, stride, 0, 0};
  sws_scale(w.sws_nv12, planes, strides, 0, height, w.picture->data, w.picture->linesize);
  w.picture->pts = w.frames;
  if (auto sent = w.encode_picture(w.picture); !sent) return sent;
  w.frames += 1;
  return w.pump_sound(double(w.frames) / w.spec.frame_rate);
}

// The sound is pumped a second past the longer of the duration and the picture, so the mix reaches
// its cut at the duration, ends and flushes its encoder. A mix that still has not ended is flushed
// directly. Then the picture is flushed, through the palette graph for GIF. The trailer comes only
// after both flushes, and the file is closed here so a failed final write is reported.
core::VoidResult ExportWriter::finish() {
  auto& w = *impl_;
  if (auto sound = w.pump_sound(std::max(w.spec.duration, double(w.frames) / w.spec.frame_rate) + 1); !sound) {
    return sound;
  }
  if (w.mix && !w.sound_ended) {
    if (auto flushed = w.encode(w.audio, w.audio_stream, nullptr); !flushed) return flushed;
  }
  if (auto flushed = w.encode_picture(nullptr); !flushed) return flushed;
  int r = av_write_trailer(w.out);
  if (r < 0) return core::fail(core::AppError::io(fmt::format("the export could not be written ({})", av_text(r))));
  if ((r = avio_closep(&w.out->pb)) < 0) {
    return core::fail(core::AppError::io(fmt::format("the export could not be written ({})", av_text(r))));
  }
  return {};
}

// Starts the thread at most once while it is still joinable; encoder_mutex guards the thread
// object against a concurrent join.
void EditExport::start_encoder() {
  std::lock_guard lock(encoder_mutex);
  if (!encoder.joinable()) encoder = std::thread([this] { encode(); });
}

// Counts the frame as taken and wakes the encoder thread to write it.
void EditExport::take(DrawnFrame frame) {
  queue.push_back(std::move(frame));
  ++taken;
  work.notify_all();
}

// Runs on the encoder thread and holds writer_mutex except while writing. It ends on a cancel even
// with frames queued, on closing once the queue is empty, or after the first failure. `pushed` is
// signalled after every frame, written or not.
void EditExport::encode() {
  std::unique_lock lock(writer_mutex);
  for (;;) {
    work.wait(lock, [&] { return cancelled || closing || !queue.empty(); });
    if (cancelled || queue.empty()) return;
    DrawnFrame frame = std::move(queue.front());
    queue.pop_front();
    // The writer is this thread's while it runs: a finish or a cancel waits for it to end first.
    lock.unlock();
    auto written = frame.nv12 ? writer->push_nv12(frame.bytes) : writer->push(frame.bytes, frame.bottom_up);
    // The frame's bytes are freed before the lock is taken back.
    frame.bytes = {};
    lock.lock();
    if (!written) {
      // A frame that could not be written ends the export: the frames after it are told why.
      failure = written.error();
      queue.clear();
    }
    pushed.notify_all();
    if (failure) return;
  }
}

// encoder_mutex keeps two joins from racing on the same thread object.
void EditExport::join_encoder() {
  std::lock_guard lock(encoder_mutex);
  if (encoder.joinable()) encoder.join();
}

// `closing` is set under the lock, so the encoder's wait cannot miss it. The join then waits until
// every queued frame is written or the first failure is kept, and that failure is returned.
core::VoidResult EditExport::drain() {
  {
    std::lock_guard lock(writer_mutex);
    closing = true;
  }
  work.notify_all();
  join_encoder();
  std::lock_guard lock(writer_mutex);
  if (failure) return core::fail(*failure);
  return {};
}

// The thread is joined before the writer and source are freed, as it writes through the writer.
// The unfinished file is removed unless the export finished; the error_code form keeps a failed
// removal from throwing out of the destructor.
EditExport::~EditExport() {
  stop();
  join_encoder();
  writer.reset();
  source.reset();
  if (!partial.empty() && !finished.load()) {
    std::error_code ec;
    fs::remove(partial, ec);
  }
}

}  // namespace kestrovia::av
