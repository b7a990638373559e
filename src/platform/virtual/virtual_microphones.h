#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/microphone.h"

namespace kestrovia::platform {

// Microphones for machines without them and for tests. The devices are those of a CaptureDevices list
// (numbered from 1 in list order); each has a scripted input volume, meter levels and latency, and its
// streams deliver 10 ms buffers of mono 48 kHz in real time, each sample the value of a signal at the
// moment it was captured (steady clock), so that a test knows what any part of a recording must hold.
class VirtualMicrophones : public Microphones {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kBufferFrames = 480;

  // A device's input volume: the elements that have one (0 the device, 1 upwards channels), each with its
  // value or none when reading it fails; the elements that cannot be written; a status every write gets.
  struct Volume {
    std::map<VolumeElement, std::optional<float>> values = {{0, 1.0f}};
    std::set<VolumeElement> not_settable;
    std::int32_t write_status = 0;
  };
  // The signal at a time on the stream clock, for a device.
  using Signal = std::function<float(const std::string& unique_id, double time)>;

  explicit VirtualMicrophones(std::shared_ptr<CaptureDevices> devices);

  void set_devices(std::shared_ptr<CaptureDevices> devices);
  void set_volume_script(const std::string& unique_id, Volume volume);
  Volume volume_script(const std::string& unique_id);
  void set_levels(const std::string& unique_id, std::vector<ChannelLevel> levels);
  void set_latency(const std::string& unique_id, std::optional<double> ms);
  // Opening the device fails with this description (none: it opens).
  void set_open_failure(const std::string& unique_id, std::optional<std::string> description);
  // Default: the tone of the device's place in the list (microphone_tone_hz) at 0.2.
  void set_signal(Signal signal);
  // The device goes away: its running streams end with "the device was disconnected".
  void unplug(const std::string& unique_id);
  // The device's streams open but deliver nothing (a device that never starts), or deliver again.
  void set_stalled(const std::string& unique_id, bool stalled);
  // The ids of the meters and streams open now, one entry each.
  std::multiset<std::string> open_meters() const;
  std::multiset<std::string> open_streams() const;

  std::optional<AudioDeviceId> input_device(const std::optional<std::string>& unique_id) override;
  bool has_volume(AudioDeviceId device, VolumeElement element) override;
  std::optional<float> volume(AudioDeviceId device, VolumeElement element) override;
  std::optional<bool> volume_settable(AudioDeviceId device, VolumeElement element) override;
  std::int32_t set_volume(AudioDeviceId device, VolumeElement element, float volume) override;
  std::optional<double> input_latency_ms(const std::string& unique_id) override;
  core::Result<std::unique_ptr<MicrophoneMeter>> open_meter(const std::string& unique_id) override;
  core::Result<std::unique_ptr<MicrophoneStream>> open_stream(const std::string& unique_id) override;

  // What the meters and streams share with their maker.
  struct Shared {
    mutable std::mutex mutex;
    std::map<std::string, std::vector<ChannelLevel>> levels;
    std::map<std::string, std::uint64_t> unplugged;  // unplug count per id
    std::set<std::string> stalled;
    std::multiset<std::string> meters;
    std::multiset<std::string> streams;
    Signal signal;
  };

 private:
  std::optional<std::string> device_id(AudioDeviceId device);

  mutable std::mutex mutex_;
  std::shared_ptr<CaptureDevices> devices_;
  std::map<std::string, Volume> volumes_;
  std::map<std::string, std::optional<double>> latency_;
  std::map<std::string, std::string> open_failures_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kestrovia::platform
