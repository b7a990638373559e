/*
 * Reads and sets a microphone's input volume through its volume elements, and keeps one level
 * meter per window label, offering both to pages as commands. Volume calls resolve a device from
 * an optional id, pick its elements with volume_elements, then average or set across them. Meters
 * open on the microphone choose_microphone picks and live in MicMeter's locked map. A meter's
 * reading is the loudest channel's level and peak. Commands that touch devices run on the blocking
 * pool, while mic_meter_level answers directly.
 */
#include "capture/microphone.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "page_api/blocking.h"
#include "page_api/command.h"
#include "platform/desktop_words.h"

namespace kestrovia::capture {

namespace {

// Element 0 is the device as a whole; when it has a volume, its channels are not consulted.
constexpr platform::VolumeElement kMainElement = 0;
constexpr platform::VolumeElement kLastChannel = 32;

core::AppError not_connected() {
  return core::AppError::invalid("that microphone is not connected");
}
core::AppError set_on_device() {
  return core::AppError::unsupported("this microphone's volume is set on the device");
}

}  // namespace

std::optional<platform::AudioDeviceId> audio_input_device(host::App& app, const std::optional<std::string>& uid) {
  if (!app.platform.microphones) return std::nullopt;
  auto device = app.platform.microphones->input_device(uid);
  // A device id of 0 counts as no device, the same as none found.
  if (!device || *device == 0) return std::nullopt;
  return device;
}

std::vector<platform::VolumeElement> volume_elements(platform::Microphones& mics, platform::AudioDeviceId device) {
  if (mics.has_volume(device, kMainElement)) return {kMainElement};
  std::vector<platform::VolumeElement> out;
  // The scan stops at the first channel without a volume, so channels 1, 2 and 4 having one gives
  // {1, 2}.
  for (platform::VolumeElement c = 1; c <= kLastChannel && mics.has_volume(device, c); ++c) out.push_back(c);
  return out;
}

std::optional<float> mic_input_volume(host::App& app, const std::optional<std::string>& uid) {
  auto device = audio_input_device(app, uid);
  if (!device) return std::nullopt;
  auto& mics = *app.platform.microphones;
  auto elements = volume_elements(mics, *device);
  if (elements.empty()) return std::nullopt;
  float sum = 0;
  int count = 0;
  for (auto element : elements) {
    auto v = mics.volume(*device, element);
    // A missing or non-finite reading on the whole-device element gives no volume at all; on a
    // channel, only that channel is left out of the average.
    if (!v || !std::isfinite(*v)) {
      if (element == kMainElement) return std::nullopt;
      continue;
    }
    // Readings are clamped before averaging: channels reading 0.4 and 1.2 give (0.4 + 1.0) / 2 =
    // 0.7.
    sum += std::clamp(*v, 0.0f, 1.0f);
    ++count;
  }
  // Every channel failed to read.
  if (count == 0) return std::nullopt;
  return sum / static_cast<float>(count);
}

core::VoidResult mic_input_volume_set(host::App& app, const std::optional<std::string>& uid, double volume) {
  // Beyond the 32-bit range the value would become infinite.
  if (!std::isfinite(volume) || std::fabs(volume) > std::numeric_limits<float>::max()) {
    return core::fail(core::AppError::invalid("volume is not a number"));
  }
  // A finite value out of range is clamped, not refused: 1.5 sets 1 and -2 sets 0.
  const float clamped = std::clamp(static_cast<float>(volume), 0.0f, 1.0f);
  auto device = audio_input_device(app, uid);
  if (!device) return core::fail(not_connected());
  auto& mics = *app.platform.microphones;
  auto elements = volume_elements(mics, *device);
  if (elements.empty()) return core::fail(set_on_device());
  // Elements are set in order; a failure returns at once and leaves earlier elements already
  // changed.
  for (auto element : elements) {
    auto settable = mics.volume_settable(*device, element);
    if (!settable || !*settable) return core::fail(set_on_device());
    // Any nonzero status is a refusal and is quoted in the message.
    if (auto status = mics.set_volume(*device, element, clamped); status != 0) {
      return core::fail(core::AppError::capture(
          fmt::format("{} refused the microphone volume ({})", platform::desktop_words().sound_system_start, status)));
    }
  }
  return {};
}

// Unlike audio_input_device, an id not among the listed microphones falls back to the default
// here; without a device list this always fails.
core::Result<std::string> choose_microphone(host::App& app, const std::optional<std::string>& uid) {
  if (app.platform.devices) {
    if (uid) {
      for (const auto& d : app.platform.devices->devices(platform::DeviceKind::Microphone)) {
        if (d.unique_id == *uid) return *uid;
      }
    }
    if (auto def = app.platform.devices->default_device(platform::DeviceKind::Microphone)) return *def;
  }
  return core::fail(core::AppError::invalid("no microphone is connected"));
}

float db_to_amplitude(float db) {
  if (!std::isfinite(db)) return 0.0f;
  // The level is 10^(dB/20) after clamping: -20 dB gives 0.1, -160 dB gives 1e-8, and +3 dB gives
  // 1.
  return std::pow(10.0f, std::clamp(db, -160.0f, 0.0f) / 20.0f);
}

Json meter_reply(const std::vector<platform::ChannelLevel>& channels) {
  if (channels.empty()) return nullptr;
  // Amplitudes are never negative, so starting at -1 lets the first channel win. The strict
  // comparison keeps the earlier channel on a tie. The peak comes from the winning channel, not
  // from the highest peak overall.
  float best_level = -1, best_peak = 0;
  for (const auto& c : channels) {
    const float level = db_to_amplitude(c.average_db);
    if (level > best_level) {
      best_level = level;
      best_peak = db_to_amplitude(c.peak_hold_db);
    }
  }
  Json out = Json::object();
  out["level"] = best_level;
  out["peak"] = best_peak;
  return out;
}

core::VoidResult MicMeter::start(host::App& app, const std::string& label, const std::optional<std::string>& uid) {
  // The old meter is released before the microphone is opened again.
  stop(label);
  auto id = choose_microphone(app, uid);
  if (!id) return core::fail(id.error());
  if (!app.platform.microphones) return core::fail(core::AppError::invalid("no microphone is connected"));
  auto meter = app.platform.microphones->open_meter(*id);
  if (!meter) return core::fail(meter.error());
  std::unique_ptr<platform::MicrophoneMeter> displaced;
  {
    std::lock_guard lock(mutex_);
    // Indexing creates an empty slot for a new label, so the move below leaves displaced empty.
    auto& slot = meters_[label];
    displaced = std::move(slot);
    slot = std::move(*meter);
  }
  return {};  // a meter a racing start put there stops here, outside the lock
}

Json MicMeter::level(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = meters_.find(label);
  if (it == meters_.end()) return nullptr;
  // Levels are read under the lock, so a concurrent stop cannot destroy the meter mid-read.
  return meter_reply(it->second->levels());
}

void MicMeter::stop(const std::string& label) {
  std::unique_ptr<platform::MicrophoneMeter> meter;
  {
    std::lock_guard lock(mutex_);
    auto it = meters_.find(label);
    if (it == meters_.end()) return;
    // The entry is erased under the lock, but the meter lives on in the local and is destroyed at
    // the end of the function, unlocked.
    meter = std::move(it->second);
    meters_.erase(it);
  }
}

bool MicMeter::has(const std::string& label) {
  std::lock_guard lock(mutex_);
  return meters_.contains(label);
}

void register_microphone_commands(page_api::CommandTable& table) {
  using page_api::AppHandle;
  using page_api::Deferred;
  using page_api::OptionalArg;
  using page_api::Respond;

  table.add(page_api::async_command(
      "mic_input_volume",
      [](host::App& app, std::optional<std::string> uid, host::Responder& respond) -> Deferred {
        // The volume is read on the blocking pool; no volume answers JSON null.
        return page_api::on_blocking_pool(app, respond, "the microphone volume could not be read: {}", [&app, uid]() {
          auto v = mic_input_volume(app, uid);
          return v ? Json(*v) : Json(nullptr);
        });
      },
      AppHandle{}, OptionalArg<std::string>{"deviceId"}, Respond{}));

  table.add(page_api::async_command(
      "mic_input_volume_set",
      [](host::App& app, std::optional<std::string> uid, double volume, host::Responder& respond) -> Deferred {
        return page_api::on_blocking_pool(app, respond, "the microphone volume could not be set: {}",
                                       [&app, uid, volume]() { return mic_input_volume_set(app, uid, volume); });
      },
      AppHandle{}, OptionalArg<std::string>{"deviceId"}, page_api::Arg<double>{"volume"}, Respond{}));

  table.add(page_api::async_command(
      "mic_meter_start",
      [](host::App& app, page_api::CallingWindow window, std::optional<std::string> uid, MicMeter& meters,
         host::Responder& respond) -> Deferred {
        // The meter is keyed by the calling window's label, so each window has its own. Failures
        // are reported as Capture errors.
        return page_api::on_blocking_pool(
            app, respond, "the microphone could not be opened: {}",
            [&app, &meters, label = window.label, uid]() { return meters.start(app, label, uid); },
            core::ErrorKind::Capture);
      },
      AppHandle{}, page_api::Window{}, OptionalArg<std::string>{"deviceId"}, page_api::State<MicMeter>{}, Respond{}));

  // Not deferred: reading a level only takes the map's lock, so it answers on the calling thread.
  table.add(page_api::async_command(
      "mic_meter_level",
      [](page_api::CallingWindow window, MicMeter& meters) -> Json { return meters.level(window.label); }, page_api::Window{},
      page_api::State<MicMeter>{}));

  table.add(page_api::async_command(
      "mic_meter_stop",
      [](host::App& app, page_api::CallingWindow window, MicMeter& meters, host::Responder& respond) -> Deferred {
        // Stopping answers null whether or not a meter was running.
        return page_api::on_blocking_pool(app, respond, "the microphone meter could not be stopped: {}",
                                       [&meters, label = window.label]() -> Json {
                                         meters.stop(label);
                                         return nullptr;
                                       });
      },
      AppHandle{}, page_api::Window{}, page_api::State<MicMeter>{}, Respond{}));
}

}  // namespace kestrovia::capture
