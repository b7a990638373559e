#include "platform/media/mp4_join.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/media/av_util.h"

namespace kestrovia::platform::media {
namespace {

namespace fs = std::filesystem;

struct Segment {
  fs::path path;
  InputPtr input;
  std::vector<int> streams;  // the audio and video streams, in the file's order; others are left out
};

bool is_media(const AVStream* st) {
  return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO || st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

core::AppError no_media(const fs::path& path) {
  return core::AppError::capture(fmt::format("segment {} holds no media", path_text(path)));
}

core::Result<Segment> open_segment(const fs::path& path) {
  // The streams' start times come from the first packets, so the input is analysed.
  auto input = open_input(path, true);
  if (!input) return core::fail(input.error());
  Segment segment{path, std::move(*input), {}};
  bool any = false;
  for (unsigned i = 0; i < segment.input->nb_streams; ++i) {
    const AVStream* st = segment.input->streams[i];
    if (!is_media(st)) continue;
    segment.streams.push_back(static_cast<int>(i));
    // A fragmented file's index counts no frames up front; its streams' durations show what it holds.
    if (st->nb_frames != 0 || (st->duration != AV_NOPTS_VALUE && st->duration > 0)) any = true;
  }
  if (segment.streams.empty() || !any) return core::fail(no_media(path));
  return segment;
}

std::string stream_text(const AVCodecParameters* p) {
  if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
    return fmt::format("{} {}x{}", avcodec_get_name(p->codec_id), p->width, p->height);
  }
  return fmt::format("{} {} Hz {} channels", avcodec_get_name(p->codec_id), p->sample_rate, p->ch_layout.nb_channels);
}

// Why a segment's streams cannot continue the first segment's in one file, or nothing.
std::optional<std::string> mismatch(const Segment& first, const Segment& other) {
  if (first.streams.size() != other.streams.size()) {
    return fmt::format("it has {} audio and video streams instead of {}", other.streams.size(), first.streams.size());
  }
  for (std::size_t i = 0; i < first.streams.size(); ++i) {
    const AVCodecParameters* a = first.input->streams[first.streams[i]]->codecpar;
    const AVCodecParameters* b = other.input->streams[other.streams[i]]->codecpar;
    const bool same = a->codec_type == b->codec_type && a->codec_id == b->codec_id &&
                      (a->codec_type == AVMEDIA_TYPE_VIDEO
                           ? a->width == b->width && a->height == b->height
                           : a->sample_rate == b->sample_rate && a->ch_layout.nb_channels == b->ch_layout.nb_channels);
    if (!same) return fmt::format("stream {} is {} instead of {}", i, stream_text(b), stream_text(a));
    // One MP4 track carries one set of codec headers; packets made with others would not decode.
    if (a->extradata_size != b->extradata_size ||
        (a->extradata_size > 0 && std::memcmp(a->extradata, b->extradata, a->extradata_size) != 0)) {
      return fmt::format("stream {} was encoded with other codec headers", i);
    }
  }
  return std::nullopt;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec) && !ec;
}

class Joiner {
 public:
  explicit Joiner(const fs::path& output) : path_(output) {}

  ~Joiner() {
    if (out_ && out_->pb != nullptr) avio_closep(&out_->pb);
    out_.reset();
    // A failed join leaves no half-written file behind; something other than a regular file at the
    // output's name (a device, a link) is not ours to remove.
    std::error_code ec;
    if (opened_ && !done_ && fs::is_regular_file(fs::symlink_status(path_, ec))) fs::remove(path_, ec);
  }

  core::VoidResult start(const Segment& first) {
    AVFormatContext* raw = nullptr;
    if (int err = avformat_alloc_output_context2(&raw, nullptr, "mp4", path_.c_str()); err < 0) {
      return core::fail(av_failure(core::ErrorKind::Capture, "could not prepare an MP4 file", err));
    }
    out_.reset(raw);
    for (int index : first.streams) {
      const AVStream* in = first.input->streams[index];
      AVStream* st = avformat_new_stream(raw, nullptr);
      if (st == nullptr)
        return core::fail(av_failure(core::ErrorKind::Capture, "could not prepare an MP4 file", AVERROR(ENOMEM)));
      if (int err = avcodec_parameters_copy(st->codecpar, in->codecpar); err < 0) {
        return core::fail(av_failure(core::ErrorKind::Capture, "could not prepare an MP4 file", err));
      }
      st->codecpar->codec_tag = 0;  // the MP4 muxer picks its own tag for the codec
      st->time_base = in->time_base;
      st->avg_frame_rate = in->avg_frame_rate;
    }
    if (int err = avio_open(&raw->pb, path_.c_str(), AVIO_FLAG_WRITE); err < 0) {
      return core::fail(av_failure(core::ErrorKind::Io, fmt::format("could not create {}", path_text(path_)), err));
    }
    opened_ = true;
    if (int err = avformat_write_header(raw, nullptr); err < 0) return core::fail(write_failure(err));
    tracks_.resize(first.streams.size());
    return {};
  }

  core::VoidResult copy(Segment& segment) {
    AVFormatContext* in = segment.input.get();
    std::vector<int> track_of(in->nb_streams, -1);
    for (std::size_t i = 0; i < segment.streams.size(); ++i) {
      const int index = segment.streams[i];
      track_of[index] = static_cast<int>(i);
      const AVStream* ist = in->streams[index];
      const AVStream* ost = out_->streams[i];
      Track& t = tracks_[i];
      t.start = ist->start_time == AV_NOPTS_VALUE ? 0 : av_rescale_q(ist->start_time, ist->time_base, ost->time_base);
      t.length.reset();
      if (ist->duration != AV_NOPTS_VALUE && ist->duration > 0) {
        t.length = av_rescale_q(ist->duration, ist->time_base, ost->time_base);
      }
      t.segment_end.reset();
      // The first segment keeps its own times (an encoder's lead-in before zero included); each later
      // one starts where its stream ended, or where the file ended for a stream new to it.
      if (first_segment_) {
        t.offset = 0;
      } else {
        const std::int64_t end = t.end ? *t.end : av_rescale_q(file_end_, AV_TIME_BASE_Q, ost->time_base);
        t.offset = end - t.start;
      }
    }
    const bool later = !first_segment_;
    first_segment_ = false;

    std::int64_t copied = 0;
    for (;;) {
      int err = av_read_frame(in, packet_.get());
      if (err == AVERROR_EOF) break;
      if (err < 0) {
        return core::fail(av_read_failure(fmt::format("could not read {}", path_text(segment.path)), err));
      }
      const int track = track_of[packet_->stream_index];
      if (track < 0) {
        av_packet_unref(packet_.get());
        continue;
      }
      const AVStream* ist = in->streams[packet_->stream_index];
      AVStream* ost = out_->streams[track];
      Track& t = tracks_[track];
      av_packet_rescale_ts(packet_.get(), ist->time_base, ost->time_base);
      if (packet_->dts == AV_NOPTS_VALUE) packet_->dts = packet_->pts;
      if (packet_->pts == AV_NOPTS_VALUE) packet_->pts = packet_->dts;
      // A packet without any time cannot be placed. The sound encoder's lead-in of a later segment
      // (decoded only to be skipped) would land on the end of the previous segment: it goes.
      // Video packets before the start stay: later pictures may be predicted from them.
      const bool lead_in = later && ost->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && packet_->pts < t.start &&
                           packet_->pts + packet_->duration <= t.start;
      if (packet_->dts == AV_NOPTS_VALUE || lead_in) {
        av_packet_unref(packet_.get());
        continue;
      }
      packet_->pts += t.offset;
      packet_->dts += t.offset;
      // Should a segment's first packet decode before the previous segment's last one, the rest of
      // the segment moves on by the overlap rather than break the order the file needs.
      if (t.last_dts && packet_->dts <= *t.last_dts) {
        const std::int64_t shift = *t.last_dts + 1 - packet_->dts;
        t.offset += shift;
        packet_->pts += shift;
        packet_->dts += shift;
      }
      t.last_dts = packet_->dts;
      const std::int64_t end = std::max(packet_->pts, packet_->dts) + packet_->duration;
      if (!t.segment_end || end > *t.segment_end) t.segment_end = end;
      packet_->stream_index = track;
      packet_->pos = -1;
      if (auto ok = write_held(t, packet_->dts); !ok) return ok;
      av_packet_move_ref(t.held.get(), packet_.get());
      t.holding = true;
      ++copied;
    }
    if (copied == 0) return core::fail(no_media(segment.path));

    for (std::size_t i = 0; i < segment.streams.size(); ++i) {
      Track& t = tracks_[i];
      // The segment's last packet lasts until the stream's own end: packets read from an MP4 do not
      // always carry their durations, and the last one's is not the one before it.
      if (t.holding && t.held->duration <= 0 && t.length) {
        const std::int64_t until_end = t.offset + t.start + *t.length - t.held->pts;
        if (until_end > 0) t.held->duration = until_end;
      }
      // The stream's own length says where the segment ends: packets read from an MP4 do not always
      // carry their durations.
      if (t.length) {
        t.end = t.offset + t.start + *t.length;
      } else if (t.segment_end) {
        t.end = *t.segment_end;
      }
      if (t.end) file_end_ = std::max(file_end_, av_rescale_q(*t.end, out_->streams[i]->time_base, AV_TIME_BASE_Q));
    }
    return {};
  }

  core::VoidResult finish() {
    for (auto& t : tracks_) {
      if (auto ok = write_held(t, std::nullopt); !ok) return ok;
    }
    if (int err = av_write_trailer(out_.get()); err < 0) return core::fail(write_failure(err));
    if (int err = avio_closep(&out_->pb); err < 0) return core::fail(write_failure(err));
    done_ = true;
    return {};
  }

 private:
  struct Track {
    std::int64_t offset = 0;                  // added to the current segment's times
    std::int64_t start = 0;                   // the current segment's start, before the offset
    std::optional<std::int64_t> length;       // the current segment's length as its file states it
    std::optional<std::int64_t> segment_end;  // the latest packet end seen in the current segment
    std::optional<std::int64_t> end;          // where the stream ended so far in the joined file
    std::optional<std::int64_t> last_dts;     // of the last packet taken
    PacketPtr held{av_packet_alloc()};        // the last packet taken, written once its duration is known
    bool holding = false;
    std::int64_t last_duration = 0;
  };

  // The MP4 file takes each sample's duration from its packet; where the reader left it out, the
  // next packet's decoding time gives it, and the last packet of all repeats the one before.
  core::VoidResult write_held(Track& t, std::optional<std::int64_t> next_dts) {
    if (!t.holding) return {};
    t.holding = false;
    if (t.held->duration <= 0) t.held->duration = next_dts ? *next_dts - t.held->dts : t.last_duration;
    t.last_duration = t.held->duration;
    if (int err = av_interleaved_write_frame(out_.get(), t.held.get()); err < 0) return core::fail(write_failure(err));
    return {};
  }

  core::AppError write_failure(int err) const {
    return av_failure(core::ErrorKind::Io, fmt::format("could not write {}", path_text(path_)), err);
  }

  const fs::path path_;
  OutputPtr out_;
  PacketPtr packet_{av_packet_alloc()};
  bool opened_ = false;
  bool done_ = false;
  bool first_segment_ = true;
  std::vector<Track> tracks_;
  std::int64_t file_end_ = 0;  // the latest end of any stream, in AV_TIME_BASE
};

}  // namespace

core::VoidResult mp4_join(const std::vector<fs::path>& segments, const fs::path& output) {
  if (segments.empty()) return core::fail(core::AppError::invalid("no segments to join"));
  for (const auto& segment : segments) {
    if (same_file(segment, output)) {
      return core::fail(core::AppError::invalid(
          fmt::format("the joined file must not be one of its segments: {}", path_text(output))));
    }
  }
  std::vector<Segment> opened;
  opened.reserve(segments.size());
  for (const auto& path : segments) {
    auto segment = open_segment(path);
    if (!segment) return core::fail(segment.error());
    if (!opened.empty()) {
      if (auto why = mismatch(opened.front(), *segment)) {
        return core::fail(core::AppError::capture(
            fmt::format("segment {} does not match the first segment: {}", path_text(path), *why)));
      }
    }
    opened.push_back(std::move(*segment));
  }

  Joiner joiner(output);
  if (auto ok = joiner.start(opened.front()); !ok) return ok;
  for (auto& segment : opened) {
    if (auto ok = joiner.copy(segment); !ok) return ok;
    segment.input.reset();  // done with it: its file is closed before the next one is read
  }
  return joiner.finish();
}

}  // namespace kestrovia::platform::media
