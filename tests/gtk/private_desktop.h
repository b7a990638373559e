#pragma once

// A private X server (Xvfb) and session bus for tests and benchmarks of the GTK host, never the developer's
// own. Header-only, shared by the GTK tests and the start-up benchmark.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// Xlib's macros would take the names of other libraries' functions.
#undef Bool
#undef Status
#undef None
#undef Success
#undef Always
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include "linux/desktop_services.h"

namespace kestrovia::testing {

// Xvfb on a free display number with one 1920 x 1080 screen, and a session bus of its own.
class PrivateDesktop {
 public:
  PrivateDesktop() {
    if (!xvfb_.ok()) {
      error_ = "Xvfb could not start: " + xvfb_.why_not();
      return;
    }
    display_ = xvfb_.display();
    if (bus_.ok()) bus_address_ = bus_.address();
    x_ = XOpenDisplay(display_.c_str());
    if (!x_) error_ = "the private X display cannot be opened";
  }
  ~PrivateDesktop() {
    if (x_) XCloseDisplay(x_);
  }

  bool ready() const { return x_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  // The desktop's own session bus; empty without one.
  const std::string& bus_address() const { return bus_address_; }

  // What the program under test needs in its environment.
  std::vector<std::string> env() const {
    std::vector<std::string> out = {"DISPLAY=" + display_, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "GTK_A11Y=none"};
    if (!bus_address_.empty()) out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    // A developer who asks for the pages' console sees it in the program's output.
    if (const char* console = std::getenv("KESTROVIA_PAGE_CONSOLE")) out.push_back(std::string("KESTROVIA_PAGE_CONSOLE=") + console);
    return out;
  }

  struct ScreenPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
    std::uint8_t at(int x, int y, int channel) const { return rgb[(std::size_t(y) * width + x) * 3 + channel]; }
  };

  // The screen's pixels in a rectangle (clipped to the screen).
  ScreenPicture grab(int x, int y, int width, int height) {
    ScreenPicture out;
    Window root = DefaultRootWindow(x_);
    XWindowAttributes attributes;
    XGetWindowAttributes(x_, root, &attributes);
    x = std::max(0, x);
    y = std::max(0, y);
    width = std::min(width, attributes.width - x);
    height = std::min(height, attributes.height - y);
    if (width <= 0 || height <= 0) return out;
    XImage* image = XGetImage(x_, root, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return out;
    out.width = width;
    out.height = height;
    out.rgb.resize(std::size_t(width) * height * 3);
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        unsigned long p = XGetPixel(image, col, row);
        auto* px = &out.rgb[(std::size_t(row) * width + col) * 3];
        px[0] = std::uint8_t((p >> 16) & 0xff);
        px[1] = std::uint8_t((p >> 8) & 0xff);
        px[2] = std::uint8_t(p & 0xff);
      }
    }
    XDestroyImage(image);
    return out;
  }

  void click(int x, int y) {
    XTestFakeMotionEvent(x_, -1, x, y, 0);
    XSync(x_, False);
    XTestFakeButtonEvent(x_, 1, True, 0);
    XSync(x_, False);
    XTestFakeButtonEvent(x_, 1, False, 0);
    XSync(x_, False);
  }

  // Presses and releases a key while the modifiers are held, as keysym names ("Control_L", "comma").
  void press_keys(const std::vector<std::string>& modifiers, const std::string& key) {
    auto code = [&](const std::string& name) { return XKeysymToKeycode(x_, XStringToKeysym(name.c_str())); };
    for (const auto& m : modifiers) XTestFakeKeyEvent(x_, code(m), True, 0);
    XTestFakeKeyEvent(x_, code(key), True, 0);
    XTestFakeKeyEvent(x_, code(key), False, 0);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(x_, code(*it), False, 0);
    XSync(x_, False);
  }

  static bool save_png(const ScreenPicture& picture, const std::filesystem::path& path) {
    if (picture.width <= 0) return false;
    std::filesystem::create_directories(path.parent_path());
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      std::fclose(file);
      return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(picture.width), png_uint_32(picture.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < picture.height; ++row) {
      png_write_row(png, &picture.rgb[std::size_t(row) * picture.width * 3]);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return true;
  }

 private:
  linux_test::Xvfb xvfb_{1920, 1080};
  linux_test::SessionBus bus_;
  std::string display_;
  std::string bus_address_;
  std::string error_;
  Display* x_ = nullptr;
};

}  // namespace kestrovia::testing
