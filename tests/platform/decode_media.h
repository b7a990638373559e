/*
 * decode gives every stream its own decoder, feeds packets to them in file order, then flushes
 * each one, routing all output through a single take lambda that fills Decoded. Video pictures
 * update the count, the end time and the first and last clones, while sound appends samples from
 * plane 0.
 */
#pragma once

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/av_util.h"

// Reads a media file back through FFmpeg's decoders: the first and last pictures and the first channel
// of the sound, for tests that check what was written.
namespace kestrovia::platform::media::test {

namespace fs = std::filesystem;

struct Decoded {
  FramePtr first_picture;
  FramePtr last_picture;
  std::vector<float> left;  // the first channel of the sound
  int pictures = 0;         // decoded
  double video_end = 0;     // seconds: where the last decoded picture ends
};

inline Decoded decode(const fs::path& path) {
  Decoded out;
  auto input = open_input(path, false);
  EXPECT_TRUE(input);
  if (!input) return out;
  AVFormatContext* in = input->get();
  std::vector<CodecPtr> codecs(in->nb_streams);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVCodec* codec = avcodec_find_decoder(in->streams[i]->codecpar->codec_id);
    codecs[i].reset(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(codecs[i].get(), in->streams[i]->codecpar);
    // take reads pkt_timebase to turn timestamps into seconds, so it must match the stream's own
    // time base.
    codecs[i]->pkt_timebase = in->streams[i]->time_base;
    EXPECT_EQ(avcodec_open2(codecs[i].get(), codec, nullptr), 0);
  }
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  auto take = [&](AVCodecContext* c) {
    while (avcodec_receive_frame(c, frame.get()) == 0) {
      if (c->codec_type == AVMEDIA_TYPE_VIDEO) {
        ++out.pictures;
        if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
          const AVRational tb = c->pkt_timebase;
          // Timestamp plus duration in the stream's time base; for example 29 and 1 in 1/30 give
          // 1.0 s.
          const double end = static_cast<double>(frame->best_effort_timestamp + frame->pkt_duration) * tb.num / tb.den;
          out.video_end = std::max(out.video_end, end);
        }
        if (!out.first_picture) out.first_picture.reset(av_frame_clone(frame.get()));
        out.last_picture.reset(av_frame_clone(frame.get()));
      } else if (c->codec_type == AVMEDIA_TYPE_AUDIO) {
        // Plane 0 is read as float samples, and nb_samples of them are appended per frame.
        const auto* samples = reinterpret_cast<const float*>(frame->extended_data[0]);
        out.left.insert(out.left.end(), samples, samples + frame->nb_samples);
      }
      // Unreferencing lets the same frame object receive the next output.
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(in, packet.get()) == 0) {
    AVCodecContext* c = codecs[packet->stream_index].get();
    avcodec_send_packet(c, packet.get());
    av_packet_unref(packet.get());
    take(c);
  }
  // Sending nullptr puts each decoder into draining, so frames it still holds come out through
  // take.
  for (auto& c : codecs) {
    avcodec_send_packet(c.get(), nullptr);
    take(c.get());
  }
  return out;
}

}  // namespace kestrovia::platform::media::test
