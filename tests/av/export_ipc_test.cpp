/*
 * Drives the app's video encoder end to end over its IPC socket. A session is opened, 45 synthetic
 * frames are pushed one request at a time, and each answer's base64 bytes are parsed into a packet
 * before the session is flushed and closed. The packets are then muxed into an MP4 with
 * libavformat. The ffprobe command-line tool checks that file's codec, size, frame count and
 * duration.
 */
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/base64.h"
#include "host/app_process.h"
#include "video_support.h"

namespace kestrovia::av {
namespace {

using namespace test;
using testing::AppProcess;
using testing::IpcClient;
namespace fs = std::filesystem;

// What the studio page does with the packets: an MP4 file of them, the avcC record as the track's
// decoder configuration.
bool mux_mp4(const fs::path& path, const std::vector<Packet>& packets, int width, int height) {
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()) < 0) return false;
  AVStream* stream = avformat_new_stream(out, nullptr);
  // Packet times are given in microseconds. The muxer may replace this time base when the header
  // is written, so each packet is rescaled to stream->time_base below rather than assumed to
  // match.
  stream->time_base = AVRational{1, 1000000};
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = width;
  par->height = height;
  // The first packet's avcC record becomes the track's extradata, so the vector must not be empty.
  // The buffer is zero-padded by the amount libavformat requires past extradata.
  const std::string& avcc = packets.front().config;
  par->extradata = static_cast<std::uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(par->extradata, avcc.data(), avcc.size());
  par->extradata_size = static_cast<int>(avcc.size());
  bool ok = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
  AVPacket* pkt = av_packet_alloc();
  for (const auto& p : packets) {
    // Once the header or any write has failed, the remaining packets are skipped and the trailer
    // is not written. The output is still closed and the context freed.
    if (!ok) break;
    av_new_packet(pkt, static_cast<int>(p.data.size()));
    std::memcpy(pkt->data, p.data.data(), p.data.size());
    // Presentation and decode times are set equal, in whole microseconds from the packet's time in
    // seconds, so packets go out in arrival order with no reordering delay.
    pkt->pts = pkt->dts = std::llround(p.time * 1e6);
    pkt->duration = std::llround(p.duration * 1e6);
    pkt->flags = p.keyframe ? AV_PKT_FLAG_KEY : 0;
    pkt->stream_index = 0;
    av_packet_rescale_ts(pkt, AVRational{1, 1000000}, stream->time_base);
    ok = av_interleaved_write_frame(out, pkt) >= 0;
  }
  av_packet_free(&pkt);
  if (ok) ok = av_write_trailer(out) >= 0;
  avio_closep(&out->pb);
  avformat_free_context(out);
  return ok;
}

// Runs a shell command and returns everything it wrote to standard output, or an empty string when
// the pipe cannot be opened.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(VideoExport, FramesThroughTheSocketMakeAnMp4ThatFfprobeReads) {
  constexpr int kWidth = 128, kHeight = 72, kFrames = 45;
  constexpr double kFps = 30;
  AppProcess app;
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient client(app.socket());
  ASSERT_TRUE(client.connected());

  Json config = {{"width", kWidth}, {"height", kHeight}, {"bitrate", 500000}, {"frameRate", kFps}};
  auto answer = client.request(
      {{"label", "home"}, {"cmd", "video_encoder_open"}, {"args", {{"sessionId", "export-1"}, {"config", config}}}});
  // The answer must carry "ok" set to null. The false default makes a missing key fail as well.
  ASSERT_EQ(answer.value("ok", Json(false)), Json(nullptr)) << answer.dump();

  std::vector<Packet> packets;
  for (int i = 0; i < kFrames; ++i) {
    answer = client.request({{"label", "home"},
                             {"cmd", "video_encoder_push"},
                             {"body", core::base64_encode(push_body(kWidth, kHeight, i, kFps))},
                             {"headers", {{"x-session-id", "export-1"}}}});
    // Every push must answer with an encoded packet, so an encoder that holds frames back fails
    // here, with the frame index in the message.
    ASSERT_TRUE(answer.contains("bytes")) << i << ": " << answer.dump();
    auto bytes = core::base64_decode(answer["bytes"].get<std::string>());
    ASSERT_TRUE(bytes.has_value());
    packets.push_back(parse_packet(*bytes));
    ASSERT_TRUE(packets.back().well_formed) << i;
  }
  answer = client.request({{"label", "home"}, {"cmd", "video_encoder_flush"}, {"args", {{"sessionId", "export-1"}}}});
  // The "?" default makes a missing field fail. An empty string means the flush had no packets
  // left to hand over.
  ASSERT_EQ(answer.value("bytes", Json("?")), "") << answer.dump();
  answer = client.request({{"label", "home"}, {"cmd", "video_encoder_close"}, {"args", {{"sessionId", "export-1"}}}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();

  const fs::path file = app.home() / "export.mp4";
  ASSERT_TRUE(mux_mp4(file, packets, kWidth, kHeight));
  const std::string probe =
      run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
          "stream=codec_name,width,height,nb_read_frames:format=duration -of json '" +
          file.string() + "'");
  auto json = core::parse_json(probe);
  ASSERT_TRUE(json.has_value()) << probe;
  const Json& stream = (*json)["streams"][0];
  EXPECT_EQ(stream["codec_name"], "h264");
  EXPECT_EQ(stream["width"], kWidth);
  EXPECT_EQ(stream["height"], kHeight);
  EXPECT_EQ(stream["nb_read_frames"], std::to_string(kFrames));
  // 45 frames at 30 fps must give 1.5 s, within 2 ms.
  EXPECT_NEAR(std::stod((*json)["format"]["duration"].get<std::string>()), kFrames / kFps, 0.002);
}

}  // namespace
}  // namespace kestrovia::av
