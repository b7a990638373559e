#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace kestrovia::platform {

// Microphones and cameras for machines without them and for tests: a list per kind that tests set, with
// the system's default named by id (it may name a device that is not listed).
class VirtualDevices : public CaptureDevices {
 public:
  static constexpr std::string_view kMicrophoneId = "virtual-microphone";
  static constexpr std::string_view kCameraId = "virtual-camera";

  // One microphone and one camera (640 x 480 and 1280 x 720), each the default.
  VirtualDevices();

  void set_devices(DeviceKind kind, std::vector<CaptureDeviceInfo> devices);
  void set_default(DeviceKind kind, std::optional<std::string> unique_id);

  std::vector<CaptureDeviceInfo> devices(DeviceKind kind) override;
  std::optional<std::string> default_device(DeviceKind kind) override;

 private:
  std::mutex mutex_;
  std::map<DeviceKind, std::vector<CaptureDeviceInfo>> devices_;
  std::map<DeviceKind, std::optional<std::string>> defaults_;
};

// A sound output that plays nothing and remembers what it was asked to play.
class VirtualSound : public SoundOutput {
 public:
  struct Played {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t frames = 0;
    std::vector<std::uint64_t> offsets;
    bool played = false;   // play() was called
    bool stopped = false;  // stop() was called, or the playback was destroyed
  };

  // The output fails to start with this description; none: it starts.
  void set_failure(std::optional<std::string> description);
  // Every prepared sound, oldest first.
  std::vector<Played> played() const;

  core::Result<std::unique_ptr<SoundPlayback>> prepare(std::shared_ptr<const SoundClip> clip,
                                                       std::vector<std::uint64_t> offsets) override;

 private:
  friend class VirtualPlayback;
  struct Shared {
    mutable std::mutex mutex;
    std::vector<Played> played;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<std::string> failure_;
};

}  // namespace kestrovia::platform
