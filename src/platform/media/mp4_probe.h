#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_error.h"

// What an MP4 file holds, read from its index: enough to check a recording and to describe a saved one.
namespace kestrovia::platform::media {

enum class StreamKind { Video, Audio, Other };

struct Mp4StreamInfo {
  StreamKind kind = StreamKind::Other;
  std::string codec;  // FFmpeg's short name: "h264", "aac"
  int width = 0;      // video
  int height = 0;
  int sample_rate = 0;  // audio
  int channels = 0;
  std::int64_t frames = 0;  // video frames or audio packets
  double duration = 0;      // seconds; 0 when the file does not say
};

struct Mp4Info {
  double duration = 0;  // seconds, of the whole file
  std::vector<Mp4StreamInfo> streams;

  // The first stream of that kind, or null.
  const Mp4StreamInfo* first(StreamKind kind) const;
};

// Io when the file cannot be opened (FFmpeg's sentence for the system's refusal), Capture when it is
// not a media file FFmpeg can read. Frame counts come from the index; only when it has none for some
// stream are that stream's packets counted.
core::Result<Mp4Info> mp4_probe(const std::filesystem::path& path);

// How long a video plays, in seconds, from its header alone (no packet is read); 0 when the file does not
// say. The errors are mp4_probe's.
core::Result<double> media_duration(const std::filesystem::path& path);

}  // namespace kestrovia::platform::media
