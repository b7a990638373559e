#include "platform/linux/linux_platform.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "platform/linux/dbus_notifications.h"
#include "platform/linux/gsettings_screenshot_keys.h"
#include "platform/linux/linux_permissions.h"
#include "platform/linux/linux_system.h"
#include "platform/linux/logind_idle_sleep.h"
#include "platform/linux/portal_appearance.h"
#include "platform/linux/pulse_microphones.h"
#include "platform/linux/pulse_sound.h"
#include "platform/linux/v4l2_devices.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "platform/linux/x11_input.h"
#include "platform/linux/zenity_confirm.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/wayland/portal_capture.h"
#include "platform/wayland/portal_input.h"
#include "platform/wayland/portal_shortcuts.h"

namespace kestrovia::platform {

namespace {

// What the X11 and the Wayland desktop share: sound (short sounds through PulseAudio when a server
// answers at the first sound, else the virtual desktop's silent output), devices, permissions, the portal's appearance, the
// notification service, the confirmation prompt and logind.
void add_desktop_services(Platform& p, const std::shared_ptr<LinuxDevices>& devices) {
  p.devices = devices;
  p.microphones = std::make_shared<PulseMicrophones>();
  p.sound = std::make_shared<DesktopSound>(p.sound);
  p.permissions = std::make_shared<LinuxPermissions>();
  p.system = std::make_shared<LinuxSystem>(p.system);
  // The portal's first readings arrive on its own thread: start-up never waits for a portal that is slow
  // to answer.
  if (auto portal = PortalAppearance::start()) p.appearance = portal;
  p.screenshot_keys = std::make_shared<GSettingsScreenshotKeys>();
  p.notifications = DbusNotifications::connect();
  if (ZenityConfirm::available()) p.confirm = std::make_shared<ZenityConfirm>();
  if (auto logind = LogindIdleSleep::connect()) p.idle_sleep = logind;
  p.words = &kLinuxDesktopWords;
}

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool is_wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return set("WAYLAND_DISPLAY") || (type && std::strcmp(type, "wayland") == 0);
}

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
  if (auto input = X11Input::open(display)) {
    p.input = *input;
  } else {
    core::log_warn("kestrovia::x11", "x11: no synthesised input: {}", input.error().message);
  }
  if (auto keys = X11GlobalShortcuts::open(display)) {
    p.global_shortcuts = *keys;
  } else {
    core::log_warn("kestrovia::x11", "x11: global shortcuts stay on the virtual desktop: {}", keys.error().message);
  }
  add_desktop_services(p, devices);
  return p;
}

Platform wayland_platform() {
  auto devices = std::make_shared<LinuxDevices>();
  // XWayland, where the session runs one, still knows the displays, the pointer over its own windows and
  // key grabs for them; capture goes through the portal, since XWayland sees no native Wayland window.
  std::shared_ptr<Screen> displays;
  std::optional<Platform> base;
  if (set("DISPLAY")) {
    std::string why;
    base = linux_platform({}, &why);
    if (base) {
      displays = base->screen;
    } else {
      core::log_info("kestrovia::portal", "wayland: no XWayland display: {}", why);
    }
  }
  if (!base) {
    auto fallback = std::make_shared<VirtualDesktop>();
    base = fallback->bundle(fallback);
    add_desktop_services(*base, devices);
  }
  auto portal = PortalCapture::create(base->devices ? base->devices : devices, displays);
  base->screen = portal;
  base->capture = portal;
  // Synthesised input goes through the portal too (XTest reaches only XWayland's clients); listening and the
  // pointer's place stay with XWayland, or with the virtual desktop without it, as before.
  auto input = PortalInput::create(base->input);
  base->input = input;
  if (base->permissions) base->permissions = std::make_shared<PortalPermissions>(base->permissions, input, portal);
  // XWayland's key grabs would hear keys only while one of its own windows has focus: the portal's
  // shortcuts, or the desktop's own running `kestrovia --shortcut ACTION`, stand in for them.
  base->global_shortcuts = PortalGlobalShortcuts::open();
  return std::move(*base);
}

}  // namespace kestrovia::platform
