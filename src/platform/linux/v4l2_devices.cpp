/*
 * Finds V4L2 cameras by scanning the /dev/video<N> nodes in number order. Each node is opened
 * non-blocking, its capabilities are queried, and the frame sizes of every pixel format are
 * collected. video_nodes feeds both the camera list and the access check. LinuxDevices answers
 * cameras from here and microphones from PulseAudio, scanning again at each call.
 */
#include "platform/linux/v4l2_devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/numbers.h"
#include "platform/linux/pulse_audio.h"

namespace kestrovia::platform {

namespace {

// /dev/video<N> nodes, by N.
std::vector<std::pair<int, std::filesystem::path>> video_nodes(const std::filesystem::path& dev) {
  std::vector<std::pair<int, std::filesystem::path>> out;
  std::error_code ec;
  // With the error_code, a missing or unreadable folder gives an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dev, ec)) {
    const std::string name = entry.path().filename().string();
    // Only "video" followed by one or more digits passes: "video0" and "video12" do, while "video"
    // and "video-x" do not.
    if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
    if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A node whose number does not fit is no camera a driver made.
    auto number = core::parse_integer<int>(std::string_view(name).substr(5));
    if (!number) continue;
    out.emplace_back(*number, entry.path());
  }
  // Pairs sort by number first, so video2 comes before video10, where plain string order would put
  // it after.
  std::sort(out.begin(), out.end());
  return out;
}

// Retries for as long as a signal interrupts the call, so an interruption does not end an
// enumeration loop early.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Sizes are kept once each in first-seen order, even when several pixel formats list the same one.
std::vector<FormatSize> frame_sizes(int fd) {
  std::vector<FormatSize> sizes;
  auto add = [&](std::uint32_t w, std::uint32_t h) {
    FormatSize s{static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
    if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
  };
  v4l2_fmtdesc format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Each enumeration ends at the first index the ioctl fails on, which is how the driver marks the
  // end of its list.
  for (format.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &format) == 0; ++format.index) {
    v4l2_frmsizeenum size{};
    size.pixel_format = format.pixelformat;
    for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        add(size.discrete.width, size.discrete.height);
      } else {
        add(size.stepwise.max_width, size.stepwise.max_height);  // a range: its largest size stands for it
        // A stepwise or continuous range is reported only at index 0, so no further sizes follow
        // it.
        break;
      }
    }
  }
  return sizes;
}

}  // namespace

std::vector<CaptureDeviceInfo> v4l2_cameras(const std::filesystem::path& dev) {
  std::vector<CaptureDeviceInfo> out;
  // Counts each id seen so far: the second node with one bus address gets "#2", the third "#3".
  std::map<std::string, int> seen;
  for (const auto& [number, path] : video_nodes(dev)) {
    // O_NONBLOCK keeps a busy device from stalling the scan; nodes that cannot be opened are
    // skipped.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability caps{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &caps) == 0) {
      const std::uint32_t device_caps =
          (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
      if (device_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) {
        // The driver's fixed-size arrays need not end in NUL; strnlen keeps each copy within its
        // array.
        const std::string card(reinterpret_cast<const char*>(caps.card),
                               strnlen(reinterpret_cast<const char*>(caps.card), sizeof caps.card));
        std::string id(reinterpret_cast<const char*>(caps.bus_info),
                       strnlen(reinterpret_cast<const char*>(caps.bus_info), sizeof caps.bus_info));
        if (id.empty()) id = path.string();
        if (const int n = ++seen[id]; n > 1) id += "#" + std::to_string(n);
        out.push_back({id, card.empty() ? path.filename().string() : card, frame_sizes(fd)});
      }
    }
    ::close(fd);
  }
  return out;
}

// Stops at the first node that opens (Granted). Refused needs at least one EACCES or EPERM and no
// node that opened; other failures, such as a busy device, leave the result NoDevice.
DeviceAccess v4l2_access(const std::filesystem::path& dev) {
  bool refused = false;
  for (const auto& [number, path] : video_nodes(dev)) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return DeviceAccess::Granted;
    }
    if (errno == EACCES || errno == EPERM) refused = true;
  }
  return refused ? DeviceAccess::Refused : DeviceAccess::NoDevice;
}

std::vector<CaptureDeviceInfo> LinuxDevices::devices(DeviceKind kind) {
  return kind == DeviceKind::Camera ? v4l2_cameras() : pulse::microphones();
}

std::optional<std::string> LinuxDevices::default_device(DeviceKind kind) {
  if (kind == DeviceKind::Microphone) return pulse::default_microphone();
  // The default camera is the first listed one, which is the lowest-numbered capture node.
  auto cameras = v4l2_cameras();
  if (cameras.empty()) return std::nullopt;
  return cameras.front().unique_id;
}

}  // namespace kestrovia::platform
