/*
 * Reads what a media file holds through FFmpeg without decoding. mp4_probe opens the input without
 * analysing packets and collects each stream's kind, codec, picture size or sample rate, frame
 * count and length. When the container states no length, it uses the longest length any stream
 * states. Only when some stream's index gives no frame count does it read through every packet
 * once to count them. media_duration follows the same length path but never reads a packet.
 */
#include "platform/media/mp4_probe.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/media/av_util.h"

namespace kestrovia::platform::media {
namespace {

// Anything neither video nor audio becomes Other, and mp4_probe still lists it, so stream
// positions in Mp4Info match the file's.
StreamKind kind_of(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return StreamKind::Video;
    case AVMEDIA_TYPE_AUDIO: return StreamKind::Audio;
    default: return StreamKind::Other;
  }
}

}  // namespace

// A linear scan in the file's stream order, so with two video streams the one listed first wins.
const Mp4StreamInfo* Mp4Info::first(StreamKind kind) const {
  for (const auto& s : streams) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

core::Result<Mp4Info> mp4_probe(const std::filesystem::path& path) {
  auto input = open_input(path, false);
  if (!input) return core::fail(input.error());
  AVFormatContext* in = input->get();

  Mp4Info info;
  if (in->duration != AV_NOPTS_VALUE) info.duration = static_cast<double>(in->duration) / AV_TIME_BASE;
  // Set when any stream's index gives no positive frame count; one such stream makes the whole
  // file's packets be read.
  bool count = false;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream* st = in->streams[i];
    const AVCodecParameters* par = st->codecpar;
    Mp4StreamInfo s;
    s.kind = kind_of(par->codec_type);
    s.codec = avcodec_get_name(par->codec_id);
    if (s.kind == StreamKind::Video) {
      s.width = par->width;
      s.height = par->height;
    } else if (s.kind == StreamKind::Audio) {
      s.sample_rate = par->sample_rate;
      s.channels = par->ch_layout.nb_channels;
    }
    s.frames = st->nb_frames;
    if (s.frames <= 0) count = true;
    // The length is converted from ticks of the stream's time base: 90000 ticks at 1/30000 give 3
    // seconds.
    if (st->duration != AV_NOPTS_VALUE) s.duration = static_cast<double>(st->duration) * av_q2d(st->time_base);
    info.streams.push_back(std::move(s));
  }
  // A fragmented file's index states no length of its own; its streams' lengths say how long it plays.
  if (!(info.duration > 0)) {
    // Streams that state no length keep 0 here, so they never lower the result.
    for (const auto& s : info.streams) info.duration = std::max(info.duration, s.duration);
  }
  if (!count) return info;

  // Containers without an index entry for the count: read through the packets once.
  std::vector<std::int64_t> counted(in->nb_streams, 0);
  PacketPtr packet(av_packet_alloc());
  if (!packet) return core::fail(core::AppError::capture("out of memory"));
  for (;;) {
    int err = av_read_frame(in, packet.get());
    if (err == AVERROR_EOF) break;
    if (err < 0) return core::fail(av_read_failure(fmt::format("could not read {}", path_text(path)), err));
    // The bound keeps a stream index outside the list taken above from writing past the end of
    // counted.
    if (packet->stream_index >= 0 && static_cast<unsigned>(packet->stream_index) < counted.size()) {
      ++counted[packet->stream_index];
    }
    av_packet_unref(packet.get());
  }
  for (std::size_t i = 0; i < counted.size(); ++i) {
    // Counted values replace only the streams whose index gave none; a stated count is kept as it
    // is.
    if (info.streams[i].frames <= 0) info.streams[i].frames = counted[i];
  }
  return info;
}

core::Result<double> media_duration(const std::filesystem::path& path) {
  auto input = open_input(path, false);
  if (!input) return core::fail(input.error());
  const AVFormatContext* in = input->get();
  double seconds = in->duration != AV_NOPTS_VALUE ? static_cast<double>(in->duration) / AV_TIME_BASE : 0;
  // A fragmented file's index states no length of its own; its streams' lengths say how long it plays.
  if (!(seconds > 0)) {
    for (unsigned i = 0; i < in->nb_streams; ++i) {
      const AVStream* st = in->streams[i];
      if (st->duration == AV_NOPTS_VALUE) continue;
      seconds = std::max(seconds, static_cast<double>(st->duration) * av_q2d(st->time_base));
    }
  }
  // A negative stated length ends as 0, as does a file where no stream states one.
  return seconds > 0 ? seconds : 0.0;
}

}  // namespace kestrovia::platform::media
