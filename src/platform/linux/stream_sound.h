#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/audio.h"
#include "platform/linux/pulse_audio.h"
#include "platform/screen.h"

namespace kestrovia::platform {

// How far behind the stream's timeline its sound is handed out. The server delivers what a source heard
// some milliseconds after it was heard; a source that has delivered nothing of a moment this long after
// it is silent there (a suspended device, a sink with nothing to play, a lost server), and a source whose
// delivery has drifted this far from the timeline's clock is set back onto it.
inline constexpr std::int64_t kSoundLagNs = 200'000'000;

// One recorder of a stream and what it delivered that was not handed out yet.
struct SoundSource {
  std::unique_ptr<pulse::Recorder> recorder;
  std::vector<float> pending;
  // The sample frame on the stream's timeline of the first pending sample; none before it delivered.
  std::optional<std::int64_t> at;

  void replace(std::unique_ptr<pulse::Recorder> r) {
    recorder = std::move(r);
    pending.clear();
    at.reset();
  }
};

// The recorders of a running capture stream, and the one sound track made of them. The track follows the
// timeline's clock, not the recorders' deliveries: what a source delivered is placed where it was heard,
// a moment it delivered nothing of is silent, and the track handed out up to a time is exactly as long as
// the timeline up to that time, whatever the sources did.
struct StreamSound {
  static constexpr std::int64_t kSecondNs = 1'000'000'000;
  static constexpr std::int64_t kLagFrames = kSoundLagNs * pulse::kRate / kSecondNs;
  std::mutex mutex;
  bool has_sound = false;
  SoundSource system, microphone;
  // The sample frame on the timeline where the next sound handed out begins; none before the first take.
  std::optional<std::int64_t> next;
  std::vector<float> mixed;  // what the last take handed out, interleaved stereo
  std::int64_t mixed_at = 0;  // the sample frame on the timeline of its first sample

  // The sample frame on the timeline at a time of it.
  static std::int64_t frame_at(std::int64_t time_ns) {
    const std::int64_t whole = time_ns / kSecondNs, part = time_ns % kSecondNs;
    std::int64_t frames = whole * pulse::kRate + part * pulse::kRate / kSecondNs;
    if (part < 0 && (part * pulse::kRate) % kSecondNs != 0) --frames;  // towards the past
    return frames;
  }

  // Hands out in `mixed` the sound from where the last take ended up to `time_ns` less kSoundLagNs (up to
  // `time_ns` itself when `to_end`: the track ends there, silent where no source delivered yet).
  void take(std::int64_t time_ns, bool to_end = false) {
    std::lock_guard lock(mutex);
    mixed.clear();
    const std::int64_t now = frame_at(time_ns);
    if (!next) next = now;
    mixed_at = *next;
    const std::int64_t end = to_end ? now : now - kLagFrames;
    auto catch_up = [&](SoundSource& s) {
      if (!s.recorder) return;
      const std::size_t before = s.pending.size();
      s.recorder->take(s.pending);
      if (s.pending.size() == before) return;  // what it delivered before keeps its place
      const auto count = static_cast<std::int64_t>(s.pending.size() / pulse::kChannels);
      // The newest sample was heard about now: where a source starts, and where it has strayed from.
      if (!s.at || std::abs(*s.at + count - now) > kLagFrames) s.at = now - count;
    };
    catch_up(system);
    catch_up(microphone);
    if (!has_sound || end <= *next) return;
    const std::size_t ch = pulse::kChannels;
    mixed.assign(static_cast<std::size_t>(end - *next) * ch, 0.0f);
    auto add = [&](SoundSource& s) {
      if (!s.recorder || !s.at) return;
      const auto count = static_cast<std::int64_t>(s.pending.size() / ch);
      // What lies before the track's end so far is past: left out.
      const std::int64_t past = std::clamp<std::int64_t>(*next - *s.at, 0, count);
      const std::int64_t from = *s.at + past;
      const std::int64_t used = std::clamp<std::int64_t>(end - from, 0, count - past);
      if (used > 0) {
        const float* src = s.pending.data() + past * ch;
        float* dst = mixed.data() + (from - *next) * ch;
        for (std::size_t i = 0; i < static_cast<std::size_t>(used) * ch; ++i) dst[i] += src[i];
      }
      s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>((past + used) * ch));
      *s.at = from + used;
    };
    add(system);
    add(microphone);
    for (float& s : mixed) s = std::clamp(s, -1.0f, 1.0f);
    next = end;
  }
};

// The microphone a configuration records (none when it records none), or the refusal.
inline std::expected<std::optional<std::string>, std::string> stream_microphone(
    const std::shared_ptr<CaptureDevices>& devices_, const StreamConfig& config) {
  if (!config.captures_microphone) return std::nullopt;
  const auto list = devices_ ? devices_->devices(DeviceKind::Microphone) : std::vector<CaptureDeviceInfo>{};
  auto listed = [&](const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.unique_id == id; });
  };
  if (config.microphone_id) {
    if (listed(*config.microphone_id)) return config.microphone_id;
    return std::unexpected(fmt::format("The microphone {} is not available.", *config.microphone_id));
  }
  if (list.empty()) return std::unexpected("No microphone is available.");
  if (auto id = devices_->default_device(DeviceKind::Microphone); id && listed(*id)) return id;
  return list.front().unique_id;
}

}  // namespace kestrovia::platform
