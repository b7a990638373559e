#pragma once

#include <algorithm>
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

// One source may run ahead of the other by this much before the late one is taken as silent.
inline constexpr std::size_t kMixSlack = static_cast<std::size_t>(pulse::kRate / 10) * pulse::kChannels;

// The recorders of a running capture stream and what they delivered that no frame took yet.
struct StreamSound {
  static constexpr std::int64_t kSecondNs = 1'000'000'000;
  std::mutex mutex;
  bool has_sound = false;
  std::unique_ptr<pulse::Recorder> system;
  std::unique_ptr<pulse::Recorder> microphone;
  std::vector<float> system_pending, microphone_pending;
  std::uint64_t frames_out = 0;  // sample frames handed to the outputs
  std::vector<float> mixed;

  // The sound up to `time_ns` of the stream's timeline, mixed into `mixed`.
  void take(std::int64_t time_ns, std::int64_t origin_ns) {
    std::lock_guard lock(mutex);
    mixed.clear();
    if (!has_sound) return;
    if (!system && !microphone) {
      // Nothing records (no sound server): silence keeps the sound track as long as the pictures.
      const auto due = static_cast<std::uint64_t>(std::max<std::int64_t>(0, time_ns - origin_ns)) * pulse::kRate /
                       static_cast<std::uint64_t>(kSecondNs);
      if (due > frames_out) mixed.assign(static_cast<std::size_t>(due - frames_out) * pulse::kChannels, 0.0f);
    } else {
      if (system) system->take(system_pending);
      if (microphone) microphone->take(microphone_pending);
      std::size_t n = 0;
      if (system && microphone) {
        const std::size_t a = system_pending.size(), b = microphone_pending.size();
        n = std::min(a, b);
        if (std::max(a, b) - n > kMixSlack) {
          n = std::max(a, b);
          system_pending.resize(n, 0.0f);
          microphone_pending.resize(n, 0.0f);
        }
      } else {
        n = system ? system_pending.size() : microphone_pending.size();
      }
      n -= n % pulse::kChannels;
      mixed.assign(n, 0.0f);
      auto add = [&](std::vector<float>& pending, bool on) {
        if (!on) return;
        for (std::size_t i = 0; i < n; ++i) mixed[i] += pending[i];
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      };
      add(system_pending, system != nullptr);
      add(microphone_pending, microphone != nullptr);
      for (float& s : mixed) s = std::clamp(s, -1.0f, 1.0f);
    }
    frames_out += mixed.size() / pulse::kChannels;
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
