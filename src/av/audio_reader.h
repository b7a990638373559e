#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/app_error.h"

// The sound of a media file, decoded and converted to float samples at a rate and channel count of the
// reader's choosing, block by block, so that a long file never sits in memory whole.
namespace kestrovia::av {

struct AudioBlock {
  std::vector<float> samples;  // interleaved
  std::optional<double> time;  // the first sample's place on the file's timeline, in seconds
};

class AudioReader {
 public:
  // Opens the file and its main audio stream. A file without sound opens all the same (has_audio false).
  // Io when the file cannot be opened, Capture when its sound cannot be decoded.
  static core::Result<std::unique_ptr<AudioReader>> open(const std::filesystem::path& path, int rate, int channels);
  ~AudioReader();

  bool has_audio() const;
  // The file's length in milliseconds; 0 when it does not say.
  std::uint64_t duration_ms() const;
  // The next block; none at the end. Capture "the sound could not be read: {}" when decoding fails.
  core::Result<std::optional<AudioBlock>> next();

 private:
  struct Impl;
  explicit AudioReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The frames of sound a file holds, once decoded, and its rate; none when it has no readable sound.
struct AudioLength {
  std::uint64_t frames = 0;
  int rate = 0;
};
std::optional<AudioLength> audio_length(const std::filesystem::path& path);

}  // namespace kestrovia::av
