// Still pictures on real X11 desktops: window managers that reparent and decorate, with and without a
// compositing manager. The application's own windows leave display pictures and come back exactly as they
// were; a covered window's picture is its own pattern.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
// After Xlib's own headers: it takes back their clashing macros.
#include "gtk/window_manager.h"

#include "platform/linux/x11_capture.h"
#include "support/test_app.h"
#include "x_client.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;
using platform::Bitmap;
using platform::ContentFilter;
using platform::StreamConfig;
using testing::CompositorKind;
using testing::eventually;
using testing::WindowManagerKind;

constexpr int kWidth = 800, kHeight = 600;

// Pictures of failed checks, for a look by hand: build/x11-shots beside the test programs.
std::filesystem::path shots_folder() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path() : self.parent_path().parent_path()) / "x11-shots";
}
constexpr std::uint32_t kRootSeed = 7;

struct Desktop {
  WindowManagerKind wm;
  CompositorKind compositor;
};

std::string name_of(const ::testing::TestParamInfo<Desktop>& info) {
  return std::string(testing::to_string(info.param.wm)) + "_" + testing::to_string(info.param.compositor);
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  bool operator==(const Rect&) const = default;
};

// What the tests ask of the server themselves: where windows are, their stacking, focus and shapes.
class Looker {
 public:
  explicit Looker(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Looker() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // The top-level window (the manager's frame) holding a client.
  Window top_of(Window w) {
    for (;;) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d_, w, &root, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      if (parent == root) return w;
      w = parent;
    }
  }
  // Root coordinates of a window's inside, or of a top-level window with its border.
  Rect client_rect(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }
  Rect outer_rect(Window top) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, top, &a);
    return {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
  }
  void map(Window w) {
    XMapRaised(d_, w);
    XSync(d_, 0);
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  // The order of the given windows' top-level windows, bottom to top.
  std::vector<Window> order_of(const std::vector<Window>& clients) {
    std::vector<Window> tops;
    for (Window w : clients) tops.push_back(top_of(w));
    std::vector<Window> out;
    for (Window t : stacking()) {
      if (std::find(tops.begin(), tops.end(), t) != tops.end()) out.push_back(t);
    }
    return out;
  }
  std::vector<Window> stacking() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count) && children) {
      out.assign(children, children + count);
      XFree(children);
    }
    return out;
  }
  // The override-redirect windows shown on the root (menus, tooltips, layers no manager lists).
  std::vector<Window> shown_layers() {
    std::vector<Window> out;
    for (Window w : stacking()) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d_, w, &a) && a.override_redirect && a.map_state == IsViewable) out.push_back(w);
    }
    return out;
  }
  // Gives `w` the focus; true once it has it.
  bool focus_on(Window w) {
    if (focus() == w) return true;
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, 0);
    return false;
  }
  Window focus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d_, &w, &revert);
    return w;
  }
  bool shaped(Window w) {
    int bounding = 0, clip = 0, bx = 0, by = 0, cx = 0, cy = 0;
    unsigned bw = 0, bh = 0, cw = 0, ch = 0;
    XShapeQueryExtents(d_, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
    return bounding != 0;
  }
  // The screen's pixels in a rectangle, as a PPM picture, to look at when a test fails.
  void save_screen(const Rect& r, const std::filesystem::path& path) {
    XImage* image =
        XGetImage(d_, DefaultRootWindow(d_), r.x, r.y, unsigned(r.width), unsigned(r.height), AllPlanes, ZPixmap);
    if (!image) return;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << r.width << " " << r.height << "\n255\n";
    for (int j = 0; j < r.height; ++j) {
      for (int i = 0; i < r.width; ++i) {
        const unsigned long p = XGetPixel(image, i, j);
        out.put(char(p >> 16)).put(char(p >> 8)).put(char(p));
      }
    }
    XDestroyImage(image);
  }
  // An override-redirect layer over the whole screen cut to `shown` (the bounding shape), as an overlay is
  // without a compositor; mapped on top before this returns.
  Window shaped_layer(const std::vector<Rect>& shown) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xFF00FF;
    const Window w = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    std::vector<XRectangle> boxes;
    for (const auto& r : shown)
      boxes.push_back({short(r.x), short(r.y), (unsigned short)r.width, (unsigned short)r.height});
    XShapeCombineRectangles(d_, w, ShapeBounding, 0, 0, boxes.data(), int(boxes.size()), ShapeSet, Unsorted);
    XMapRaised(d_, w);
    XSync(d_, 0);
    return w;
  }
  // An override-redirect layer of one colour over `r`, mapped on top before this returns.
  Window layer(const Rect& r, unsigned long rgb) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = rgb;
    const Window w =
        XCreateWindow(d_, DefaultRootWindow(d_), r.x, r.y, unsigned(r.width), unsigned(r.height), 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(d_, w);
    XSync(d_, 0);
    return w;
  }
  void unmap(Window w) {
    XUnmapWindow(d_, w);
    XSync(d_, 0);
  }
  // Pixels of the screen that differ from `want` within a rectangle.
  std::size_t screen_differs(const Rect& r, const std::function<Rgb(int, int)>& want,
                             const std::function<void(int, int)>& wrong_at = {}) {
    XImage* image =
        XGetImage(d_, DefaultRootWindow(d_), r.x, r.y, unsigned(r.width), unsigned(r.height), AllPlanes, ZPixmap);
    if (!image) return std::size_t(r.width) * r.height;
    std::size_t wrong = 0;
    for (int j = 0; j < r.height; ++j) {
      for (int i = 0; i < r.width; ++i) {
        const unsigned long p = XGetPixel(image, i, j);
        const Rgb w = want(r.x + i, r.y + j);
        if (Rgb{std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p)} != w) {
          ++wrong;
          if (wrong_at) wrong_at(r.x + i, r.y + j);
        }
      }
    }
    XDestroyImage(image);
    return wrong;
  }

 private:
  Display* d_;
};

class X11Desktops : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Xvfb>(kWidth, kHeight);
    if (!server_->ok()) GTEST_SKIP() << "no X server for the tests: " << server_->why_not();
    client_ = std::make_unique<XClient>(server_->display());
    ASSERT_TRUE(client_->ok());
    client_->paint_root(kRootSeed);
    client_->warp_pointer(kWidth - 1, kHeight - 1);
    session_ = std::make_unique<testing::WindowManagerSession>(server_->display(), GetParam().wm, GetParam().compositor,
                                                               home_.path() / "home");
    if (!session_->ready()) GTEST_SKIP() << session_->error();
    looker_ = std::make_unique<Looker>(server_->display());
    ASSERT_TRUE(looker_->ok());
    auto opened = platform::X11Capture::open(server_->display());
    ASSERT_TRUE(opened) << opened.error().message;
    capture_ = *opened;
  }
  void TearDown() override {
    capture_.reset();
    looker_.reset();
    client_.reset();
    session_.reset();
    server_.reset();
  }

  // Mapped, and placed by the manager; the client's rectangle on the root once it settled there.
  Window map(const XClient::Spec& spec) {
    const Window w = client_->map(spec);
    // A manager that has just announced itself may still drop a map request: asked again until mapped.
    EXPECT_TRUE(eventually(
        [&] {
          if (looker_->viewable(w)) return true;
          looker_->map(w);
          return eventually([&] { return looker_->viewable(w); }, 500ms);
        },
        30s));
    return w;
  }

  // The screen shows the pattern `seed` across a window's client area, from its corner.
  bool screen_shows(const Rect& client, int seed) {
    return looker_->screen_differs(client, [&](int x, int y) { return pattern(seed, x - client.x, y - client.y); }) ==
           0;
  }

  // The picture of window `w` (300 x 220, painted with pattern 5) is its own pattern, whatever lies above it.
  void expect_own_picture(Window w) {
    ContentFilter filter;
    filter.kind = ContentFilter::Kind::Window;
    filter.window_id = static_cast<std::uint32_t>(w);
    auto shot = picture(filter);
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->width, 300u);
    ASSERT_EQ(shot->height, 220u);
    EXPECT_EQ(differs(*shot, {0, 0, 300, 220}, {0, 0, 300, 220}, [](int x, int y) { return pattern(5, x, y); }), 0u);
  }

  std::optional<Bitmap> picture(const ContentFilter& filter) {
    auto listed = std::make_shared<std::promise<void>>();
    capture_->shareable_content([listed](auto, auto) { listed->set_value(); });
    listed->get_future().wait_for(30s);
    auto promise = std::make_shared<std::promise<std::optional<Bitmap>>>();
    auto future = promise->get_future();
    StreamConfig config;
    config.shows_cursor = false;
    capture_->capture_image(filter, config, [promise](std::optional<Bitmap> b, std::optional<std::string> e) {
      if (e) ADD_FAILURE() << *e;
      promise->set_value(std::move(b));
    });
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no picture";
      return std::nullopt;
    }
    return future.get();
  }

  std::uint32_t display_id() {
    auto monitors = capture_->monitors();
    return monitors.empty() ? 0 : monitors.front().id;
  }

  // Pixels of a picture of the whole screen (or of `origin`'s rectangle) that differ from `want` within `r`;
  // `skip` leaves pixels out of the count.
  static std::size_t differs(const Bitmap& b, const Rect& origin, const Rect& r,
                             const std::function<std::optional<Rgb>(int, int)>& want) {
    std::size_t wrong = 0;
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        const auto w = want(x, y);
        if (!w) continue;
        const int i = x - origin.x, j = y - origin.y;
        if (i < 0 || j < 0 || i >= int(b.width) || j >= int(b.height)) continue;
        const std::uint8_t* p = b.data->data() + std::size_t(j) * b.bytes_per_row + std::size_t(i) * 4;
        if (p[0] != w->b || p[1] != w->g || p[2] != w->r) ++wrong;
      }
    }
    return wrong;
  }

  testing::TempDir home_;
  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<XClient> client_;
  std::unique_ptr<testing::WindowManagerSession> session_;
  std::unique_ptr<Looker> looker_;
  std::shared_ptr<platform::X11Capture> capture_;
};

TEST_P(X11Desktops, OwnWindowsLeaveDisplayPicturesAndComeBackAsTheyWere) {
  // Another application's window, one of ours over it and the root, and one of ours let in.
  const Window other = map({60, 80, 320, 240, "Other", std::nullopt, 2, "other", {}});
  const Window own = map({200, 200, 260, 180, "Own", getpid(), 3, "own", {}});
  const Window let_in = map({560, 120, 160, 120, "Let in", getpid(), 4, "letin", {}});
  // The focus given to the last window, where it stays: a manager may still be focusing it, or raise the
  // window it focuses.
  ASSERT_TRUE(eventually([&] { return looker_->focus_on(let_in); }, 30s));
  // Where the manager has put them, once the screen shows each there.
  Rect other_client, other_outer, own_client, own_outer, let_in_client;
  ASSERT_TRUE(eventually(
      [&] {
        other_client = looker_->client_rect(other);
        other_outer = looker_->outer_rect(looker_->top_of(other));
        own_client = looker_->client_rect(own);
        own_outer = looker_->outer_rect(looker_->top_of(own));
        let_in_client = looker_->client_rect(let_in);
        const Rect other_left{other_client.x, other_client.y,
                              std::min(other_client.width, own_outer.x - other_client.x), other_client.height};
        // Only the part of the other window left of the application's can be expected to show.
        return looker_->screen_differs(
                   other_left, [&](int x, int y) { return pattern(2, x - other_client.x, y - other_client.y); }) == 0 &&
               screen_shows(let_in_client, 4);
      },
      30s));
  ASSERT_TRUE(eventually([&] { return screen_shows(own_client, 3); }, 30s));
  const auto stacking = looker_->order_of({other, own, let_in});
  const Window focus = looker_->focus();
  const bool was_shaped = looker_->shaped(looker_->top_of(own));

  ContentFilter filter;
  filter.kind = ContentFilter::Kind::DisplayExcludingApplications;
  filter.display_id = display_id();
  filter.excluded_pids = {getpid()};
  filter.excepted_windows = {static_cast<std::uint32_t>(let_in)};
  auto shot = picture(filter);
  ASSERT_TRUE(shot);
  EXPECT_FALSE(shot->left_out_may_show);
  const Rect whole{0, 0, kWidth, kHeight};
  // Where our window was: the other window's pixels.
  EXPECT_EQ(differs(*shot, whole, own_outer,
                    [&](int x, int y) -> std::optional<Rgb> {
                      if (other_client.contains(x, y)) return pattern(2, x - other_client.x, y - other_client.y);
                      return std::nullopt;
                    }),
            0u);
  EXPECT_EQ(differs(*shot, whole, let_in_client,
                    [&](int x, int y) { return pattern(4, x - let_in_client.x, y - let_in_client.y); }),
            0u);

  // Back where and as it was, and on the screen again.
  EXPECT_TRUE(looker_->viewable(own));
  EXPECT_EQ(looker_->client_rect(own), own_client);
  EXPECT_EQ(looker_->order_of({other, own, let_in}), stacking);
  EXPECT_EQ(looker_->focus(), focus);
  EXPECT_EQ(looker_->shaped(looker_->top_of(own)), was_shaped);
  EXPECT_TRUE(eventually([&] { return screen_shows(own_client, 3); }, 30s));

  // And the rest of where it was is what the screen shows once it is gone for good (a compositor paints
  // the root its own way).
  client_->destroy(static_cast<std::uint32_t>(own));
  if (!eventually(
          [&] {
            return looker_->screen_differs(own_outer, [&](int x, int y) {
              const std::uint8_t* p = shot->data->data() + std::size_t(y) * shot->bytes_per_row + std::size_t(x) * 4;
              return Rgb{p[2], p[1], p[0]};
            }) == 0;
          },
          30s)) {
    const auto where = shots_folder() / (std::string(testing::to_string(GetParam().wm)) + "_" +
                                         testing::to_string(GetParam().compositor) + "-window-gone.ppm");
    looker_->save_screen(whole, where);
    {
      auto shot_path = where;
      shot_path.replace_extension(".shot.ppm");
      std::ofstream out(shot_path, std::ios::binary);
      out << "P6\n" << shot->width << " " << shot->height << "\n255\n";
      for (std::uint32_t y = 0; y < shot->height; ++y)
        for (std::uint32_t x = 0; x < shot->width; ++x) {
          const std::uint8_t* p = shot->data->data() + std::size_t(y) * shot->bytes_per_row + std::size_t(x) * 4;
          out.put(char(p[2])).put(char(p[1])).put(char(p[0]));
        }
    }
    int x0 = kWidth, y0 = kHeight, x1 = -1, y1 = -1;
    const std::size_t wrong = looker_->screen_differs(own_outer, [&](int x, int y) {
      const std::uint8_t* p = shot->data->data() + std::size_t(y) * shot->bytes_per_row + std::size_t(x) * 4;
      return Rgb{p[2], p[1], p[0]};
    }, [&](int x, int y) {
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    });
    ADD_FAILURE() << "where the window was, the screen does not show what it showed without it (" << wrong
                  << " pixels from " << x0 << "," << y0 << " to " << x1 << "," << y1 << "); the screen: " << where;
  }
}

TEST_P(X11Desktops, CoveredWindowPictureIsItsOwnPattern) {
  const Window covered = map({80, 90, 300, 220, "Covered", std::nullopt, 5, "covered", {}});
  const Window above = map({200, 160, 300, 220, "Above", std::nullopt, 6, "above", {}});
  const Rect above_client = looker_->client_rect(above);
  ASSERT_TRUE(eventually([&] { return screen_shows(above_client, 6); }, 30s));
  const auto stacking = looker_->order_of({covered, above});

  ASSERT_NO_FATAL_FAILURE(expect_own_picture(covered));

  // The window that covered it still does, and nothing moved.
  EXPECT_EQ(looker_->order_of({covered, above}), stacking);
  EXPECT_TRUE(eventually([&] { return screen_shows(above_client, 6); }, 30s));
}

// An overlay above everything that shows only a small part of its display (an empty or small bounding
// shape) hides nothing else: the covered window's picture is still its own, not what the screen shows.
TEST_P(X11Desktops, CoveredWindowPictureUnderAShapedLayerIsItsOwnPattern) {
  const Window covered = map({80, 90, 300, 220, "Covered", std::nullopt, 5, "covered", {}});
  const Window above = map({200, 160, 300, 220, "Above", std::nullopt, 6, "above", {}});
  const Rect above_client = looker_->client_rect(above);
  const Window layer = looker_->shaped_layer({{kWidth - 40, 0, 40, 30}});
  ASSERT_TRUE(eventually([&] { return screen_shows(above_client, 6); }, 30s));
  ASSERT_TRUE(looker_->viewable(layer));

  ASSERT_NO_FATAL_FAILURE(expect_own_picture(covered));
}

// A layer no window manager lists (another program's menu or tooltip: override-redirect) over part of a
// window: the window's picture is still its own.
TEST_P(X11Desktops, WindowPictureUnderAnUnlistedLayerIsItsOwnPattern) {
  const Window window = map({80, 90, 300, 220, "Window", std::nullopt, 5, "window", {}});
  const Rect client = looker_->client_rect(window);
  ASSERT_TRUE(eventually([&] { return screen_shows(client, 5); }, 30s));
  constexpr Rgb kLayer{0x20, 0x60, 0xE0};
  const Rect over{client.x + 100, client.y + 60, 120, 80};
  looker_->layer(over, 0x2060E0);
  ASSERT_TRUE(eventually([&] { return looker_->screen_differs(over, [&](int, int) { return kLayer; }) == 0; }, 30s));

  ASSERT_NO_FATAL_FAILURE(expect_own_picture(window));
}

// With a compositor, the screen is what the compositor last painted: a layer that has just gone (the window
// picker's tint and frame) still shows there until it repaints. A window's picture is the window's own.
class X11CompositedDesktops : public X11Desktops {
 protected:
  // A stopped compositor, going on again when this ends.
  struct Held {
    pid_t pid = -1;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { resume(); }
    void resume() {
      if (pid > 0) kill(pid, SIGCONT);
      pid = -1;
    }
  };
  // Stops the compositor; done once it is stopped.
  void hold_compositor(Held& held) {
    const pid_t compositor = session_->compositor_pid();
    ASSERT_GT(compositor, 0);
    ASSERT_EQ(kill(compositor, SIGSTOP), 0);
    held.pid = compositor;
    ASSERT_TRUE(eventually(
        [&] {
          std::ifstream stat("/proc/" + std::to_string(compositor) + "/stat");
          std::string line;
          std::getline(stat, line);
          const auto end = line.rfind(')');
          return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T';
        },
        30s));
  }
};

TEST_P(X11CompositedDesktops, AWindowPictureLeavesOutALayerTheScreenStillShows) {
  const Window window = map({80, 90, 300, 220, "Window", std::nullopt, 5, "window", {}});
  const Rect client = looker_->client_rect(window);
  ASSERT_TRUE(eventually([&] { return screen_shows(client, 5); }, 30s));
  constexpr Rgb kLayer{0x20, 0x60, 0xE0};
  const auto shows_layer = [&] { return looker_->screen_differs(client, [&](int, int) { return kLayer; }) == 0; };
  const Window layer = looker_->layer(client, 0x2060E0);
  ASSERT_TRUE(eventually(shows_layer, 30s));

  // The compositor held still, and going on again whatever happens here.
  Held held;
  ASSERT_NO_FATAL_FAILURE(hold_compositor(held));
  looker_->unmap(layer);
  // The server repaints at once what it paints itself: a compositor that has left the screen to it (picom
  // unredirects at times) shows the window again, and there is nothing to tell apart.
  if (!shows_layer()) GTEST_SKIP() << testing::to_string(GetParam().compositor) << " does not hold the screen here";

  ASSERT_NO_FATAL_FAILURE(expect_own_picture(window));
}

// A compositor slow to paint (busy, or on a loaded machine) still shows the application's window when the
// capture begins to wait for the screen, and the desktop the window uncovers may be of any colour, here
// black or white: the picture is taken once the screen shows the window gone, the desktop where it was.
TEST_P(X11CompositedDesktops, OwnWindowsLeaveDisplayPicturesOverDesktopsOfOneColour) {
  const Window desktop = client_->map({0, 0, kWidth, kHeight, "Desktop", std::nullopt, 1, "desktop", {}},
                                      "_NET_WM_WINDOW_TYPE_DESKTOP");
  const Window own = map({200, 200, 260, 180, "Own", getpid(), 3, "own", {}});
  ASSERT_TRUE(eventually([&] { return looker_->viewable(desktop); }, 30s));
  ContentFilter filter;
  filter.kind = ContentFilter::Kind::DisplayExcludingApplications;
  filter.display_id = display_id();
  filter.excluded_pids = {getpid()};
  const Rect corner{0, 0, 40, 40};  // where no window manager puts anything
  for (const Rgb colour : {Rgb{0, 0, 0}, Rgb{255, 255, 255}}) {
    SCOPED_TRACE(::testing::Message() << "desktop " << int(colour.r) << "," << int(colour.g) << "," << int(colour.b));
    client_->repaint(static_cast<std::uint32_t>(desktop), kWidth, kHeight, [&](int, int) { return colour; });
    Rect own_client, own_outer;
    ASSERT_TRUE(eventually(
        [&] {
          own_client = looker_->client_rect(own);
          own_outer = looker_->outer_rect(looker_->top_of(own));
          return looker_->screen_differs(corner, [&](int, int) { return colour; }) == 0 && screen_shows(own_client, 3);
        },
        30s));

    // The compositor goes on once the capture has put its window out of sight and something of its own
    // over the screen (all it does before it looks at the screen).
    Held held;
    ASSERT_NO_FATAL_FAILURE(hold_compositor(held));
    const auto layers = looker_->shown_layers();
    auto shot = std::async(std::launch::async, [&] { return picture(filter); });
    EXPECT_TRUE(eventually([&] { return looker_->shown_layers().size() > layers.size(); }, 30s));
    held.resume();
    auto taken = shot.get();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->left_out_may_show) << "the screen was not seen without the window before the grab";
    EXPECT_EQ(differs(*taken, {0, 0, kWidth, kHeight}, own_outer, [&](int, int) -> std::optional<Rgb> { return colour; }),
              0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Desktops, X11Desktops,
                         ::testing::Values(Desktop{WindowManagerKind::openbox, CompositorKind::none},
                                           Desktop{WindowManagerKind::openbox, CompositorKind::xcompmgr},
                                           Desktop{WindowManagerKind::openbox, CompositorKind::picom},
                                           Desktop{WindowManagerKind::fluxbox, CompositorKind::none},
                                           Desktop{WindowManagerKind::fluxbox, CompositorKind::picom},
                                           Desktop{WindowManagerKind::icewm, CompositorKind::none},
                                           Desktop{WindowManagerKind::icewm, CompositorKind::picom},
                                           Desktop{WindowManagerKind::icewm, CompositorKind::xcompmgr}),
                         name_of);

INSTANTIATE_TEST_SUITE_P(Desktops, X11CompositedDesktops,
                         ::testing::Values(Desktop{WindowManagerKind::openbox, CompositorKind::xcompmgr},
                                           Desktop{WindowManagerKind::openbox, CompositorKind::picom},
                                           Desktop{WindowManagerKind::fluxbox, CompositorKind::picom},
                                           Desktop{WindowManagerKind::icewm, CompositorKind::picom},
                                           Desktop{WindowManagerKind::icewm, CompositorKind::xcompmgr}),
                         name_of);

}  // namespace
}  // namespace kestrovia::linux_test
