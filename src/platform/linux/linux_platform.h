#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace kestrovia::platform {

// The real Linux desktop when an X server answers on `display` (empty: the environment's DISPLAY):
// X11 screens, windows, stills, streams and the pointer; PulseAudio microphones, sound and short sounds
// (the virtual desktop's silent output when no server answers); V4L2 cameras; the Linux permissions; the
// desktop portal's appearance (light and no accent without a portal); the desktop's notification service
// over D-Bus. Global shortcuts are X key grabs; the desktop's screenshot keys are its GSettings key
// bindings.
// None when no X server answers; `why_not` then says why.
std::optional<Platform> linux_platform(const std::string& display = {}, std::string* why_not = nullptr);

// Whether this is a Wayland session: WAYLAND_DISPLAY is set, or XDG_SESSION_TYPE is "wayland".
bool is_wayland_session();

// The real Linux desktop of a Wayland session: screen capture through the desktop portal and PipeWire
// (platform/wayland/portal_capture.h), the rest as linux_platform has it over XWayland when DISPLAY
// answers, else from a virtual desktop (the pointer, synthesised input) beside the same sound, devices,
// permissions, notifications and portal appearance. Global shortcuts go through the portal's
// GlobalShortcuts where it has them, else through the desktop's own shortcuts
// (platform/wayland/portal_shortcuts.h).
Platform wayland_platform();

}  // namespace kestrovia::platform
