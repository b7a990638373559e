/*
 * Cuts a sample stream into pieces. push appends into a buffer held to kMaxSamples, and cut_due
 * scans it window by window from pos_, counting quiet windows in quiet_run_. take hands a prefix
 * out as a piece and shifts start_ and pos_ to match. finish, after the last push, hands out the
 * rest.
 */
#include "av/transcription_chunker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrovia::av {

float speech_rms(std::span<const float> samples) {
  float sum = 0;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(std::max<std::size_t>(samples.size(), 1)));
}

SpeechChunker::SpeechChunker() {
  buffer_.reserve(kMaxSamples);
}

SpeechPiece SpeechChunker::take(std::size_t n) {
  SpeechPiece piece;
  piece.start = start_;
  piece.count = n;
  // A prefix below kSilentRms keeps its start and count but no samples, so it keeps its place on
  // the timeline without being recognised.
  if (speech_rms(std::span<const float>(buffer_.data(), n)) >= kSilentRms) {
    piece.samples.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  start_ += n;
  pos_ = pos_ > n ? pos_ - n : 0;
  quiet_run_ = 0;
  return piece;
}

void SpeechChunker::cut_due(std::vector<SpeechPiece>& out) {
  while (pos_ + kWindow <= buffer_.size()) {
    const std::size_t e = pos_ + kWindow;
    const float r = speech_rms(std::span<const float>(buffer_.data() + pos_, kWindow));
    quiet_run_ = r < kQuietRms ? quiet_run_ + 1 : 0;
    pos_ = e;
    if (quiet_run_ >= kQuietWindows && e >= kMinSamples) {
      // Cuts in the middle of the quiet run: four quiet windows ending at e = 60000 cut at 52000,
      // which leaves 8000 quiet samples at the head of the buffer.
      const std::size_t cut = e - quiet_run_ * kWindow / 2;
      out.push_back(take(cut));
      pos_ = e - cut;
    }
  }
  if (buffer_.size() >= kMaxSamples) {
    const std::size_t len = buffer_.size();
    std::size_t cut = len;
    double least = std::numeric_limits<double>::infinity();
    // Half-overlapping windows over the last 10 s, where '<=' lets the latest of equally quiet
    // windows win; with len 480000, b runs from 320000 to 476000 in steps of 2000.
    for (std::size_t b = len - kLookBack; b + kWindow <= len; b += kWindow / 2) {
      double energy = 0;
      for (std::size_t i = b; i < b + kWindow; ++i) energy += static_cast<double>(buffer_[i]) * buffer_[i];
      if (energy <= least) {
        least = energy;
        cut = b + kWindow / 2;
      }
    }
    cut = std::clamp<std::size_t>(cut, 1, len);
    out.push_back(take(cut));
  }
}

void SpeechChunker::push(std::span<const float> samples, std::vector<SpeechPiece>& out) {
  while (!samples.empty()) {
    // Adds only up to kMaxSamples, so the forced cut in cut_due runs before any more is appended.
    const std::size_t n = std::min(samples.size(), kMaxSamples - buffer_.size());
    buffer_.insert(buffer_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    samples = samples.subspan(n);
    cut_due(out);
  }
}

void SpeechChunker::push_zeros(std::size_t count, std::vector<SpeechPiece>& out) {
  static const std::vector<float> zeros(kMaxSamples, 0.0f);
  while (count > 0) {
    const std::size_t n = std::min(count, zeros.size());
    push(std::span<const float>(zeros.data(), n), out);
    count -= n;
  }
}

void SpeechChunker::finish(std::vector<SpeechPiece>& out) {
  if (!buffer_.empty()) out.push_back(take(buffer_.size()));
}

}  // namespace kestrovia::av
