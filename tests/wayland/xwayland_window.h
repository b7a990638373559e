#pragma once

// XWayland of a test's session, and plain windows on it for the portal's tests to find, capture or scroll.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kestrovia::testing {

// A connection to the session's XWayland, closed with this; `x` is null when it cannot be opened.
struct XWaylandConnection {
  ::Display* x = XOpenDisplay(nullptr);
  XWaylandConnection() = default;
  XWaylandConnection(const XWaylandConnection&) = delete;
  XWaylandConnection& operator=(const XWaylandConnection&) = delete;
  ~XWaylandConnection() {
    if (x) XCloseDisplay(x);
  }
};

// A window of one colour that goes past the window manager (as the application's layers and pickers do, so
// that none keeps it below a full-screen window), not yet mapped; with `pid`, the process it says it belongs to.
inline ::Window plain_window(::Display* x, int left, int top, unsigned width, unsigned height, unsigned long colour,
                             long pid = 0) {
  const ::Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), left, top, width, height, 0, 0, colour);
  XSetWindowAttributes above{};
  above.override_redirect = True;
  XChangeWindowAttributes(x, window, CWOverrideRedirect, &above);
  if (pid != 0) {
    XChangeProperty(x, window, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  return window;
}

}  // namespace kestrovia::testing
