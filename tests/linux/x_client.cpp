/*
 * A test client of an X server that makes windows, repaints them and writes properties on the root
 * window. Every call ends with XSync, so the server has handled the change before the call
 * returns. State holds the connection, the root window and each pixmap ever painted. The pixmaps
 * serve as window or root backgrounds and are freed only in the destructor. The other calls use
 * the display without checking it, so `ok` must be true before any of them.
 */
#include "x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace kestrovia::linux_test {

struct XClient::State {
  Display* d = nullptr;
  Window root = 0;
  // Kept until destruction because windows and the root still draw from them as backgrounds.
  std::vector<Pixmap> pixmaps;
};

namespace {

// Fills a depth-24 pixmap by writing each pixel as four bytes (blue, green, red, zero) into a
// buffer and uploading it as a 32-bit-per-pixel ZPixmap with width*4 bytes a row. For example,
// pixel (2, 1) of a 10-wide image starts at byte (1*10+2)*4 = 48.
Pixmap painted_pixmap(Display* d, Window root, int width, int height,
                      const std::function<Rgb(int x, int y)>& colour) {
  const int screen = DefaultScreen(d);
  Pixmap pixmap = XCreatePixmap(d, root, static_cast<unsigned>(width), static_cast<unsigned>(height), 24);
  std::vector<char>* buffer = new std::vector<char>(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = colour(x, y);
      char* p = buffer->data() + (static_cast<std::size_t>(y) * width + x) * 4;
      p[0] = static_cast<char>(c.b);
      p[1] = static_cast<char>(c.g);
      p[2] = static_cast<char>(c.r);
      p[3] = 0;
    }
  }
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, buffer->data(),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(d, gc);
  // XDestroyImage frees the image's data as well; clearing the pointer leaves the buffer to the
  // delete below.
  image->data = nullptr;
  XDestroyImage(image);
  delete buffer;
  return pixmap;
}

// Colours each pixel with pattern(seed, x, y).
Pixmap painted_pixmap(Display* d, Window root, int width, int height, std::uint32_t seed) {
  return painted_pixmap(d, root, width, height, [seed](int x, int y) { return pattern(seed, x, y); });
}

}  // namespace

// If the display cannot be opened, `d` stays null and `root` stays 0, which `ok` reports.
XClient::XClient(const std::string& display) : s_(std::make_unique<State>()) {
  s_->d = XOpenDisplay(display.c_str());
  if (s_->d) s_->root = DefaultRootWindow(s_->d);
}

XClient::~XClient() {
  // The pixmaps are freed while the connection is still open, since freeing them needs it.
  if (!s_->d) return;
  for (Pixmap p : s_->pixmaps) XFreePixmap(s_->d, p);
  XCloseDisplay(s_->d);
}

bool XClient::ok() const {
  return s_->d != nullptr;
}

// Creates a window with a painted background at the spec's place and size. Properties are set only
// for the fields given: the title as UTF-8 _NET_WM_NAME, the pid, WM_CLASS with wm_class as both
// name and class, the icon, and the window type atom named by `type`. With `mapped` false, the
// window waits for `show`.
std::uint32_t XClient::map(const Spec& spec, const std::string& type, bool mapped) {
  Display* d = s_->d;
  XSetWindowAttributes attributes{};
  Pixmap pixmap = painted_pixmap(d, s_->root, spec.width, spec.height, spec.seed);
  s_->pixmaps.push_back(pixmap);
  attributes.background_pixmap = pixmap;
  Window w =
      XCreateWindow(d, s_->root, spec.x, spec.y, static_cast<unsigned>(spec.width), static_cast<unsigned>(spec.height),
                    0, 24, InputOutput, DefaultVisual(d, DefaultScreen(d)), CWBackPixmap, &attributes);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (!spec.title.empty()) {
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.title.data()), static_cast<int>(spec.title.size()));
  }
  if (spec.pid) {
    // Xlib takes format-32 property data as an array of long, hence the widening to unsigned long;
    // the same holds for the atom, the work area and the client list below.
    const unsigned long pid = static_cast<unsigned long>(*spec.pid);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (!spec.wm_class.empty()) {
    XClassHint hint{const_cast<char*>(spec.wm_class.c_str()), const_cast<char*>(spec.wm_class.c_str())};
    XSetClassHint(d, w, &hint);
  }
  if (spec.icon) {
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.icon->data()), static_cast<int>(spec.icon->size()));
  }
  if (!type.empty()) {
    const unsigned long atom = XInternAtom(d, type.c_str(), False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&atom), 1);
  }
  // A window manager keeps the place asked for rather than one of its own choosing.
  XSizeHints hints{};
  hints.flags = USPosition | USSize | PPosition | PSize;
  hints.x = spec.x;
  hints.y = spec.y;
  hints.width = spec.width;
  hints.height = spec.height;
  XSetWMNormalHints(d, w, &hints);
  if (mapped) XMapWindow(d, w);
  XSync(d, False);
  return static_cast<std::uint32_t>(w);
}

void XClient::raise(std::uint32_t window) {
  XRaiseWindow(s_->d, window);
  XSync(s_->d, False);
}

void XClient::move(std::uint32_t window, int x, int y) {
  XMoveWindow(s_->d, window, x, y);
  XSync(s_->d, False);
}

void XClient::destroy(std::uint32_t window) {
  XDestroyWindow(s_->d, window);
  XSync(s_->d, False);
}

void XClient::hide(std::uint32_t window) {
  XUnmapWindow(s_->d, window);
  XSync(s_->d, False);
}

void XClient::show(std::uint32_t window) {
  XMapWindow(s_->d, window);
  XSync(s_->d, False);
}

// Reads the root's size so that the pattern covers the whole screen; XClearWindow then redraws the
// root with the new background.
void XClient::paint_root(std::uint32_t seed) {
  Display* d = s_->d;
  XWindowAttributes root{};
  XGetWindowAttributes(d, s_->root, &root);
  Pixmap pixmap = painted_pixmap(d, s_->root, root.width, root.height, seed);
  s_->pixmaps.push_back(pixmap);
  XSetWindowBackgroundPixmap(d, s_->root, pixmap);
  XClearWindow(d, s_->root);
  XSync(d, False);
}

// Uses the width and height the caller gives, not the window's own size.
void XClient::repaint(std::uint32_t window, int width, int height, const std::function<Rgb(int x, int y)>& colour) {
  Display* d = s_->d;
  Pixmap pixmap = painted_pixmap(d, s_->root, width, height, colour);
  s_->pixmaps.push_back(pixmap);
  XSetWindowBackgroundPixmap(d, window, pixmap);
  XClearWindow(d, window);
  XSync(d, False);
}

void XClient::set_work_area(int x, int y, int width, int height) {
  const unsigned long area[4] = {static_cast<unsigned long>(x), static_cast<unsigned long>(y),
                                 static_cast<unsigned long>(width), static_cast<unsigned long>(height)};
  // _NET_WORKAREA here holds exactly one area: x, y, width, height.
  XChangeProperty(s_->d, s_->root, XInternAtom(s_->d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(area), 4);
  XSync(s_->d, False);
}

// Replaces the whole resource database string on the root, so earlier resources are gone.
void XClient::set_resources(const std::string& text) {
  XChangeProperty(s_->d, s_->root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  XSync(s_->d, False);
}

void XClient::set_client_list(const std::vector<std::uint32_t>& bottom_to_top) {
  const Atom list = XInternAtom(s_->d, "_NET_CLIENT_LIST_STACKING", False);
  // An empty list deletes the property rather than leaving it there with no windows.
  if (bottom_to_top.empty()) {
    XDeleteProperty(s_->d, s_->root, list);
  } else {
    std::vector<unsigned long> ids(bottom_to_top.begin(), bottom_to_top.end());
    XChangeProperty(s_->d, s_->root, list, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(ids.data()), static_cast<int>(ids.size()));
  }
  XSync(s_->d, False);
}

void XClient::warp_pointer(int x, int y) {
  // With no source window, the pointer moves unconditionally to (x, y) in root coordinates.
  XWarpPointer(s_->d, 0, s_->root, 0, 0, 0, 0, x, y);
  XSync(s_->d, False);
}

void XClient::sync() {
  XSync(s_->d, False);
}

}  // namespace kestrovia::linux_test
