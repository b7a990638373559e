#pragma once

#include "platform/microphone.h"

namespace kestrovia::platform {

// The microphones of a PulseAudio server: a source's number is its server index plus one, its input
// volume is the whole source's (one element, the source's channels moved together), its streams record
// it at 48 kHz. Meters and streams stay on their source: when it goes away a stream
// reports it lost and a meter has no channels, rather than both going on with another source's sound.
class PulseMicrophones : public Microphones {
 public:
  std::optional<AudioDeviceId> input_device(const std::optional<std::string>& unique_id) override;
  bool has_volume(AudioDeviceId device, VolumeElement element) override;
  std::optional<float> volume(AudioDeviceId device, VolumeElement element) override;
  std::optional<bool> volume_settable(AudioDeviceId device, VolumeElement element) override;
  std::int32_t set_volume(AudioDeviceId device, VolumeElement element, float volume) override;
  std::optional<double> input_latency_ms(const std::string& unique_id) override;
  core::Result<std::unique_ptr<MicrophoneMeter>> open_meter(const std::string& unique_id) override;
  core::Result<std::unique_ptr<MicrophoneStream>> open_stream(const std::string& unique_id) override;
};

}  // namespace kestrovia::platform
