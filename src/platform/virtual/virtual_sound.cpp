#include "platform/virtual/virtual_sound.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestrovia::platform {

namespace {

// The phase is worked out in whole numbers (sample × Hz modulo the rate), so a tone hours into a
// stream is as clean as at its start.
void add_tone(int hz, std::uint64_t first, std::span<float> out) {
  const auto rate = static_cast<std::uint64_t>(kVirtualSoundRate);
  const auto f = static_cast<std::uint64_t>(hz);
  const std::size_t frames = out.size() / kVirtualSoundChannels;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint64_t cycle = ((first + i) % rate) * f % rate;
    const float v =
        kVirtualToneLevel *
        static_cast<float>(std::sin(2 * std::numbers::pi * static_cast<double>(cycle) / static_cast<double>(rate)));
    for (int c = 0; c < kVirtualSoundChannels; ++c) out[i * kVirtualSoundChannels + c] += v;
  }
}

}  // namespace

void render_sound(const SoundMix& mix, std::uint64_t first, std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  if (mix.system) add_tone(kSystemToneHz, first, out);
  if (mix.own_process) add_tone(kOwnSoundToneHz, first, out);
  if (mix.microphone_hz) add_tone(*mix.microphone_hz, first, out);
}

}  // namespace kestrovia::platform
