#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_error.h"

// The microphone as the audio system offers it: a device number for each input, its input volume, a
// running level meter, and a stream of captured samples. Devices are named by the unique id that
// CaptureDevices lists; choosing a device when an id names none is the caller's rule, not the backend's.
namespace kestrovia::platform {

// 0 names no device.
using AudioDeviceId = std::uint32_t;

// The element of a device's input volume: 0 is the whole device, 1 upwards its channels.
using VolumeElement = std::uint32_t;

// One channel's level as the audio system keeps it for a meter, in decibels (0 is full scale; minus
// infinity is silence).
struct ChannelLevel {
  float average_db = 0;
  float peak_hold_db = 0;
};

// A running meter on one microphone; destroying it stops it.
class MicrophoneMeter {
 public:
  virtual ~MicrophoneMeter() = default;
  // The levels of each channel now, in channel order; empty when the device delivers no channels.
  virtual std::vector<ChannelLevel> levels() = 0;
};

// Captured samples, interleaved, in the range -1 to 1. `time` is when the first sample reached the
// device, in seconds on the stream's clock; none when the system did not say.
struct MicrophoneBuffer {
  std::vector<float> samples;
  int channels = 1;
  int rate = 48000;
  std::optional<double> time;
};

// The stream has ended by itself (the device went away, the server was lost): why, in the system's words.
struct MicrophoneLost {
  std::string description;
};

// A microphone being captured from its opening until it is destroyed.
class MicrophoneStream {
 public:
  virtual ~MicrophoneStream() = default;
  // The next buffer; std::monostate when none arrived before `deadline`; MicrophoneLost once the stream
  // has ended (and at every later call).
  virtual std::variant<MicrophoneBuffer, std::monostate, MicrophoneLost> next(
      std::chrono::steady_clock::time_point deadline) = 0;
  // The stream's clock now, in seconds; none when it cannot be read.
  virtual std::optional<double> clock_now() = 0;
};

class Microphones {
 public:
  virtual ~Microphones() = default;
  // The device of a unique id, or the default input without one; none when there is no such device.
  virtual std::optional<AudioDeviceId> input_device(const std::optional<std::string>& unique_id) = 0;
  // Whether the device has an input volume on the element.
  virtual bool has_volume(AudioDeviceId device, VolumeElement element) = 0;
  // The volume, as the system reports it; none when the read fails.
  virtual std::optional<float> volume(AudioDeviceId device, VolumeElement element) = 0;
  // Whether the volume can be written; none when the question fails.
  virtual std::optional<bool> volume_settable(AudioDeviceId device, VolumeElement element) = 0;
  // Writes the volume; 0, or the system's status code when it refuses.
  virtual std::int32_t set_volume(AudioDeviceId device, VolumeElement element, float volume) = 0;
  // How long sound takes from the microphone to a captured buffer; none when unknown.
  virtual std::optional<double> input_latency_ms(const std::string& unique_id) = 0;
  // Open the microphone with exactly this id. Failures are Capture with the system's description.
  virtual core::Result<std::unique_ptr<MicrophoneMeter>> open_meter(const std::string& unique_id) = 0;
  virtual core::Result<std::unique_ptr<MicrophoneStream>> open_stream(const std::string& unique_id) = 0;
};

// The decibels of a run of samples (every `stride`-th one): mean power, and the largest magnitude.
float rms_db(const float* samples, std::size_t count, std::size_t stride);
float peak_db(const float* samples, std::size_t count, std::size_t stride);

}  // namespace kestrovia::platform
