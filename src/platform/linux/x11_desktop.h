#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/screen.h"

// What the X server says of the desktop: displays (XRandR monitors), the windows front to back (EWMH
// client list, or the root's mapped children where no window manager runs) and their applications.
// Points are pixels divided by the desktop's scale (Xft.dpi / 96, else 1).
namespace kestrovia::platform::x11 {

// Pixels per point from the Xft.dpi resource; 1 when it is not set.
double read_scale(Connection& c);
// XRandR monitors in pixels, the work area from _NET_WORKAREA of the current desktop; the whole root as
// one monitor when XRandR answers nothing.
std::vector<Monitor> read_monitors(Connection& c, double scale);

struct DesktopWindow {
  ShareableWindow info;  // points
  ::Window window = 0;   // the client window
  int x = 0, y = 0;      // pixels, root coordinates
  int width = 0, height = 0;
  bool viewable = false;
};

struct Desktop {
  double scale = 1;
  int root_width = 0, root_height = 0;
  std::vector<Monitor> monitors;
  std::vector<DesktopWindow> windows;  // front to back
  ShareableContent content;
};

Desktop read_desktop(Connection& c);

// Where a client window is now (pixels, root coordinates) and whether it is viewable; none when it is gone.
std::optional<DesktopWindow> locate_window(Connection& c, ::Window window, double scale);

// The name of a process: its program's file name, else its short name; none when it has ended.
std::optional<std::string> process_name(std::int32_t pid);

}  // namespace kestrovia::platform::x11
