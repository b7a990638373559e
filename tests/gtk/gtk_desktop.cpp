/*
 * Holds the shared desktop fixture for the GTK tests and the screen helpers it leans on. SetUp
 * brings up a private X server, an optional window manager session, an Xlib connection and an
 * optional backdrop, then may start the application, whose IPC client carries every later call,
 * host request and window query. Polling helpers retry those calls until a test holds or a
 * deadline passes. Other helpers walk the X window tree, read focus, pointer and clipboard, find
 * coloured regions in screen grabs, and play a tone through the PulseAudio server that start_sound
 * keeps.
 */
#include "gtk/gtk_desktop.h"

#include <X11/Xatom.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>

namespace kestrovia::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The parameter's name is the window manager and compositor joined by an underscore, as
// "<wm>_<compositor>".
std::string desktop_case_name(const ::testing::TestParamInfo<DesktopCase>& info) {
  return std::string(to_string(info.param.wm)) + "_" + to_string(info.param.compositor);
}

void GtkDesktopTest::SetUp() {
  if (!desktop_.ready()) GTEST_SKIP() << "no private X server: " << desktop_.error();
  // spec_ is stored before anything else because home_window_up reads spec_.wm later. A window
  // manager session is started only when the spec names one.
  spec_ = desktop_spec();
  const DesktopSpec& spec = spec_;
  if (spec.wm) {
    session_ =
        std::make_unique<WindowManagerSession>(desktop_.display(), *spec.wm, spec.compositor, wm_home_.path() / "home",
                                               desktop_.bus_address());
    ASSERT_TRUE(session_->ready()) << session_->error();
  }
  x_ = XOpenDisplay(desktop_.display().c_str());
  ASSERT_TRUE(x_);
  // The application's windows come and go under the test (an overlay is made again when a compositor
  // starts or stops): a read about one that has just gone fails, and the waits take that as "not yet".
  // Xlib's own handler would end the whole test process instead, leaving its desktop running.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // The backdrop covers 0,0 to 1920 by 1080, the same area that shoot grabs.
  if (spec.backdrop) {
    backdrop_ = std::make_unique<ClickRecorder>(desktop_.display(), 0, 0, 1920, 1080, *spec.backdrop);
    ASSERT_TRUE(backdrop_->ok());
  }
  if (spec.start_app) start_app();
}

// The IPC client goes before the application it is connected to, and the X connection is closed
// before the window manager session is reset.
void GtkDesktopTest::TearDown() {
  client_.reset();
  app_.reset();
  backdrop_.reset();
  if (x_) XCloseDisplay(x_);
  x_ = nullptr;
  session_.reset();
  pulse_.reset();
}

// Any earlier client and application are dropped first, so at most one application runs. The
// environment is the desktop's, then PULSE_SERVER when start_sound succeeded, then start.env last.
// A missing prepare becomes a no-op.
void GtkDesktopTest::start_app(AppStart start) {
  client_.reset();
  app_.reset();
  auto env = desktop_.env();
  if (pulse_) env.push_back("PULSE_SERVER=" + pulse_->server());
  env.insert(env.end(), start.env.begin(), start.env.end());
  auto prepare = start.prepare ? start.prepare : [](const fs::path&) {};
  app_ = std::make_unique<AppProcess>(prepare, start.args, std::nullopt, env, start.home);
  ASSERT_TRUE(app_->wait_ready()) << app_->error();
  client_ = std::make_unique<IpcClient>(app_->socket());
  ASSERT_TRUE(client_->connected());
}

Json GtkDesktopTest::call(const std::string& label, const std::string& cmd, Json args, std::chrono::milliseconds wait) {
  return client_->request(Json{{"label", label}, {"cmd", cmd}, {"args", std::move(args)}}, wait);
}

Json GtkDesktopTest::host(Json request, std::chrono::milliseconds wait) {
  return client_->request(std::move(request), wait);
}

// Asks the home page at least once, even with a zero wait, and retries every 100 ms. On timeout it
// returns the last answer, which fails the test, so the caller can print it.
Json GtkDesktopTest::until(const std::string& cmd, Json args, const std::function<bool(const Json&)>& test,
                           std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  Json last;
  do {
    last = call("home", cmd, args);
    if (test(last)) return last;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < deadline);
  return last;
}

// Takes the first entry with this label from the host's window list. It is nullopt when no such
// window exists or the answer has no "ok".
std::optional<Json> GtkDesktopTest::record(const std::string& label) {
  Json list = client_->request(Json{{"host", "windows"}});
  for (const auto& w : list.value("ok", Json::array()))
    if (w["label"] == label) return w;
  return std::nullopt;
}

bool GtkDesktopTest::visible(const std::string& label) {
  return is_visible(record(label));
}

// Polls every 50 ms and returns the last record seen, which may not satisfy test. Callers must
// check it again.
std::optional<Json> GtkDesktopTest::wait_for(const std::string& label,
                                             const std::function<bool(const std::optional<Json>&)>& test,
                                             std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::optional<Json> last;
  do {
    last = record(label);
    if (test(last)) return last;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < deadline);
  return last;
}

bool GtkDesktopTest::home_window_up(std::chrono::milliseconds wait) {
  // Without a window manager nobody gives a new window the keyboard.
  auto up = [&](const std::optional<Json>& r) { return is_visible(r) && (!spec_.wm || r->value("focused", false)); };
  // up is applied once more because wait_for hands back its last record on timeout as well as on
  // success.
  return up(wait_for("home", up, wait));
}

::Window GtkDesktopTest::top_of(::Window w) {
  // Climbs parents until the parent is the root. Returns 0 when a query fails, for instance for a
  // window that has gone, since the error handler set in SetUp just returns 0.
  for (;;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x_, w, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
}

// Each turn takes at most one event, waiting up to 1 s for it. Events that don't match are
// consumed and not seen again by later calls.
bool GtkDesktopTest::heard(const std::string& name, const std::string& label, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  do {
    for (const auto& e : client_->take_events(1, 1s))
      if (e.value("event", "") == name && e.value("label", "") == label) return true;
  } while (Clock::now() < deadline);
  return false;
}

// The folder sits two levels above the executable, so /b/tests/run gives /b/gtk-shots. It falls
// back to the working directory when /proc/self/exe can't be read.
fs::path gtk_shots_folder() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : self.parent_path().parent_path()) / "gtk-shots";
}

void GtkDesktopTest::save_shot(const Picture& picture, const std::string& name) {
  PrivateDesktop::save_png(picture, shots_folder() / (name + ".png"));
}

void GtkDesktopTest::shoot(const std::string& name) {
  save_shot(desktop_.grab(0, 0, 1920, 1080), name);
}

void GtkDesktopTest::point_at(int x, int y) {
  // XSync flushes the motion to the server before returning, so a grab or click made next sees the
  // pointer moved.
  XTestFakeMotionEvent(x_, -1, x, y, 0);
  XSync(x_, False);
}

// Moves to x,y, then presses and releases the given button there.
void GtkDesktopTest::wheel(int x, int y, int button) {
  XTestFakeMotionEvent(x_, -1, x, y, 0);
  XTestFakeButtonEvent(x_, unsigned(button), True, 0);
  XTestFakeButtonEvent(x_, unsigned(button), False, 0);
  XSync(x_, False);
}

::Window GtkDesktopTest::find_viewable(const std::string& name, int min_width, int min_height) {
  // A depth-first search from the root. An unviewable window stops the search below it, and
  // children are tried in the order XQueryTree returns them, so the first match found wins.
  std::function<::Window(::Window)> search = [&](::Window w) -> ::Window {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(x_, w, &a) || a.map_state != IsViewable) return 0;
    char* title = nullptr;
    if (XFetchName(x_, w, &title) && title) {
      const bool match = name == title && a.width >= min_width && a.height >= min_height;
      XFree(title);
      if (match) return w;
    }
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    ::Window found = 0;
    if (XQueryTree(x_, w, &root, &parent, &children, &count) && children) {
      for (unsigned int i = 0; i < count && !found; ++i) found = search(children[i]);
      XFree(children);
    }
    return found;
  };
  return search(DefaultRootWindow(x_));
}

// find_viewable only bounds the size from below, so the exact width and height are checked here.
// The window's 0,0 is then translated to root coordinates.
std::optional<std::pair<int, int>> GtkDesktopTest::screen_origin(const std::string& name, int width, int height) {
  ::Window w = find_viewable(name, width, height);
  XWindowAttributes a{};
  if (!w || !XGetWindowAttributes(x_, w, &a) || a.width != width || a.height != height) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
  return std::pair{x, y};
}

std::optional<Box> new_focus_ring(const PrivateDesktop::ScreenPicture& before,
                                  const PrivateDesktop::ScreenPicture& now) {
  // A pixel is ring blue when each channel is within 20 of 93,156,233.
  auto ring_blue = [](const PrivateDesktop::ScreenPicture& p, int x, int y) {
    return std::abs(p.at(x, y, 0) - 93) < 20 && std::abs(p.at(x, y, 1) - 156) < 20 &&
           std::abs(p.at(x, y, 2) - 233) < 20;
  };
  // When the two grabs differ in size, every ring-blue pixel in now counts as new.
  const bool comparable = before.width == now.width && before.height == now.height;
  // The box starts inverted, with left at the width and right at -1, so a right still below 0
  // means no new pixel was found.
  Box box{now.width, now.height, -1, -1};
  for (int y = 0; y < now.height; ++y) {
    for (int x = 0; x < now.width; ++x) {
      if (ring_blue(now, x, y) && !(comparable && ring_blue(before, x, y))) {
        box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x), std::max(box.bottom, y)};
      }
    }
  }
  if (box.right < 0) return std::nullopt;
  return box;
}

std::optional<Box> press_tab(PrivateDesktop& desktop, int x, int y, int width, int height) {
  const auto before = desktop.grab(x, y, width, height);
  desktop.press_keys({}, "Tab");
  std::optional<Box> last;
  std::optional<Box> ring;
  // A ring is taken only once two grabs in a row give the same box, so one still being drawn isn't
  // returned. If eventually runs out, the result is nullopt.
  eventually([&] {
    const auto seen = new_focus_ring(before, desktop.grab(x, y, width, height));
    if (seen && seen == last) ring = seen;
    last = seen;
    return ring.has_value();
  });
  return ring;
}

std::vector<Box> blocks(const PrivateDesktop::ScreenPicture& p, const Colour& match, int min_width, int min_height,
                        std::size_t min_pixels) {
  // seen marks pixels already put in a region, so each pixel is filled at most once.
  std::vector<char> seen(std::size_t(p.width) * p.height, 0);
  auto hit = [&](int x, int y) { return match(p.at(x, y, 0), p.at(x, y, 1), p.at(x, y, 2)); };
  std::vector<Box> out;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (seen[std::size_t(y) * p.width + x] || !hit(x, y)) continue;
      Box box{x, y, x, y};
      std::size_t count = 0;
      // A 4-connected flood fill driven by an explicit stack, which avoids deep recursion on large
      // areas.
      std::vector<std::pair<int, int>> todo{{x, y}};
      seen[std::size_t(y) * p.width + x] = 1;
      while (!todo.empty()) {
        auto [cx, cy] = todo.back();
        todo.pop_back();
        ++count;
        box.left = std::min(box.left, cx), box.right = std::max(box.right, cx);
        box.top = std::min(box.top, cy), box.bottom = std::max(box.bottom, cy);
        for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          int nx = cx + dx, ny = cy + dy;
          if (nx < 0 || ny < 0 || nx >= p.width || ny >= p.height) continue;
          auto& s = seen[std::size_t(ny) * p.width + nx];
          if (s || !hit(nx, ny)) continue;
          s = 1;
          todo.emplace_back(nx, ny);
        }
      }
      // A region must also fill at least half its box: for a box whose width() and height() are 10
      // and 10, it needs 50 or more pixels.
      if (box.width() >= min_width && box.height() >= min_height && count >= min_pixels &&
          count * 2 >= std::size_t(box.width()) * box.height())
        out.push_back(box);
    }
  }
  return out;
}

namespace {
std::string name_of(Display* x, ::Window w) {
  char* name = nullptr;
  std::string text;
  if (w && XFetchName(x, w, &name) && name) {
    text = name;
    XFree(name);
  }
  return text;
}
}  // namespace

std::string GtkDesktopTest::focus_report() {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(x_, &focus, &revert);
  // XGetInputFocus reports None as 0 and PointerRoot as 1.
  if (focus == 0 || focus == 1) return focus == 0 ? "no window" : "the window under the pointer";
  // A toolkit's focus is often an unnamed child of its window: the top-level (or its frame) is climbed to,
  // and the first name in it is the one told.
  ::Window top = focus;
  for (;;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x_, top, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    // The climb also stops at a parent of 0, so a broken tree can't loop.
    if (parent == root || parent == 0) break;
    top = parent;
  }
  // Searches depth-first for the first named window, at most 6 levels below the top.
  std::function<std::string(::Window, int)> first_name = [&](::Window w, int depth) -> std::string {
    if (auto name = name_of(x_, w); !name.empty()) return name;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::string found;
    if (depth > 0 && XQueryTree(x_, w, &root, &parent, &children, &count) && children) {
      for (unsigned int i = 0; i < count && found.empty(); ++i) found = first_name(children[i], depth - 1);
      XFree(children);
    }
    return found;
  };
  const std::string name = first_name(top, 6);
  return "window " + std::to_string(focus) + " in " + (name.empty() ? "an unnamed one" : "\"" + name + "\"");
}

std::string GtkDesktopTest::pointer_report() {
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // The position is in root coordinates. The name is that of the root's child under the pointer,
  // when it has one.
  XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  std::string text = std::to_string(rx) + "," + std::to_string(ry);
  if (const auto name = name_of(x_, child); !name.empty()) text += " " + name;
  return text;
}

std::string GtkDesktopTest::clipboard() {
  const Atom selection = XInternAtom(x_, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(x_, "UTF8_STRING", False);
  const Atom property = XInternAtom(x_, "_KESTROVIA_TEST_CLIP", False);
  ::Window w = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(x_, selection, utf8, property, w, CurrentTime);
  XSync(x_, False);
  std::string text;
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    XEvent event;
    if (!XCheckTypedWindowEvent(x_, w, SelectionNotify, &event)) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    // A property of 0 means the owner refused to convert. With no owner or no answer in 10 s, the
    // result is empty.
    if (event.xselection.property != 0) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      // Delete is True, so the property is removed once read. Up to 1<<16 32-bit units are read.
      if (XGetWindowProperty(x_, w, property, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count, &after,
                             &data) == 0 &&
          data) {
        text.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
      }
    }
    break;
  }
  XDestroyWindow(x_, w);
  return text;
}

std::unique_ptr<linux_test::Child> GtkDesktopTest::start_compositor(CompositorKind kind) {
  auto child = std::make_unique<linux_test::Child>();
  const std::vector<std::string> env = {"DISPLAY=" + desktop_.display(), "HOME=" + wm_home_.path().string()};
  // Returns nullptr for CompositorKind::none or when the spawn fails.
  if (kind == CompositorKind::none || !child->spawn(compositor_command(kind), env)) return nullptr;
  return child;
}

bool GtkDesktopTest::start_sound() {
  // Must run before start_app for the application to get PULSE_SERVER. On failure the reason is
  // kept in sound_error_.
  pulse_ = std::make_unique<linux_test::PulseServer>();
  if (pulse_->ok()) return true;
  sound_error_ = pulse_->why_not();
  pulse_.reset();
  return false;
}

// Needs start_sound first, since pulse_ is used. It writes 16-bit mono PCM at 48 kHz with
// amplitude 12000 behind a 44-byte WAV header: 1 s gives 48000 samples, 96000 data bytes and a
// RIFF size of 96036.
std::unique_ptr<linux_test::Child> GtkDesktopTest::play_tone(double seconds, double frequency) {
  const int rate = 48000;
  std::string pcm;
  for (int i = 0; i < int(seconds * rate); ++i) {
    auto sample = std::int16_t(12000 * std::sin(2 * std::numbers::pi * frequency * i / rate));
    pcm.append(reinterpret_cast<const char*>(&sample), 2);
  }
  auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string wav = "RIFF" + le32(36 + std::uint32_t(pcm.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                    le32(rate) + le32(rate * 2) + le16(2) + le16(16) + "data" + le32(std::uint32_t(pcm.size())) + pcm;
  const auto path = pulse_->folder() / "tone.wav";
  std::ofstream(path, std::ios::binary) << wav;
  auto child = std::make_unique<linux_test::Child>();
  EXPECT_TRUE(
      child->spawn({"paplay", path.string()}, {"PULSE_SERVER=" + pulse_->server()}, pulse_->folder() / "paplay.log"));
  return child;
}

unsigned long active_window_of(Display* x) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  unsigned long out = 0;
  // Reads _NET_ACTIVE_WINDOW from the root. It returns 0 unless exactly one 32-bit item comes
  // back, which Xlib hands over as an unsigned long.
  if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                         &type, &format, &count, &left, &data) == 0 &&
      data && count == 1 && format == 32)
    out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

}  // namespace kestrovia::testing
