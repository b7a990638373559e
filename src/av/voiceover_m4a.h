#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/app_error.h"

// A voice-over take's file: AAC at 48 kHz and 128 kbit/s on average in an M4A container, written as
// samples come.
namespace kestrovia::av {

inline constexpr int kVoiceOverRate = 48000;
inline constexpr std::int64_t kVoiceOverBitRate = 128000;

class M4aWriter {
 public:
  // Creates the file. The samples given later must be at `rate` (resampled to 48 kHz when it differs) with
  // `channels` interleaved.
  static core::Result<std::unique_ptr<M4aWriter>> create(const std::filesystem::path& path, int rate, int channels);
  ~M4aWriter();
  M4aWriter(const M4aWriter&) = delete;
  M4aWriter& operator=(const M4aWriter&) = delete;

  core::VoidResult write(const float* interleaved, std::size_t frames);
  // Encodes what is left and finishes the file; nothing can be written after.
  core::VoidResult close();
  // Frames at 48 kHz handed to the encoder so far.
  std::uint64_t frames_written() const;

 private:
  struct Impl;
  explicit M4aWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovia::av
