#include "platform/linux/linux_platform.h"

#include "platform/linux/linux_permissions.h"
#include "platform/linux/linux_system.h"
#include "platform/linux/logind_idle_sleep.h"
#include "platform/linux/portal_appearance.h"
#include "platform/linux/v4l2_devices.h"
#include "platform/linux/x11_capture.h"
#include "platform/virtual/virtual_desktop.h"

namespace kestrovia::platform {

std::optional<Platform> linux_platform(const std::string& display, std::string* why_not) {
  auto devices = std::make_shared<LinuxDevices>();
  auto x11 = X11Capture::open(display, devices);
  if (!x11) {
    if (why_not) *why_not = x11.error().message;
    return std::nullopt;
  }
  auto fallback = std::make_shared<VirtualDesktop>();
  Platform p = fallback->bundle(fallback);
  p.screen = *x11;
  p.capture = *x11;
  p.input = *x11;
  p.devices = devices;
  p.permissions = std::make_shared<LinuxPermissions>();
  p.system = std::make_shared<LinuxSystem>(p.system);
  if (auto portal = PortalAppearance::connect()) p.appearance = portal;
  if (auto logind = LogindIdleSleep::connect()) p.idle_sleep = logind;
  return p;
}

}  // namespace kestrovia::platform
