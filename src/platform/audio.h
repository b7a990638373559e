#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace kestrovia::platform {

// ---- capture devices ----------------------------------------------------------------------------------

enum class DeviceKind { Microphone, Camera };

// One size a camera can deliver, as the system reports it (signed: a broken driver may report nonsense).
struct FormatSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const FormatSize&) const = default;
};

// A microphone or camera as the system lists it, before the application's own rules are applied.
struct CaptureDeviceInfo {
  std::string unique_id;            // UTF-8; the application names the device by it everywhere
  std::string localized_name;       // UTF-8, as the system shows it
  std::vector<FormatSize> formats;  // cameras: every format's dimensions; microphones: none
  bool operator==(const CaptureDeviceInfo&) const = default;
};

class CaptureDevices {
 public:
  virtual ~CaptureDevices() = default;
  // The devices of a kind, in the system's order; asked afresh at every call.
  virtual std::vector<CaptureDeviceInfo> devices(DeviceKind kind) = 0;
  // The system's default device of a kind, by unique id; none when there is no default.
  virtual std::optional<std::string> default_device(DeviceKind kind) = 0;
};

// ---- short sounds ----------------------------------------------------------------------------------

// Decoded PCM, the samples interleaved by channel, in the range -1 to 1.
struct SoundClip {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  std::vector<float> samples;

  std::uint64_t frames() const { return channels ? samples.size() / channels : 0; }
};

// A RIFF/WAVE file of 16-bit integer or 32-bit float PCM. Errors name what is wrong with the file.
core::Result<SoundClip> wav_decode(std::string_view bytes);
// 16-bit integer PCM.
std::string wav_encode(const SoundClip& clip);

// A sound made ready to play: the output is running and the clip is scheduled; nothing sounds until
// play(). Destroying it stops it.
class SoundPlayback {
 public:
  virtual ~SoundPlayback() = default;
  // Starts the player: the clip sounds at each scheduled offset counted from now.
  virtual void play() = 0;
  // Stops the player, then the output.
  virtual void stop() = 0;
};

class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // Starts an output for the clip's format with the clip scheduled at each offset (in frames at the
  // clip's rate). Fails with the system's description when the output cannot start.
  virtual core::Result<std::unique_ptr<SoundPlayback>> prepare(std::shared_ptr<const SoundClip> clip,
                                                               std::vector<std::uint64_t> offsets) = 0;
};

}  // namespace kestrovia::platform
