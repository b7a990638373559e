#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace kestrovia::platform {

// The cameras are the V4L2 video-capture devices under `dev` (/dev/video*), in number order: the id is
// the device's bus address (a second node of one device gets "#2" after it), the name the driver's card
// name, the formats every frame size it lists. Nodes that only carry metadata are left out.
std::vector<CaptureDeviceInfo> v4l2_cameras(const std::filesystem::path& dev = "/dev");

// What opening the cameras says: none (no camera), granted (one opened) or refused (each refused us).
enum class DeviceAccess { NoDevice, Granted, Refused };
DeviceAccess v4l2_access(const std::filesystem::path& dev = "/dev");

// Microphones from PulseAudio, cameras from V4L2; both asked afresh at every call.
class LinuxDevices : public CaptureDevices {
 public:
  std::vector<CaptureDeviceInfo> devices(DeviceKind kind) override;
  std::optional<std::string> default_device(DeviceKind kind) override;
};

}  // namespace kestrovia::platform
