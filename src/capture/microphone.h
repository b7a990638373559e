#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"
#include "platform/microphone.h"

namespace kestrovia::page_api {
class CommandTable;
}

// The microphone's input volume and the per-window level meters.
namespace kestrovia::capture {

// The device of a microphone's unique id, or the default input without one. An id that names no
// connected microphone gives none: there is no fall-back to the default here.
std::optional<platform::AudioDeviceId> audio_input_device(host::App& app, const std::optional<std::string>& uid);

// The elements the device's input volume is read and set through: the device itself when it has one,
// else its channels from 1 for as long as each has one (32 at most), else none.
std::vector<platform::VolumeElement> volume_elements(platform::Microphones& mics, platform::AudioDeviceId device);

// The volume from 0 to 1; none when the microphone is missing or reports no volume.
std::optional<float> mic_input_volume(host::App& app, const std::optional<std::string>& uid);
core::VoidResult mic_input_volume_set(host::App& app, const std::optional<std::string>& uid, double volume);

// The microphone a meter or a recording opens: the one with the id when it is connected, else the
// system's default; Invalid "no microphone is connected" when there is neither.
core::Result<std::string> choose_microphone(host::App& app, const std::optional<std::string>& uid);

// The amplitude of a level in decibels: not finite gives 0, else clamped to -160..0 dB.
float db_to_amplitude(float db);
// {"level", "peak"} of the channel with the greatest average (the earlier one on a tie); null without
// channels.
Json meter_reply(const std::vector<platform::ChannelLevel>& channels);

// The running meters, one per window label. Meters are stopped outside the lock.
class MicMeter {
 public:
  // Stops the window's meter, then opens one on the chosen microphone.
  core::VoidResult start(host::App& app, const std::string& label, const std::optional<std::string>& uid);
  Json level(const std::string& label);
  void stop(const std::string& label);
  bool has(const std::string& label);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<platform::MicrophoneMeter>, std::less<>> meters_;
};

void register_microphone_commands(page_api::CommandTable& table);

}  // namespace kestrovia::capture
