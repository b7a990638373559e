// Screenshots taken with the pointer on real X11 desktops (a window manager, with and without a compositing
// manager), with the home and the studio windows open over a window of another program: the area dragged out
// in the area picker and the display shot from the home window show that program and the desktop, never the
// picker's dimming nor the application's own windows, and that program keeps the keyboard throughout.
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "gtk/gtk_desktop.h"
#include "gtk/private_desktop.h"
#include "gtk/window_manager.h"
#include "host/app_process.h"
#include "support/test_app.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Combination {
  WindowManagerKind wm;
  CompositorKind compositor;
};

std::string name_of(const ::testing::TestParamInfo<Combination>& info) {
  return std::string(to_string(info.param.wm)) + "_" + to_string(info.param.compositor);
}

// The desktop's colour: a window of one colour beneath everything else.
constexpr std::uint32_t kDesktop = 0x2f7fbf;

struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

bool close_to(Rgb a, Rgb b, int tolerance = 2) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// The other program's picture: every pixel tells where in the window it lies, so a picture read from the
// wrong place or scaled shows other values.
Rgb pattern(int x, int y) {
  return {x & 0xff, y & 0xff, 0x80 | ((x >> 8) & 7) << 3 | ((y >> 8) & 7)};
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// A window of another program: it paints the pattern itself whenever the server asks (its background is
// None, so what the screen shows of it is only ever what it painted), and it records the keyboard focus it
// gains and loses. Managed by the window manager like any application window.
class PatternWindow {
 public:
  PatternWindow(const std::string& display, Rect where) : width_(where.width), height_(where.height) {
    x_ = XOpenDisplay(display.c_str());
    if (!x_) return;
    const int screen = DefaultScreen(x_);
    XSetWindowAttributes attributes{};
    attributes.event_mask = ExposureMask | StructureNotifyMask | FocusChangeMask | ButtonPressMask;
    window_ = XCreateWindow(x_, RootWindow(x_, screen), where.x, where.y, unsigned(where.width), unsigned(where.height),
                            0, CopyFromParent, InputOutput, CopyFromParent, CWEventMask, &attributes);
    XStoreName(x_, window_, "pattern-window");
    XWMHints wm_hints{};
    wm_hints.flags = InputHint;
    wm_hints.input = True;
    XSetWMHints(x_, window_, &wm_hints);
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PPosition | PSize;
    hints.x = where.x;
    hints.y = where.y;
    hints.width = where.width;
    hints.height = where.height;
    XSetWMNormalHints(x_, window_, &hints);
    gc_ = XCreateGC(x_, window_, 0, nullptr);
    image_ = XCreateImage(x_, DefaultVisual(x_, screen), unsigned(DefaultDepth(x_, screen)), ZPixmap, 0, nullptr,
                          unsigned(width_), unsigned(height_), 32, 0);
    image_->data = static_cast<char*>(std::malloc(std::size_t(image_->bytes_per_line) * height_));
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) {
        const Rgb c = pattern(x, y);
        XPutPixel(image_, x, y, (unsigned long)(c.r) << 16 | (unsigned long)(c.g) << 8 | (unsigned long)(c.b));
      }
    wake_ = XInternAtom(x_, "_KESTROVIA_TEST_WAKE", False);
    // A window manager that has just announced itself may drop a first map request: ask until it is mapped.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!mapped_ && std::chrono::steady_clock::now() < deadline) {
      XMapRaised(x_, window_);
      XSync(x_, False);
      const auto asked = std::chrono::steady_clock::now();
      while (!mapped_ && std::chrono::steady_clock::now() - asked < 500ms) {
        pollfd fd{ConnectionNumber(x_), POLLIN, 0};
        if (!XPending(x_)) poll(&fd, 1, 50);
        while (XPending(x_)) handle_next();
      }
    }
    thread_ = std::thread([this] {
      while (!stop_) handle_next();
    });
  }
  ~PatternWindow() {
    if (!x_) return;
    if (thread_.joinable()) {
      stop_ = true;
      wake_event_wait(x_, window_, wake_);
      thread_.join();
    }
    XDestroyImage(image_);
    XFreeGC(x_, gc_);
    XDestroyWindow(x_, window_);
    XCloseDisplay(x_);
  }
  PatternWindow(const PatternWindow&) = delete;
  PatternWindow& operator=(const PatternWindow&) = delete;

  bool ok() const { return x_ != nullptr && mapped_; }
  unsigned long window() const { return window_; }
  int focus_outs() const { return focus_outs_; }
  bool focused() const { return focused_; }

  // Asks the window manager to move the window (a configure request: the manager places it, keeping its
  // stacking).
  void move(int x, int y) {
    std::lock_guard lock(mutex_);
    XMoveWindow(x_, window_, x, y);
    XFlush(x_);
  }

 private:
  void handle_next() {
    XEvent event;
    XNextEvent(x_, &event);
    std::lock_guard lock(mutex_);
    switch (event.type) {
      case MapNotify: mapped_ = true; break;
      case Expose: {
        const auto& e = event.xexpose;
        XPutImage(x_, window_, gc_, image_, e.x, e.y, e.x, e.y, unsigned(e.width), unsigned(e.height));
        XFlush(x_);
        break;
      }
      // Focus moves between the window and its own children (none here) or through grabs are no loss.
      case FocusIn:
        if (event.xfocus.mode == NotifyNormal && event.xfocus.detail != NotifyInferior) focused_ = true;
        break;
      case FocusOut:
        if (event.xfocus.mode == NotifyNormal && event.xfocus.detail != NotifyInferior &&
            event.xfocus.detail != NotifyPointer) {
          focused_ = false;
          ++focus_outs_;
        }
        break;
    }
  }

  Display* x_ = nullptr;
  unsigned long window_ = 0;
  int width_ = 0, height_ = 0;
  GC gc_ = nullptr;
  XImage* image_ = nullptr;
  Atom wake_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> mapped_{false};
  std::atomic<bool> focused_{false};
  std::atomic<int> focus_outs_{0};
  std::mutex mutex_;
};

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  Rgb at(int x, int y) const {
    const auto* p = &rgba[(std::size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

std::optional<Picture> read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture p;
  p.width = int(image.width);
  p.height = int(image.height);
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) return std::nullopt;
  return p;
}

class CaptureDesktops : public ::testing::TestWithParam<Combination> {
 protected:
  void SetUp() override {
    if (!desktop_.ready()) GTEST_SKIP() << "no private X server: " << desktop_.error();
    wm_ = std::make_unique<WindowManagerSession>(desktop_.display(), GetParam().wm, GetParam().compositor,
                                                 wm_home_.path() / "wm");
    ASSERT_TRUE(wm_->ready()) << wm_->error();
    x_ = XOpenDisplay(desktop_.display().c_str());
    ASSERT_NE(x_, nullptr);
    // Windows come and go under the test: a read about one that has just gone is no reason to end the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    desktop_window_ = std::make_unique<ClickRecorder>(desktop_.display(), 0, 0, 1920, 1080, kDesktop);
    ASSERT_TRUE(desktop_window_->ok());
    // Placed over the application's windows once they are open (their place is the application's choice).
    other_ = std::make_unique<PatternWindow>(desktop_.display(), Rect{40, 60, 640, 480});
    ASSERT_TRUE(other_->ok());
    app_ = std::make_unique<AppProcess>(std::vector<std::string>{}, std::nullopt, desktop_.env());
    ASSERT_TRUE(app_->wait_ready()) << app_->error();
    client_ = std::make_unique<IpcClient>(app_->socket());
    ASSERT_TRUE(client_->connected());
  }
  void TearDown() override {
    client_.reset();
    app_.reset();
    other_.reset();
    desktop_window_.reset();
    if (x_) XCloseDisplay(x_);
    wm_.reset();
  }

  Json call(const std::string& label, const std::string& cmd, Json args = Json::object(),
            std::chrono::milliseconds wait = 30s) {
    return client_->request(Json{{"label", label}, {"cmd", cmd}, {"args", std::move(args)}}, wait);
  }

  std::optional<Json> record(const std::string& label) {
    Json list = client_->request(Json{{"host", "windows"}});
    for (const auto& w : list.value("ok", Json::array()))
      if (w["label"] == label) return w;
    return std::nullopt;
  }

  // Where the window of a record lies on the screen once it is shown and placed.
  std::optional<Rect> placed(const std::string& label) {
    std::optional<Rect> out;
    eventually(
        [&] {
          auto r = record(label);
          if (!r || !r->value("visible", false) || !(*r)["x"].is_number()) return false;
          out = Rect{int((*r)["x"].get<double>()), int((*r)["y"].get<double>()), int((*r)["width"].get<double>()),
                     int((*r)["height"].get<double>())};
          return true;
        },
        30s);
    return out;
  }

  // The rectangle a top-level window (a client's frame, or the client itself) covers on the screen.
  Rect frame_of(::Window client) {
    ::Window w = client;
    for (;;) {
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(x_, w, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == root || parent == 0) break;
      w = parent;
    }
    XWindowAttributes a{};
    XGetWindowAttributes(x_, w, &a);
    return {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
  }
  Rect content_of(::Window client) {
    XWindowAttributes a{};
    XGetWindowAttributes(x_, client, &a);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(x_, client, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }

  // Whether a window or one of its descendants a few levels down has a name that holds `part`.
  bool named(::Window w, const std::string& part, int depth = 3) {
    char* name = nullptr;
    if (XFetchName(x_, w, &name) && name) {
      const bool match = std::string(name).find(part) != std::string::npos;
      XFree(name);
      if (match) return true;
    }
    if (depth == 0) return false;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    bool found = false;
    if (XQueryTree(x_, w, &root, &parent, &children, &count) && children) {
      for (unsigned int i = 0; i < count && !found; ++i) found = named(children[i], part, depth - 1);
      XFree(children);
    }
    return found;
  }

  // Where windows that are neither the application's nor the test's own lie (what the window manager shows
  // of its own: a panel, a message), whose pixels the test does not know.
  std::vector<Rect> foreign_windows() {
    std::vector<Rect> out;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count) || !children) return out;
    const Rect mine[] = {frame_of(other_->window()), frame_of(desktop_window_->window())};
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(x_, children[i], &a) || a.map_state != IsViewable || a.c_class != InputOutput) continue;
      const Rect r{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
      bool known = false;
      for (const auto& m : mine)
        known = known || (m.x == r.x && m.y == r.y && m.width == r.width && m.height == r.height);
      if (!known && !named(children[i], "Kestrovia")) out.push_back(r);
    }
    XFree(children);
    return out;
  }

  Rgb screen_at(int x, int y) {
    auto p = desktop_.grab(x, y, 1, 1);
    return p.width == 1 ? Rgb{p.at(0, 0, 0), p.at(0, 0, 1), p.at(0, 0, 2)} : Rgb{-1, -1, -1};
  }

  // What a picture of the screen without the application's windows shows at a screen point: the other
  // program's pattern within its window, the desktop's colour where nothing but the desktop lies, and
  // nothing known on the frames the window manager draws.
  std::optional<Rgb> expected_at(int x, int y) {
    for (const auto& r : foreign_)
      if (r.contains(x, y)) return std::nullopt;
    if (other_content_.contains(x, y)) return pattern(x - other_content_.x, y - other_content_.y);
    if (other_frame_.contains(x, y)) return std::nullopt;
    // A compositor that draws shadows darkens the desktop around the other program's window.
    const bool shadows = GetParam().compositor == CompositorKind::xcompmgr_fading ||
                         GetParam().compositor == CompositorKind::picom_fading;
    if (shadows && Rect{other_frame_.x - 48, other_frame_.y - 48, other_frame_.width + 96, other_frame_.height + 96}
                       .contains(x, y))
      return std::nullopt;
    if (desktop_content_.contains(x, y)) return Rgb{kDesktop >> 16 & 0xff, kDesktop >> 8 & 0xff, kDesktop & 0xff};
    return std::nullopt;
  }

  // A drag with the first button; `held` runs with the button still down at the end.
  void drag(int x0, int y0, int x1, int y1, const std::function<void()>& held = {}) {
    XTestFakeMotionEvent(x_, -1, x0, y0, 0);
    XTestFakeButtonEvent(x_, 1, True, 0);
    XSync(x_, False);
    for (int step = 1; step <= 8; ++step) {
      XTestFakeMotionEvent(x_, -1, x0 + (x1 - x0) * step / 8, y0 + (y1 - y0) * step / 8, 0);
      XSync(x_, False);
    }
    if (held) held();
    XTestFakeButtonEvent(x_, 1, False, 0);
    XSync(x_, False);
  }

  unsigned long active_window() { return active_window_of(x_); }

  fs::path media_dir() { return call("home", "media_dir").value("ok", ""); }

  // The screenshots in the captures folder, by name.
  std::vector<fs::path> screenshots() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(media_dir(), ec)) {
      const auto name = e.path().filename().string();
      if (name.starts_with("Screenshot") && name.ends_with(".png")) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A new screenshot once it has been written whole.
  std::optional<Picture> new_screenshot(std::size_t had) {
    std::optional<Picture> out;
    eventually(
        [&] {
          auto all = screenshots();
          if (all.size() <= had) return false;
          for (const auto& path : all) {
            if (std::find(seen_.begin(), seen_.end(), path) != seen_.end()) continue;
            if ((out = read_png(path))) {
              seen_.push_back(path);
              return true;
            }
          }
          return false;
        },
        60s);
    return out;
  }

  // The last screenshot and the screen as it is now, kept in the shots folder.
  void keep_for_inspection(const std::string& what) {
    const auto name = name_of({GetParam(), 0});
    std::error_code ignored;
    if (!seen_.empty())
      fs::copy_file(seen_.back(), gtk_shots_folder() / fmt::format("{}-shot-{}.png", what, name),
                    fs::copy_options::overwrite_existing, ignored);
    PrivateDesktop::save_png(desktop_.grab(0, 0, 1920, 1080),
                             gtk_shots_folder() / fmt::format("{}-screen-{}.png", what, name));
  }

  // The smallest top-level window that holds `r` (a client's frame, with what the window manager draws around it).
  std::optional<std::pair<::Window, Rect>> frame_around(const Rect& r) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count) || !children) return std::nullopt;
    std::optional<std::pair<::Window, Rect>> best;
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(x_, children[i], &a) || a.map_state != IsViewable) continue;
      const Rect f{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
      const bool holds = f.x <= r.x && f.y <= r.y && f.x + f.width >= r.x + r.width && f.y + f.height >= r.y + r.height;
      if (holds && (!best || long(f.width) * f.height < long(best->second.width) * best->second.height))
        best = std::pair{children[i], f};
    }
    XFree(children);
    return best;
  }

  // Brings the window that holds `r` forward, as a person does from beneath another window.
  void raise_around(const Rect& r) {
    if (auto frame = frame_around(r)) XRaiseWindow(x_, frame->first);
    XSync(x_, False);
  }

  // The home window's wide accent button (Take Screenshot): the middle of the longest run of a strong blue
  // (the desktop's accent colour) in the window.
  std::optional<std::pair<int, int>> home_button(const Rect& home) {
    auto picture = desktop_.grab(home.x, home.y, home.width, home.height + 60);
    int best = 0, bx = 0, by = 0;
    for (int y = 0; y < picture.height; ++y) {
      int run = 0;
      for (int x = 0; x < picture.width; ++x) {
        const Rgb c{picture.at(x, y, 0), picture.at(x, y, 1), picture.at(x, y, 2)};
        run = c.b > 200 && c.r < 80 && c.g > 80 && c.g < 170 ? run + 1 : 0;
        if (run > best) {
          best = run;
          bx = x - run / 2;
          by = y;
        }
      }
    }
    if (best < 120) return std::nullopt;
    return std::pair{home.x + bx, home.y + by};
  }

  // Opens the studio and the home window over the other program's window, which then lies under both.
  void open_windows_over_the_other_program() {
    ASSERT_TRUE(placed("home")) << app_->output();
    ASSERT_TRUE(call("home", "window_open", {{"kind", "studio"}}).contains("ok"));
    auto studio = placed("studio");
    ASSERT_TRUE(call("home", "window_open", {{"kind", "home"}}).contains("ok"));
    auto home = placed("home");
    ASSERT_TRUE(studio && home) << client_->request(Json{{"host", "windows"}}).dump() << app_->output();
    studio_ = *studio;
    home_ = *home;
    // Across the left edge of what the two windows cover, beneath them.
    edge_ = std::min(home_.x, studio_.x);
    other_->move(std::max(0, edge_ - 320), std::max(0, home_.y + home_.height / 2 - 240));
    ASSERT_TRUE(eventually([&] {
      other_content_ = content_of(other_->window());
      return other_content_.x + 200 < edge_ && other_content_.x + other_content_.width > edge_ + 200;
    })) << "the other program's window did not move";
    other_frame_ = frame_of(other_->window());
    desktop_content_ = content_of(desktop_window_->window());
    foreign_ = foreign_windows();
    // The application's windows lie above it.
    const int y = other_content_.y + 100;
    ASSERT_TRUE(eventually([&] { return screen_at(edge_ - 100, y) == *expected_at(edge_ - 100, y); }))
        << "the other program's window does not show beside the application's windows";
    ASSERT_TRUE(eventually([&] { return screen_at(edge_ + 60, y) != *expected_at(edge_ + 60, y); }))
        << "the application's windows do not lie over the other program's window";
  }

  PrivateDesktop desktop_;
  TempDir wm_home_;
  std::unique_ptr<WindowManagerSession> wm_;
  Display* x_ = nullptr;
  std::unique_ptr<ClickRecorder> desktop_window_;
  std::unique_ptr<PatternWindow> other_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<IpcClient> client_;
  Rect home_, studio_, other_content_, other_frame_, desktop_content_;
  std::vector<Rect> foreign_;
  int edge_ = 0;  // the left edge of the application's windows
  std::vector<fs::path> seen_;
};

// Mismatches of a picture of the screen, taken with `offset` at its top-left corner, against what the screen
// shows without the application's windows within `where`; the first few described.
struct Mismatches {
  std::size_t count = 0;
  std::string first;
};

// The area and display shots, each desktop with and without a compositor.
class ShotsOnADesktop : public CaptureDesktops {};

TEST_P(ShotsOnADesktop, ShotsShowWhatLiesUnderTheApplicationsWindows) {
  ASSERT_NO_FATAL_FAILURE(open_windows_over_the_other_program());
  const Rect home_before = home_, studio_before = studio_;
  auto compare = [&](const Picture& shot, int ox, int oy, const Rect& where) {
    Mismatches m;
    for (int y = std::max(where.y, oy); y < std::min(where.y + where.height, oy + shot.height); ++y)
      for (int x = std::max(where.x, ox); x < std::min(where.x + where.width, ox + shot.width); ++x) {
        auto want = expected_at(x, y);
        if (!want) continue;
        const Rgb got = shot.at(x - ox, y - oy);
        if (close_to(got, *want)) continue;
        if (++m.count <= 5)
          m.first +=
              fmt::format(" at {},{} {},{},{} for {},{},{};", x, y, got.r, got.g, got.b, want->r, want->g, want->b);
      }
    return m;
  };

  // A display shot from the home window's button, clicked as a person does. The window's picture may still
  // be settling when the button is first seen (on fluxbox without a compositor it was seen a title bar's
  // height off for a moment): a click that begins no screenshot is made again where the button then shows.
  // Fluxbox may also leave the home window, opened again after the studio, beneath the studio: it is then
  // brought forward.
  const auto had = screenshots().size();
  bool clicked = false;
  ASSERT_TRUE(eventually(
      [&] {
        if (screenshots().size() > had) return true;
        auto button = home_button(home_);
        if (!button) {
          raise_around(home_);
          return false;
        }
        clicked = true;
        desktop_.click(button->first, button->second);
        return eventually([&] { return screenshots().size() > had; }, 10s);
      },
      60s))
      << (clicked ? "no display screenshot was begun" : "the home window's Take Screenshot button is not to be seen");
  auto display = new_screenshot(had);
  ASSERT_TRUE(display) << "no display screenshot was saved\n" << app_->output();
  ASSERT_EQ(display->width, 1920);
  ASSERT_EQ(display->height, 1080);
  // Where the home and studio windows and their frames lie, and all of the other program's window.
  auto around = [](Rect r) { return Rect{r.x - 48, r.y - 48, r.width + 96, r.height + 96}; };
  for (const auto& [what, where] : {std::pair{"home", around(home_before)},
                                    {"studio", around(studio_before)},
                                    {"the other program", other_content_}}) {
    const auto m = compare(*display, 0, 0, where);
    EXPECT_EQ(m.count, 0u) << "the display screenshot is wrong where " << what << " lies:" << m.first << "\n"
                           << app_->output();
    if (m.count != 0) keep_for_inspection("display");
  }
  // The windows are back where they were, and on the screen.
  EXPECT_TRUE(eventually([&] {
    auto h = placed("home");
    return h && h->x == home_before.x && h->y == home_before.y;
  }));
  const int hx = edge_ + 60, hy = other_content_.y + 100;
  EXPECT_TRUE(eventually([&] { return screen_at(hx, hy) != *expected_at(hx, hy); }))
      << "the application's windows did not come back over the other program's window";

  // The area picker over the display, as the home window opens it in its Area mode; an area dragged out in
  // it across the edge of the application's windows, over the other program's window.
  Json targets = call("home", "capture_targets");
  ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
  const Json target = targets["ok"][0];
  const Json f = target["frame"];
  const std::string query = fmt::format("x={}&y={}&w={}&h={}&display={}&flow=screenshot&focus=1", f["x"].dump(),
                                        f["y"].dump(), f["width"].dump(), f["height"].dump(), target["id"].dump());
  ASSERT_TRUE(call("home", "window_open", {{"kind", "region"}, {"query", query}}).contains("ok"));
  const std::string picker = "region-" + target["id"].dump();
  ASSERT_TRUE(placed(picker)) << app_->output();
  // The picker's page has painted once its hint shows, dark at the top of the display.
  ASSERT_TRUE(eventually([&] {
    const Rgb c = screen_at(960, 40);
    return c.r >= 0 && c.r < 70 && c.g < 70 && c.b < 70;
  })) << "the area picker's hint is not to be seen";
  const int x0 = edge_ - 150, y0 = other_content_.y + 40;
  const int x1 = edge_ + 170, y1 = other_content_.y + 290;
  const auto had_before_area = screenshots().size();
  // Without a compositor the picker shows only its hint and the selection's outline: everywhere else, inside
  // the selection and out, the screen still shows the desktop and the other program while the area is dragged.
  auto uncovered = [&] {
    const Rect selection{x0, y0, x1 - x0, y1 - y0};
    // What else lies on the screen: the application's windows with their frames, the window manager's bars.
    // Windows as wide and high as the screen (the picker itself) are not among them.
    std::vector<Rect> elsewhere;
    const Rect known[] = {frame_of(other_->window()), frame_of(desktop_window_->window())};
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count) && children) {
      for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(x_, children[i], &a) || a.map_state != IsViewable || a.c_class != InputOutput)
          continue;
        const Rect r{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
        bool mine = r.x <= 0 && r.y <= 0 && r.width >= 1920 && r.height >= 1080;
        for (const auto& k : known)
          mine = mine || (k.x == r.x && k.y == r.y && k.width == r.width && k.height == r.height);
        if (!mine) elsewhere.push_back(r);
      }
      XFree(children);
    }
    Mismatches m;
    auto shot = desktop_.grab(0, 0, 1920, 1080);
    for (int y = 100; y < shot.height; y += 8)
      for (int x = 0; x < shot.width; x += 8) {
        const bool on_outline =
            Rect{selection.x - 4, selection.y - 4, selection.width + 8, selection.height + 8}.contains(x, y) &&
            !Rect{selection.x + 4, selection.y + 4, selection.width - 8, selection.height - 8}.contains(x, y);
        if (on_outline || std::ranges::any_of(elsewhere, [&](const Rect& r) { return r.contains(x, y); })) continue;
        auto want = expected_at(x, y);
        const Rgb got{shot.at(x, y, 0), shot.at(x, y, 1), shot.at(x, y, 2)};
        if (!want || close_to(got, *want)) continue;
        if (++m.count <= 5)
          m.first +=
              fmt::format(" at {},{} {},{},{} for {},{},{};", x, y, got.r, got.g, got.b, want->r, want->g, want->b);
      }
    return m;
  };
  Mismatches while_dragging;
  drag(x0, y0, x1, y1, [&] {
    if (GetParam().compositor != CompositorKind::none) return;
    EXPECT_TRUE(eventually([&] { return (while_dragging = uncovered()).count == 0; }, 20s))
        << "the area picker covers the desktop while an area is dragged:" << while_dragging.first;
  });
  auto area = new_screenshot(had_before_area);
  ASSERT_TRUE(area) << "no area screenshot was saved\n" << app_->output();
  EXPECT_EQ(area->width, x1 - x0);
  EXPECT_EQ(area->height, y1 - y0);
  const auto m = compare(*area, x0, y0, Rect{x0, y0, x1 - x0, y1 - y0});
  EXPECT_EQ(m.count, 0u) << "the area screenshot does not show what lies under it:" << m.first << "\n"
                         << app_->output();
  if (m.count != 0) keep_for_inspection("area");
}

// A display shot taken while a person works in another program (as a shortcut takes it): the application's
// windows leave the screen and come back around the grab, and that program keeps the keyboard.
TEST_P(CaptureDesktops, TheFocusedProgramKeepsTheKeyboardAcrossADisplayShot) {
  ASSERT_NO_FATAL_FAILURE(open_windows_over_the_other_program());
  // A click on its part beside the application's windows gives it the keyboard.
  const int x = other_content_.x + 40, y = other_content_.y + 100;
  ASSERT_TRUE(eventually(
      [&] {
        desktop_.click(x, y);
        return eventually([&] { return other_->focused(); }, 1s);
      },
      20s))
      << "the other program's window did not take the keyboard";
  // The window manager names it the active window too, as panels and task bars read it.
  ASSERT_TRUE(eventually([&] { return active_window() == other_->window(); }, 20s))
      << "the window manager did not make the other program's window the active one";
  const int outs = other_->focus_outs();
  Json targets = call("home", "capture_targets");
  ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
  for (int shot = 0; shot < 2; ++shot) {
    Json saved = call("home", "capture_screenshot",
                      {{"target", {{"kind", "display"}, {"id", targets["ok"][0]["id"]}}},
                       {"name", fmt::format("focus-{}.png", shot)}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app_->output();
    // Taken once the screen showed the application's windows gone, not when the wait for it ran out.
    EXPECT_FALSE(saved["ok"].contains("warning")) << saved.dump();
  }
  // A window manager hands the focus on as it handles what the grab changed, after the shot has answered:
  // the second shot's hiding comes after the first one's put back, and the reaction to either would be seen
  // by now or within a moment.
  EXPECT_FALSE(eventually(
      [&] { return other_->focus_outs() != outs || !other_->focused() || active_window() != other_->window(); }, 3s))
      << "the other program lost the keyboard during a display shot (the active window is now " << active_window()
      << ")";
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(x_, &focus, &revert);
  EXPECT_EQ(focus, other_->window());
}

INSTANTIATE_TEST_SUITE_P(Desktops, ShotsOnADesktop,
                         ::testing::Values(Combination{WindowManagerKind::openbox, CompositorKind::none},
                                           Combination{WindowManagerKind::openbox, CompositorKind::xcompmgr},
                                           Combination{WindowManagerKind::fluxbox, CompositorKind::none},
                                           Combination{WindowManagerKind::fluxbox, CompositorKind::picom},
                                           Combination{WindowManagerKind::openbox, CompositorKind::xcompmgr_fading},
                                           Combination{WindowManagerKind::fluxbox, CompositorKind::picom_fading}),
                         name_of);

INSTANTIATE_TEST_SUITE_P(Desktops, CaptureDesktops,
                         ::testing::Values(Combination{WindowManagerKind::openbox, CompositorKind::none},
                                           Combination{WindowManagerKind::openbox, CompositorKind::xcompmgr},
                                           Combination{WindowManagerKind::fluxbox, CompositorKind::none},
                                           Combination{WindowManagerKind::fluxbox, CompositorKind::picom}),
                         name_of);

}  // namespace
}  // namespace kestrovia::testing
