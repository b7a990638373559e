#pragma once

// A window manager and, when asked, a compositing manager on a private X display, and a small X client
// of the tests' own that paints a known colour and records the clicks and wheel steps it receives.
// Header-only; the display is a PrivateDesktop's (private_desktop.h).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef Status
#undef None
#undef Success
#undef Always

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/desktop_services.h"
#include "support/eventually.h"

namespace kestrovia::testing {

enum class WindowManagerKind { openbox, fluxbox, icewm, mutter };
enum class CompositorKind { none, xcompmgr, picom, xcompmgr_fading, picom_fading };

inline const char* to_string(WindowManagerKind kind) {
  switch (kind) {
    case WindowManagerKind::openbox: return "openbox";
    case WindowManagerKind::fluxbox: return "fluxbox";
    case WindowManagerKind::icewm: return "icewm";
    case WindowManagerKind::mutter: return "mutter";
  }
  return "?";
}
inline const char* to_string(CompositorKind kind) {
  switch (kind) {
    case CompositorKind::none: return "none";
    case CompositorKind::xcompmgr: return "xcompmgr";
    case CompositorKind::picom: return "picom";
    case CompositorKind::xcompmgr_fading: return "xcompmgr_fading";
    case CompositorKind::picom_fading: return "picom_fading";
  }
  return "?";
}

// The command that starts a compositing manager (none for CompositorKind::none).
inline std::vector<std::string> compositor_command(CompositorKind kind) {
  switch (kind) {
    case CompositorKind::none: return {};
    case CompositorKind::xcompmgr: return {"xcompmgr"};
    case CompositorKind::picom:
      return {"picom", "--backend", "xrender", "--no-fading-openclose", "--config", "/dev/null"};
    // As desktops often run them: with shadows, and windows fading as they come, go and change opacity.
    case CompositorKind::xcompmgr_fading: return {"xcompmgr", "-c", "-f", "-F"};
    case CompositorKind::picom_fading:
      return {"picom", "--backend", "xrender", "--shadow", "--fading", "--config", "/dev/null"};
  }
  return {};
}

// Starts the window manager (with a home folder of its own, so no user configuration is read) and the
// compositor, and waits until each has announced itself on the display: the manager through
// _NET_SUPPORTING_WM_CHECK, the compositor by owning _NET_WM_CM_S0. `bus`: the desktop's session bus, for a
// manager that wants one (mutter); empty for none.
class WindowManagerSession {
 public:
  WindowManagerSession(const std::string& display, WindowManagerKind wm, CompositorKind compositor,
                       const std::filesystem::path& home, const std::string& bus = {})
      : display_name_(display) {
    std::filesystem::create_directories(home);
    std::vector<std::string> env = {"DISPLAY=" + display, "HOME=" + home.string(),
                                    "XDG_CONFIG_HOME=" + (home / ".config").string()};
    if (!bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    x_ = XOpenDisplay(display.c_str());
    if (!x_) {
      error_ = "the display " + display + " cannot be opened";
      return;
    }
    std::vector<std::string> wm_args;
    switch (wm) {
      case WindowManagerKind::openbox: wm_args = {"openbox", "--sm-disable"}; break;
      case WindowManagerKind::fluxbox:
        write_fluxbox_config(home);
        wm_args = {"fluxbox"};
        break;
      case WindowManagerKind::icewm: wm_args = {"icewm", "--replace"}; break;
      // GNOME's manager, as it runs an X11 session (its focus-stealing prevention is the strictest here).
      case WindowManagerKind::mutter: wm_args = {"mutter", "--x11", "--replace", "--sm-disable"}; break;
    }
    if (!wm_.spawn(wm_args, env, home / "wm.log")) {
      error_ = std::string(to_string(wm)) + " could not start (is it installed?)";
      return;
    }
    if (!eventually([&] { return wm_announced(); }, std::chrono::seconds(30))) {
      error_ = std::string(to_string(wm)) + " did not announce itself on " + display;
      return;
    }
    if (compositor != CompositorKind::none) {
      if (!compositor_.spawn(compositor_command(compositor), env, home / "compositor.log")) {
        error_ = std::string(to_string(compositor)) + " could not start (is it installed?)";
        return;
      }
      if (!eventually([&] { return compositing(); }, std::chrono::seconds(30))) {
        error_ = std::string(to_string(compositor)) + " did not take the compositing selection";
        return;
      }
      // Owning the selection comes before the first picture: until the compositor paints, the screen is
      // still the server's own, and what a test sees first would change under it.
      if (!compositor_paints()) {
        error_ = std::string(to_string(compositor)) + " took the compositing selection but paints nothing";
        return;
      }
    }
    ready_ = true;
  }
  ~WindowManagerSession() {
    compositor_.stop();
    wm_.stop();
    if (x_) XCloseDisplay(x_);
  }
  WindowManagerSession(const WindowManagerSession&) = delete;
  WindowManagerSession& operator=(const WindowManagerSession&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // The compositing manager's process, -1 without one: a test may stop it to hold the screen still.
  pid_t compositor_pid() const { return compositor_.pid(); }

  bool compositing() {
    Atom selection = XInternAtom(x_, "_NET_WM_CM_S0", False);
    return XGetSelectionOwner(x_, selection) != 0;
  }

 private:
  // A fully transparent window of a visual with alpha: the server alone shows it black, a compositor
  // blends it away and shows what lies under it (the root, which a compositor never paints black).
  bool compositor_paints() {
    XVisualInfo wanted{};
    wanted.screen = DefaultScreen(x_);
    wanted.depth = 32;
    wanted.c_class = TrueColor;
    int count = 0;
    XVisualInfo* found = XGetVisualInfo(x_, VisualScreenMask | VisualDepthMask | VisualClassMask, &wanted, &count);
    if (!found) return true;  // no visual to tell by: nothing to wait for
    Visual* visual = found[0].visual;
    XFree(found);
    const Window root = DefaultRootWindow(x_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.colormap = XCreateColormap(x_, root, visual, AllocNone);
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    constexpr int kSide = 8;
    const Window probe = XCreateWindow(x_, root, 0, 0, kSide, kSide, 0, 32, InputOutput, visual,
                                       CWOverrideRedirect | CWColormap | CWBackPixel | CWBorderPixel, &attributes);
    XMapRaised(x_, probe);
    XSync(x_, False);
    const bool painted = eventually(
        [&] {
          XImage* image = XGetImage(x_, root, 0, 0, kSide, kSide, AllPlanes, ZPixmap);
          if (!image) return false;
          bool lit = false;
          for (int y = 0; y < kSide && !lit; ++y)
            for (int x = 0; x < kSide && !lit; ++x) lit = (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
          XDestroyImage(image);
          return lit;
        },
        std::chrono::seconds(30));
    XDestroyWindow(x_, probe);
    XFreeColormap(x_, attributes.colormap);
    XSync(x_, False);
    return painted;
  }

  // fluxbox's default style sets a wallpaper through a helper that fails on Xvfb and then opens a message
  // window in the middle of the screen, whenever it gets round to it: the root must stay what the test
  // painted. An init of our own is kept as it is (fluxbox copies its default one over a missing init, also
  // over the file `-rc` names), and the overlay it names keeps every style off the background.
  static void write_fluxbox_config(const std::filesystem::path& home) {
    const auto folder = home / ".fluxbox";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "init") << "session.configVersion: 13\n"
                                   << "session.styleOverlay: " << (folder / "overlay").string() << "\n"
                                   << "session.screen0.rootCommand:\n";
    std::ofstream(folder / "overlay") << "background: none\n";
  }

  // The property names a window of the manager's that carries the same property naming itself (EWMH); a
  // manager that has gone leaves the root's property behind, naming a window that no longer exists.
  bool wm_announced() {
    Atom check = XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False);
    const unsigned long on_root = window_property(DefaultRootWindow(x_), check);
    return on_root != 0 && window_property(on_root, check) == on_root;
  }

  unsigned long window_property(unsigned long window, Atom property) {
    static thread_local bool failed = false;
    failed = false;
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) {
      failed = true;
      return 0;
    });
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0, value = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x_, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == 0 &&
        data) {
      if (count == 1 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
      XFree(data);
    }
    XSync(x_, False);
    XSetErrorHandler(previous);
    return failed ? 0 : value;
  }

  std::string display_name_;
  Display* x_ = nullptr;
  linux_test::Child wm_;
  linux_test::Child compositor_;
  bool ready_ = false;
  std::string error_;
};

// An ordinary managed window of one colour that records the button presses it receives (buttons 4 and 5
// are wheel steps), on its own connection and thread.
// Ends a thread's blocking wait for the next event of `window` (XNextEvent on `x`): a client message of
// type `wake`, sent over a connection of its own since `x` is the waiting thread's.
inline void wake_event_wait(Display* x, ::Window window, Atom wake) {
  Display* other = XOpenDisplay(DisplayString(x));
  if (!other) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = wake;
  event.xclient.format = 32;
  XSendEvent(other, window, False, NoEventMask, &event);
  XFlush(other);
  XCloseDisplay(other);
}

class ClickRecorder {
 public:
  struct Press {
    int button = 0;
    int x = 0;  // in the window
    int y = 0;
  };

  ClickRecorder(const std::string& display, int x, int y, int width, int height, std::uint32_t rgb) {
    x_ = XOpenDisplay(display.c_str());
    if (!x_) return;
    const int screen = DefaultScreen(x_);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = rgb;  // a 24-bit TrueColor visual, as Xvfb's default
    attributes.event_mask = ButtonPressMask | ExposureMask | StructureNotifyMask;
    window_ = XCreateWindow(x_, RootWindow(x_, screen), x, y, unsigned(width), unsigned(height), 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    XStoreName(x_, window_, "click-recorder");
    // Ask the window manager for the place given, not one of its own choosing.
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PPosition | PSize;
    hints.x = x;
    hints.y = y;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(x_, window_, &hints);
    // A window manager that has just announced itself may still drop a map request while it sets up: ask
    // again until the window is mapped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!mapped_ && std::chrono::steady_clock::now() < deadline) {
      XMapRaised(x_, window_);
      XSync(x_, False);
      pollfd fd{ConnectionNumber(x_), POLLIN, 0};
      const auto asked = std::chrono::steady_clock::now();
      while (!mapped_ && std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(500)) {
        if (!XPending(x_)) poll(&fd, 1, 50);
        while (XPending(x_)) {
          XEvent event;
          XNextEvent(x_, &event);
          if (event.type == MapNotify) mapped_ = true;
        }
      }
    }
    wake_ = XInternAtom(x_, "_KESTROVIA_TEST_WAKE", False);
    thread_ = std::thread([this] { loop(); });
  }
  ~ClickRecorder() {
    if (!x_) return;
    stop_ = true;
    wake_event_wait(x_, window_, wake_);
    thread_.join();
    XDestroyWindow(x_, window_);
    XCloseDisplay(x_);
  }
  ClickRecorder(const ClickRecorder&) = delete;
  ClickRecorder& operator=(const ClickRecorder&) = delete;

  // Mapped on the screen where it was asked to be (the constructor waits for it).
  bool ok() const { return x_ != nullptr && mapped_; }
  unsigned long window() const { return window_; }

  std::vector<Press> presses() {
    std::lock_guard lock(mutex_);
    return presses_;
  }

 private:
  void loop() {
    while (!stop_) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == ButtonPress) {
        std::lock_guard lock(mutex_);
        presses_.push_back({int(event.xbutton.button), event.xbutton.x, event.xbutton.y});
      } else if (event.type == Expose) {
        // Painted again as a program does (its background is all it shows).
        const auto& e = event.xexpose;
        XClearArea(x_, window_, e.x, e.y, unsigned(e.width), unsigned(e.height), False);
        XFlush(x_);
      }
    }
  }

  Display* x_ = nullptr;
  unsigned long window_ = 0;
  Atom wake_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool mapped_ = false;
  std::mutex mutex_;
  std::vector<Press> presses_;
};

}  // namespace kestrovia::testing
