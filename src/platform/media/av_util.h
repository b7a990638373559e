#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/app_error.h"

// Small pieces every part of the MP4 layer shares: FFmpeg's error texts and owners for its objects.
namespace kestrovia::platform::media {

inline constexpr std::string_view kMediaTarget = "kestrovia_lib::platform::media";

// Sends FFmpeg's own messages (and the encoders', x264's statistics among them) into the application's
// log: warnings and errors only, under kMediaTarget, instead of onto standard error. Once per process.
void route_ffmpeg_log();

// Loads FFmpeg's libraries where the executable binds them at first use (core/lazy_library.h), so that a
// worker pays for it before a recording's first frame waits on it. Blocks while they load.
void load_ffmpeg();

// FFmpeg's own sentence for an AVERROR code (av_strerror).
std::string av_error_text(int err);

// "{what}: {FFmpeg's sentence}" with the given kind.
core::AppError av_failure(core::ErrorKind kind, std::string_view what, int err);

// A file that could not be opened for reading: Io when the system refused it (no such file, no
// permission), Capture when FFmpeg could not make sense of what it read.
core::AppError av_read_failure(std::string_view what, int err);

// Paths go to FFmpeg as the bytes the system uses; messages show them the same way.
inline std::string path_text(const std::filesystem::path& path) {
  return path.string();
}

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

// Opens a media file for reading and reads its stream descriptions. With `analyze` the streams'
// start times and parameters are completed by reading the first packets (avformat_find_stream_info);
// an MP4's own index already holds sizes, durations and frame counts.
core::Result<InputPtr> open_input(const std::filesystem::path& path, bool analyze);

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;

// An output context with its file: closes the file (when open) and frees the context, without
// writing a trailer. Finishing a file properly is the writer's business.
struct OutputFree {
  void operator()(AVFormatContext* c) const;
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

}  // namespace kestrovia::platform::media
