#pragma once

// A test tone, and what a PulseAudio monitor or a file's sound says of it: 10 ms windows where the tone
// sounds, and the runs of them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio.h"
#include "platform/linux/pulse_audio.h"
#include "support/eventually.h"

namespace kestrovia::linux_test {

constexpr int kRate = 48000;  // what the monitor is recorded at
constexpr double kTone = 1000;
constexpr std::size_t kWindow = kRate / 100;  // 10 ms

// A 1 kHz tone at half scale, stereo at 44.1 kHz: neither the monitor's rate nor its channel count.
inline std::shared_ptr<const platform::SoundClip> tone(double seconds) {
  auto clip = std::make_shared<platform::SoundClip>();
  clip->sample_rate = 44100;
  clip->channels = 2;
  const auto frames = static_cast<std::size_t>(seconds * clip->sample_rate);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kTone * static_cast<double>(i) / 44100));
    clip->samples.push_back(v);
    clip->samples.push_back(v);
  }
  return clip;
}

// Whether the tone sounds in each 10 ms window of [from, to) of mono samples at kRate.
inline std::vector<bool> tone_windows(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  std::vector<bool> out;
  const double k = 2 * std::cos(2 * std::numbers::pi * kTone / kRate);
  for (std::size_t at = from; at + kWindow <= std::min(to, samples.size()); at += kWindow) {
    double s1 = 0, s2 = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) {
      const double s0 = samples[i] + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double amplitude = 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / kWindow;
    out.push_back(amplitude > 0.1);
  }
  return out;
}

// What the speakers play, recorded from their monitor as it comes.
class Monitor {
 public:
  Monitor() {
    auto r = platform::pulse::Recorder::start("speakers.monitor", kRate, 1, false);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (r) recorder_ = std::move(*r);
  }
  bool ok() const { return recorder_ != nullptr; }
  std::size_t size() {
    recorder_->take(samples_);
    return samples_.size();
  }
  // Waits until the monitor has delivered `count` samples in all.
  bool until(std::size_t count) {
    return kestrovia::testing::eventually([&] { return size() >= count; }, std::chrono::seconds(60));
  }
  // Whether the tone sounds in each 10 ms window of [from, to).
  std::vector<bool> tone_in(std::size_t from, std::size_t to) {
    size();
    return tone_windows(samples_, from, to);
  }

 private:
  std::unique_ptr<platform::pulse::Recorder> recorder_;
  std::vector<float> samples_;
};

// The runs of windows where the tone sounds: first window and length.
inline std::vector<std::pair<std::size_t, std::size_t>> bursts(const std::vector<bool>& windows) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (!windows[i]) continue;
    if (!out.empty() && out.back().first + out.back().second == i) {
      ++out.back().second;
    } else {
      out.emplace_back(i, 1);
    }
  }
  return out;
}

}  // namespace kestrovia::linux_test
