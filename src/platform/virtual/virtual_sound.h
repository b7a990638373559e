#pragma once

#include <cstdint>
#include <optional>
#include <span>

// The sound a virtual stream records: steady tones, one per source, so that a test can tell from a
// recorded file which sources were on (a Goertzel filter at each frequency) and that the sound stayed in
// step with the pictures (the tones never break off).
namespace kestrovia::platform {

inline constexpr int kVirtualSoundRate = 48000;
inline constexpr int kVirtualSoundChannels = 2;   // interleaved, the same on both channels
inline constexpr float kVirtualToneLevel = 0.2f;  // each source; three at once stay below full scale

// The system's sound as other applications play it.
inline constexpr int kSystemToneHz = 440;
// What this process itself plays: part of the system's sound unless the stream leaves this process's
// own sound out.
inline constexpr int kOwnSoundToneHz = 660;
// The n-th microphone of the device list (from 0); 880 Hz for the first, or for any microphone when the
// desktop has no device list.
constexpr int microphone_tone_hz(std::size_t index) {
  return 880 + 220 * static_cast<int>(index % 40);
}

struct SoundMix {
  bool system = false;
  bool own_process = false;
  std::optional<int> microphone_hz;
};

// Sample frames [first, first + out.size() / channels) of the mix, counted from the stream's start, so
// that consecutive calls continue each tone without a seam. Silence when no source is on.
void render_sound(const SoundMix& mix, std::uint64_t first, std::span<float> out);

}  // namespace kestrovia::platform
