#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The cutter that turns a 16 kHz mono sample stream into pieces for the recogniser: a piece ends in the
// middle of the first pause of a second or more that ends 3 s or more into it, and a piece that finds
// no such pause is cut at its quietest quarter second within its last 10 s once it reaches 30 s.
namespace kestrovia::av {

inline constexpr int kSpeechRate = 16000;

// Samples, or none when the piece is silent; start and count on the file's timeline either way.
struct SpeechPiece {
  std::vector<float> samples;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};

// The RMS of a run of samples, in 32-bit float (an empty run counts as one sample of silence).
float speech_rms(std::span<const float> samples);

class SpeechChunker {
 public:
  static constexpr std::size_t kMaxSamples = 480000;
  static constexpr std::size_t kLookBack = 160000;
  static constexpr std::size_t kWindow = 4000;
  static constexpr std::size_t kQuietWindows = 4;
  static constexpr std::size_t kMinSamples = 48000;
  static constexpr float kQuietRms = 0.006f;
  static constexpr float kSilentRms = 0.0018f;

  SpeechChunker();
  // Appends the samples, cutting pieces into `out` as they become due.
  void push(std::span<const float> samples, std::vector<SpeechPiece>& out);
  // Zeros in place of audio the file does not have.
  void push_zeros(std::size_t count, std::vector<SpeechPiece>& out);
  // Hands out whatever is left.
  void finish(std::vector<SpeechPiece>& out);

  // The file-timeline index of the next sample pushed.
  std::uint64_t position() const { return start_ + buffer_.size(); }

 private:
  SpeechPiece take(std::size_t n);
  void cut_due(std::vector<SpeechPiece>& out);

  std::vector<float> buffer_;
  std::uint64_t start_ = 0;
  std::size_t pos_ = 0;
  std::size_t quiet_run_ = 0;
};

}  // namespace kestrovia::av
