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

extern char** environ;

namespace kestrovia::testing {

// A child process that writes one line to a pipe once it is ready (Xvfb's display number, the bus address).
class ReadyProcess {
 public:
  ReadyProcess() = default;
  ReadyProcess(const ReadyProcess&) = delete;
  ReadyProcess& operator=(const ReadyProcess&) = delete;
  ~ReadyProcess() { stop(); }

  // `args` may hold "{fd}", replaced by the number of the pipe's write end. Answers the line, or nullopt.
  std::optional<std::string> start(std::vector<std::string> args, int timeout_ms = 10000) {
    int ready[2];
    if (::pipe(ready) != 0) return std::nullopt;
    ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    for (auto& a : args) {
      if (auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(ready[1]));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (rc != 0) {
      ::close(ready[0]);
      pid_ = -1;
      return std::nullopt;
    }
    std::string line;
    pollfd p{ready[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, timeout_ms) > 0) {
      char chunk[256];
      ssize_t n = ::read(ready[0], chunk, sizeof(chunk));
      if (n <= 0) break;
      line.append(chunk, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) {
      stop();
      return std::nullopt;
    }
    return line;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Xvfb on a free display number with one 1920 x 1080 screen, and a session bus of its own.
class PrivateDesktop {
 public:
  PrivateDesktop() {
    auto number =
        xvfb_.start({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
    if (!number) {
      error_ = "Xvfb could not start";
      return;
    }
    display_ = ":" + *number;
    auto bus = bus_.start({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"});
    if (bus) bus_address_ = *bus;
    x_ = XOpenDisplay(display_.c_str());
    if (!x_) error_ = "the private X display cannot be opened";
  }
  ~PrivateDesktop() {
    if (x_) XCloseDisplay(x_);
  }

  bool ready() const { return x_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }

  // What the program under test needs in its environment.
  std::vector<std::string> env() const {
    std::vector<std::string> out = {"DISPLAY=" + display_, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
    if (!bus_address_.empty()) out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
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
  ReadyProcess xvfb_;
  ReadyProcess bus_;
  std::string display_;
  std::string bus_address_;
  std::string error_;
  Display* x_ = nullptr;
};

}  // namespace kestrovia::testing
