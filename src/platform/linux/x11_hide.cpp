#include "platform/linux/x11_hide.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/shape.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace kestrovia::platform::x11 {

namespace {

struct RegionDeleter {
  void operator()(::Region r) const {
    if (r) XDestroyRegion(r);
  }
};
using RegionPtr = std::unique_ptr<std::remove_pointer_t<::Region>, RegionDeleter>;

RegionPtr make_region() {
  return RegionPtr(XCreateRegion());
}

void add_rect(::Region r, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return;
  XRectangle rect{static_cast<short>(std::clamp(x, -32768, 32767)), static_cast<short>(std::clamp(y, -32768, 32767)),
                  static_cast<unsigned short>(std::clamp(width, 0, 65535)),
                  static_cast<unsigned short>(std::clamp(height, 0, 65535))};
  XUnionRectWithRegion(&rect, r, r);
}

struct TopLevel {
  ::Window window = 0;
  PixelRect rect;  // with its border
  bool viewable = false;
};

// The root's children bottom to top, with where they are.
std::vector<TopLevel> top_levels(Connection& c) {
  ::Display* d = c.get();
  std::vector<TopLevel> out;
  ::Window root_return = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  c.trapped([&] {
    if (!XQueryTree(d, c.root(), &root_return, &parent, &children, &count)) children = nullptr;
  });
  if (!children) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (c.trapped([&] {
          if (!XGetWindowAttributes(d, children[i], &a)) a.c_class = 0;
        }) != 0 ||
        a.c_class != InputOutput) {
      continue;
    }
    out.push_back({children[i],
                   {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width},
                   a.map_state == IsViewable});
  }
  XFree(children);
  return out;
}

// What of a top-level window the screen shows, moved by (-dx, -dy), added to `into`: its bounding shape,
// so a layer cut to what it draws (an overlay without a compositor) covers only that and not its whole
// display.
void add_shown(Connection& c, ::Region into, const TopLevel& top, int dx, int dy) {
  ::Display* d = c.get();
  int event_base = 0, error_base = 0;
  if (XShapeQueryExtension(d, &event_base, &error_base)) {
    XRectangle* rects = nullptr;
    int count = 0, ordering = 0;
    XWindowAttributes a{};
    const int error = c.trapped([&] {
      if (XGetWindowAttributes(d, top.window, &a))
        rects = XShapeGetRectangles(d, top.window, ShapeBounding, &count, &ordering);
    });
    if (error == 0 && (rects || count == 0)) {
      // The shape is relative to the window's origin, inside its border.
      const int ox = a.x + a.border_width - dx, oy = a.y + a.border_width - dy;
      for (int i = 0; i < count; ++i) add_rect(into, ox + rects[i].x, oy + rects[i].y, rects[i].width, rects[i].height);
      if (rects) XFree(rects);
      return;
    }
    if (rects) XFree(rects);
  }
  add_rect(into, top.rect.x - dx, top.rect.y - dy, top.rect.width, top.rect.height);
}

bool meets(const PixelRect& a, const PixelRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool has_wm_state(Connection& c, ::Window w) {
  ::Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const ::Atom wm_state = c.atom("WM_STATE");
  int got = 1;
  c.trapped([&] {
    got = XGetWindowProperty(c.get(), w, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data);
  });
  if (data) XFree(data);
  return got == 0 && type != 0;
}

// The top-level window and the client windows a window manager's frame holds (those with WM_STATE, a few
// levels down), or the top-level window alone.
std::vector<::Window> clients_of(Connection& c, ::Window top) {
  std::vector<::Window> out{top};
  std::vector<::Window> level{top};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<::Window> next;
    for (::Window w : level) {
      ::Window root_return = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned int count = 0;
      c.trapped([&] {
        if (!XQueryTree(c.get(), w, &root_return, &parent, &children, &count)) children = nullptr;
      });
      if (!children) continue;
      for (unsigned int i = 0; i < count; ++i) {
        if (has_wm_state(c, children[i])) {
          out.push_back(children[i]);
        } else {
          next.push_back(children[i]);
        }
      }
      XFree(children);
    }
    level = std::move(next);
  }
  return out;
}

template <class T>
bool listed(const std::vector<T>& list, unsigned long v) {
  return std::find(list.begin(), list.end(), static_cast<T>(v)) != list.end();
}

bool left_out(Connection& c, const ContentFilter& filter, std::int32_t own_pid, ::Window top) {
  const auto windows = clients_of(c, top);
  for (::Window w : windows) {
    if (filter.kind == ContentFilter::Kind::DisplayExcludingWindows && listed(filter.excluded_windows, w)) return true;
  }
  const bool let_in = std::any_of(windows.begin(), windows.end(), [&](::Window w) {
    return filter.kind == ContentFilter::Kind::DisplayExcludingApplications && listed(filter.excepted_windows, w);
  });
  if (let_in) return false;
  for (::Window w : windows) {
    auto pid = c.cardinals(w, "_NET_WM_PID", XA_CARDINAL);
    if (!pid || pid->empty()) continue;
    const auto p = static_cast<std::int32_t>((*pid)[0]);
    if (p == own_pid) return true;
    if (filter.kind == ContentFilter::Kind::DisplayExcludingApplications && listed(filter.excluded_pids, p)) {
      return true;
    }
  }
  return false;
}

int damage_event_base(Connection& c) {
  int event_base = 0, error_base = 0;
  if (!XDamageQueryExtension(c.get(), &event_base, &error_base)) return -1;
  return event_base;
}

// Takes every event queued on the connection, each handed to `seen`.
void take_events(Connection& c, const std::function<void(const XEvent&)>& seen = {}) {
  ::Display* d = c.get();
  while (!c.broken() && XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (seen) seen(e);
  }
}

// The damage report of `damage` that `e` is, if it is one.
const XDamageNotifyEvent* damage_of(const XEvent& e, int damage_base, ::Damage damage) {
  if (damage_base < 0 || e.type != damage_base + XDamageNotify) return nullptr;
  const auto* notify = reinterpret_cast<const XDamageNotifyEvent*>(&e);
  return notify->damage == damage ? notify : nullptr;
}

// Waits for events until `deadline`, or for `at_most` when given; false when the deadline passed first.
bool wait_events(Connection& c, std::chrono::steady_clock::time_point deadline,
                 std::optional<std::chrono::milliseconds> at_most = std::nullopt) {
  ::Display* d = c.get();
  if (XPending(d) > 0) return true;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  if (at_most) left = std::min(left, *at_most);
  pollfd fd{ConnectionNumber(d), POLLIN, 0};
  ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
  return std::chrono::steady_clock::now() < deadline;
}

bool region_empty(::Region r) {
  return XEmptyRegion(r) != 0;
}

// The pixels of a rectangle of the root as the server has them now.
std::vector<std::uint32_t> snapshot(Connection& c, const XRectangle& box) {
  std::vector<std::uint32_t> out;
  XImage* image = nullptr;
  c.trapped([&] { image = XGetImage(c.get(), c.root(), box.x, box.y, box.width, box.height, AllPlanes, ZPixmap); });
  if (!image) return out;
  out.reserve(std::size_t{box.width} * box.height);
  for (int j = 0; j < box.height; ++j) {
    for (int i = 0; i < box.width; ++i) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, i, j) & 0xFFFFFF));
  }
  XDestroyImage(image);
  return out;
}

// A window some program paints on exposure, where its inside begins on the root, and the mask of events
// this connection had selected on it.
struct Repainted {
  ::Window window = 0;
  int x = 0, y = 0;
  long own_mask = 0;
};

// The viewable InputOutput children of `w`, front to back, with their attributes.
std::vector<std::pair<::Window, XWindowAttributes>> shown_children(Connection& c, ::Window w) {
  std::vector<std::pair<::Window, XWindowAttributes>> out;
  ::Window root_return = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  c.trapped([&] {
    if (!XQueryTree(c.get(), w, &root_return, &parent, &children, &count)) children = nullptr;
  });
  for (unsigned int i = count; children && i-- > 0;) {
    XWindowAttributes a{};
    if (c.trapped([&] {
          if (!XGetWindowAttributes(c.get(), children[i], &a)) a.c_class = 0;
        }) == 0 &&
        a.c_class == InputOutput && a.map_state == IsViewable) {
      out.emplace_back(children[i], a);
    }
  }
  if (children) XFree(children);
  return out;
}

// Claims for `w` (whose parent's inside begins at px,py on the root) the part of `left` it covers: its
// children's parts go to them; it joins `out` when it keeps a part of its own inside its border (the
// server paints borders) and a program asked to hear of its exposure.
void claim(Connection& c, ::Window w, const XWindowAttributes& a, int px, int py, ::Region left,
           std::vector<Repainted>& out, int depth) {
  auto mine = make_region();
  add_rect(mine.get(), px + a.x, py + a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width);
  XIntersectRegion(mine.get(), left, mine.get());
  if (region_empty(mine.get())) return;
  XSubtractRegion(left, mine.get(), left);
  const int ix = px + a.x + a.border_width, iy = py + a.y + a.border_width;
  auto inside = make_region();
  add_rect(inside.get(), ix, iy, a.width, a.height);
  XIntersectRegion(mine.get(), inside.get(), mine.get());
  if (depth < 8) {
    for (const auto& [child, ca] : shown_children(c, w)) {
      if (region_empty(mine.get())) break;
      claim(c, child, ca, ix, iy, mine.get(), out, depth + 1);
    }
  }
  if ((a.all_event_masks & ExposureMask) && !region_empty(mine.get())) out.push_back({w, ix, iy, a.your_event_mask});
}

// The windows that, with `hidden` off the screen, show within `within` and that some program paints on
// exposure. What no such window shows is the root's or that of windows no program repaints: the server's
// fill as it handles the change is all the paint it gets.
std::vector<Repainted> repainted_by_programs(Connection& c, const std::vector<::Window>& hidden, ::Region within) {
  std::vector<Repainted> out;
  auto left = make_region();
  XUnionRegion(left.get(), within, left.get());
  for (const auto& [child, a] : shown_children(c, c.root())) {
    if (region_empty(left.get())) break;
    if (!listed(hidden, child)) claim(c, child, a, 0, 0, left.get(), out, 1);
  }
  return out;
}

// How far apart two colours are: the largest difference of a channel.
int distance(std::uint32_t a, std::uint32_t b) {
  int most = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    most = std::max(most, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
  }
  return most;
}

bool close_to(std::uint32_t a, std::uint32_t b) {
  return distance(a, b) <= 40;
}

// Of the colours with every channel full or empty, the one farthest from all of `avoid`.
std::uint32_t farthest_from(const std::vector<std::uint32_t>& avoid) {
  std::uint32_t best = 0;
  int best_gap = -1;
  for (std::uint32_t corner = 0; corner < 8; ++corner) {
    const std::uint32_t colour = (corner & 4 ? 0xFF0000u : 0) | (corner & 2 ? 0xFF00u : 0) | (corner & 1 ? 0xFFu : 0);
    int gap = 255;
    for (std::uint32_t c : avoid) gap = std::min(gap, distance(colour, c));
    if (gap > best_gap) {
      best_gap = gap;
      best = colour;
    }
  }
  return best;
}

// A compositor paints the screen from what it has learnt of the windows, in its own time: the screen can
// change after a change of ours (another window painted meanwhile) and still show what the compositor knew
// before it. A pixel put on top after the change shows only once the compositor has taken in everything
// sent before it; once it is gone again, the screen is the compositor's picture of the windows as they are
// since the change.
//
// What the change uncovers there is not known beforehand and may be the pixel's first colour (a black
// desktop beneath a light frame): that colour showing proves nothing. The pixel is then painted a second
// colour, unlike the first and unlike what now shows around it, which only the compositor's paint of the
// pixel can show; it goes once that colour has shown, and is gone when that colour no longer shows.
class Fence {
 public:
  Fence(Connection& c, int x, int y) : c_(c), x_(x), y_(y) {
    ::Display* d = c.get();
    // Default visuals other than 24-bit true colour would need their own pixel values.
    const Visual* visual = DefaultVisual(d, c.screen());
    if (visual->c_class != TrueColor || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
        visual->blue_mask != 0xFF) {
      return;
    }
    const auto under = pixel();
    if (!under) return;
    colour_ = farthest_from({*under});
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = colour_;
    c.trapped([&] {
      window_ = XCreateWindow(d, c.root(), x, y, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                              CWOverrideRedirect | CWBackPixel, &a);
      if (window_ != 0) XMapRaised(d, window_);
    });
    XFlush(d);
  }
  Fence(const Fence&) = delete;
  Fence& operator=(const Fence&) = delete;
  ~Fence() { close(); }

  // Moves on as far as the screen shows; true once the pixel has come and gone (or could not be put up).
  bool passed() {
    if (window_ == 0) return true;
    const auto now = pixel();
    if (!now) {
      close();
      return true;
    }
    const bool showing = close_to(*now, colour_);
    switch (stage_) {
      case Stage::first:
        if (showing) {
          // What shows around the pixel now is most likely what it shows once the fence has gone.
          std::vector<std::uint32_t> avoid = around();
          avoid.push_back(colour_);
          colour_ = farthest_from(avoid);
          c_.trapped([&] {
            XSetWindowBackground(c_.get(), window_, colour_);
            XClearWindow(c_.get(), window_);
          });
          XFlush(c_.get());
          stage_ = Stage::second;
        }
        return false;
      case Stage::second:
        if (showing) {
          c_.trapped([&] { XUnmapWindow(c_.get(), window_); });
          XFlush(c_.get());
          stage_ = Stage::leaving;
        }
        return false;
      case Stage::leaving:
        if (showing) return false;
        close();
        return true;
    }
    return false;
  }

 private:
  enum class Stage { first, second, leaving };

  std::optional<std::uint32_t> pixel() {
    const auto p = snapshot(c_, XRectangle{static_cast<short>(x_), static_cast<short>(y_), 1, 1});
    if (p.empty()) return std::nullopt;
    return p[0];
  }
  // The pixels next to the fence's, within the root.
  std::vector<std::uint32_t> around() {
    XWindowAttributes root{};
    c_.trapped([&] { XGetWindowAttributes(c_.get(), c_.root(), &root); });
    const int left = std::max(x_ - 1, 0), top = std::max(y_ - 1, 0);
    const int right = std::min(x_ + 2, root.width), bottom = std::min(y_ + 2, root.height);
    std::vector<std::uint32_t> out;
    if (right <= left || bottom <= top) return out;
    const auto box = snapshot(c_, XRectangle{static_cast<short>(left), static_cast<short>(top),
                                             static_cast<unsigned short>(right - left),
                                             static_cast<unsigned short>(bottom - top)});
    for (std::size_t i = 0; i < box.size(); ++i) {
      const int x = left + static_cast<int>(i) % (right - left), y = top + static_cast<int>(i) / (right - left);
      if (x != x_ || y != y_) out.push_back(box[i]);
    }
    return out;
  }
  void close() {
    if (window_ == 0) return;
    c_.trapped([&] { XDestroyWindow(c_.get(), window_); });
    XFlush(c_.get());
    window_ = 0;
  }
  Connection& c_;
  int x_, y_;
  std::uint32_t colour_ = 0;
  ::Window window_ = 0;
  Stage stage_ = Stage::first;
};

// Raw pixels of a rectangle of the root, compared whole; empty when it cannot be read.
std::vector<char> raw_snapshot(Connection& c, const XRectangle& box) {
  std::vector<char> out;
  XImage* image = nullptr;
  c.trapped([&] { image = XGetImage(c.get(), c.root(), box.x, box.y, box.width, box.height, AllPlanes, ZPixmap); });
  if (!image) return out;
  out.assign(image->data, image->data + std::size_t(image->bytes_per_line) * image->height);
  XDestroyImage(image);
  return out;
}

// Waits until the screen around `shown` (with room for shadows) within `area` has held still across a few
// of a compositor's frames: fades step every 10 ms or so, and a screen unchanged over several such steps has
// ended them. False when it still changed at `deadline` (something beneath may be moving all the time).
bool held_still(Connection& c, ::Region shown, const PixelRect& area, std::chrono::steady_clock::time_point deadline) {
  constexpr int kShadowRoom = 64;
  constexpr auto kStep = std::chrono::milliseconds(16);
  constexpr int kStillReads = 4;
  XRectangle box{};
  XClipBox(shown, &box);
  XWindowAttributes root{};
  c.trapped([&] { XGetWindowAttributes(c.get(), c.root(), &root); });
  const int left = std::max({box.x - kShadowRoom, area.x, 0});
  const int top = std::max({box.y - kShadowRoom, area.y, 0});
  const int right = std::min({box.x + box.width + kShadowRoom, area.x + area.width, root.width});
  const int bottom = std::min({box.y + box.height + kShadowRoom, area.y + area.height, root.height});
  if (right <= left || bottom <= top) return true;
  const XRectangle around{static_cast<short>(left), static_cast<short>(top), static_cast<unsigned short>(right - left),
                          static_cast<unsigned short>(bottom - top)};
  auto last = raw_snapshot(c, around);
  if (last.empty()) return true;
  int still = 0;
  while (!c.broken()) {
    const auto next_read = std::chrono::steady_clock::now() + kStep;
    if (next_read > deadline) return false;
    // The events that come meanwhile are not this wait's: they are taken and dropped, as the hiding does.
    while (std::chrono::steady_clock::now() < next_read) {
      take_events(c);
      wait_events(c, next_read);
    }
    auto now = raw_snapshot(c, around);
    if (now.empty()) return true;
    still = now == last ? still + 1 : 0;
    if (still >= kStillReads) return true;
    last = std::move(now);
  }
  return false;
}

}  // namespace

bool has_own_picture(Connection& c, ::Window top) {
  if (top == 0) return false;
  ::Pixmap pixmap = 0;
  const int error = c.trapped([&] { pixmap = XCompositeNameWindowPixmap(c.get(), top); });
  if (pixmap != 0) c.trapped([&] { XFreePixmap(c.get(), pixmap); });
  return error == 0 && pixmap != 0;
}

bool compositor_running(Connection& c) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(c.screen());
  ::Window owner = 0;
  c.trapped([&] { owner = XGetSelectionOwner(c.get(), c.atom(name.c_str())); });
  return owner != 0;
}

std::vector<::Window> excluded_top_levels(Connection& c, const ContentFilter& filter, std::int32_t own_pid,
                                          const PixelRect& area) {
  std::vector<::Window> out;
  if (filter.kind == ContentFilter::Kind::Window) return out;
  const auto tops = top_levels(c);
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    if (!it->viewable || !meets(it->rect, area)) continue;
    if (left_out(c, filter, own_pid, it->window)) out.push_back(it->window);
  }
  return out;
}

::Window top_level_of(Connection& c, ::Window client) {
  ::Window w = client;
  for (int guard = 0; guard < 64; ++guard) {
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    Status ok = 0;
    if (c.trapped([&] { ok = XQueryTree(c.get(), w, &root_return, &parent, &children, &count); }) != 0 || !ok) {
      return 0;
    }
    if (children) XFree(children);
    if (parent == 0 || parent == c.root()) return w;
    w = parent;
  }
  return 0;
}

bool HiddenWindows::hide(Connection& c, const std::vector<::Window>& tops, const PixelRect& area,
                         std::chrono::steady_clock::time_point deadline, bool wait_for_screen) {
  restore();
  c_ = &c;
  if (tops.empty() || c.broken()) return true;
  ::Display* d = c.get();
  int shape_event = 0, shape_error = 0;
  if (!XShapeQueryExtension(d, &shape_event, &shape_error)) return false;

  // What they show within the area now: each one's rectangle less what stays above it.
  auto shown = make_region();
  {
    const auto stacking = top_levels(c);
    for (std::size_t i = 0; i < stacking.size(); ++i) {
      if (!listed(tops, stacking[i].window) || !stacking[i].viewable) continue;
      // By their shapes: a layer cut to what it draws uncovers no more than that.
      auto mine = make_region();
      add_shown(c, mine.get(), stacking[i], 0, 0);
      auto above = make_region();
      for (std::size_t j = i + 1; j < stacking.size(); ++j) {
        if (stacking[j].viewable && !listed(tops, stacking[j].window)) add_shown(c, above.get(), stacking[j], 0, 0);
      }
      XSubtractRegion(mine.get(), above.get(), mine.get());
      XUnionRegion(shown.get(), mine.get(), shown.get());
    }
    auto bounds = make_region();
    add_rect(bounds.get(), area.x, area.y, area.width, area.height);
    XIntersectRegion(shown.get(), bounds.get(), shown.get());
  }

  const bool composited = compositor_running(c);
  // Everything to put back is read first, so the changes go to the server together below.
  for (::Window w : tops) {
    Saved s;
    s.window = w;
    Bool bounding = False, clip = False;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned int bw = 0, bh = 0, cw = 0, ch = 0;
    XRectangle* rects = nullptr;
    int count = 0;
    const int failed = c.trapped([&] {
      if (XShapeQueryExtents(d, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) && bounding) {
        rects = XShapeGetRectangles(d, w, ShapeBounding, &count, &s.ordering);
      }
    });
    if (failed != 0) {
      if (rects) XFree(rects);
      continue;  // gone
    }
    s.shaped = bounding;
    if (rects) {
      s.rectangles.assign(rects, rects + count);
      XFree(rects);
    }
    if (composited) {
      if (auto had = c.cardinals(w, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL); had && !had->empty()) {
        s.opacity = (*had)[0];
      }
      s.faded = true;
    }
    saved_.push_back(std::move(s));
  }
  // Without a compositor the server shows the change at once, filling what it uncovers with the windows'
  // backgrounds, and the programs of the windows there paint it after. This connection hears of the
  // exposures too, at the moment the programs do: what is painted after an exposure of ours came is the
  // programs' paint, and the picture waits for it over every part exposed.
  std::vector<Repainted> repainted;
  if (!composited && wait_for_screen) {
    repainted = repainted_by_programs(c, tops, shown.get());
    c.trapped([&] {
      for (const auto& r : repainted) XSelectInput(d, r.window, r.own_mask | ExposureMask);
    });
  }

  const int damage_base = damage_event_base(c);
  ::Damage damage = 0;
  if (damage_base >= 0 && wait_for_screen) {
    c.trapped([&] { damage = XDamageCreate(d, c.root(), XDamageReportRawRectangles); });
  }
  take_events(c);

  // A window gone meanwhile fails its own requests alone.
  const ::Atom opacity_atom = c.atom("_NET_WM_WINDOW_OPACITY");
  const unsigned long clear = 0;
  c.trapped([&] {
    for (const auto& s : saved_) {
      XShapeCombineRectangles(d, s.window, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded);
      if (s.faded) {
        XChangeProperty(d, s.window, opacity_atom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&clear), 1);
      }
    }
  });

  if (!wait_for_screen) {
    XSync(d, False);
    take_events(c);
    return true;
  }
  bool settled = region_empty(shown.get()) || damage == 0;
  // With a compositor, the screen is the compositor's picture: the fence tells when it shows the change.
  std::optional<Fence> fence;
  if (!settled && composited) {
    XRectangle box{};
    XClipBox(shown.get(), &box);
    fence.emplace(c, box.x, box.y);
  }
  // Per window repainted: what its exposures asked for, and what has been painted since the first came.
  std::vector<RegionPtr> exposed, painted;
  for (std::size_t i = 0; i < repainted.size(); ++i) {
    exposed.push_back(make_region());
    painted.push_back(RegionPtr{});
  }
  while (!settled && !c.broken()) {
    take_events(c, [&](const XEvent& e) {
      if (e.type == Expose) {
        for (std::size_t i = 0; i < repainted.size(); ++i) {
          if (repainted[i].window != e.xexpose.window) continue;
          add_rect(exposed[i].get(), repainted[i].x + e.xexpose.x, repainted[i].y + e.xexpose.y, e.xexpose.width,
                   e.xexpose.height);
          if (!painted[i]) painted[i] = make_region();
        }
      } else if (const auto* n = damage_of(e, damage_base, damage)) {
        for (auto& p : painted) {
          if (p) add_rect(p.get(), n->area.x, n->area.y, n->area.width, n->area.height);
        }
      }
    });
    if (fence) {
      settled = fence->passed();
    } else {
      settled = true;
      for (std::size_t i = 0; i < repainted.size() && settled; ++i) {
        if (!painted[i]) continue;  // nothing of it was uncovered
        auto left = make_region();
        XIntersectRegion(exposed[i].get(), shown.get(), left.get());
        XSubtractRegion(left.get(), painted[i].get(), left.get());
        settled = region_empty(left.get());
      }
    }
    if (settled) break;
    // The fence's pixel is looked at now and then as well: the paint that shows it may have come as damage
    // already taken.
    if (!wait_events(c, deadline, fence ? std::optional{std::chrono::milliseconds(5)} : std::nullopt)) break;
  }
  fence.reset();
  // A compositor may fade a window out as its opacity drops, and its shadow with it, well after the fence's
  // frame; so may the fence's pixel. The picture waits until the screen around the windows holds still.
  if (settled && composited && !region_empty(shown.get())) settled = held_still(c, shown.get(), area, deadline);
  if (!repainted.empty()) {
    c.trapped([&] {
      for (const auto& r : repainted) XSelectInput(d, r.window, r.own_mask);
    });
  }
  if (damage != 0) c.trapped([&] { XDamageDestroy(d, damage); });
  take_events(c);
  return settled;
}

void HiddenWindows::restore() {
  if (!c_ || saved_.empty()) {
    saved_.clear();
    return;
  }
  ::Display* d = c_->get();
  const ::Atom opacity_atom = c_->atom("_NET_WM_WINDOW_OPACITY");
  for (const auto& s : saved_) {
    c_->trapped([&] {
      if (s.shaped) {
        XShapeCombineRectangles(d, s.window, ShapeBounding, 0, 0, const_cast<XRectangle*>(s.rectangles.data()),
                                static_cast<int>(s.rectangles.size()), ShapeSet, s.ordering);
      } else {
        XShapeCombineMask(d, s.window, ShapeBounding, 0, 0, 0, ShapeSet);
      }
      if (s.faded && s.opacity) {
        XChangeProperty(d, s.window, opacity_atom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&*s.opacity), 1);
      } else if (s.faded) {
        XDeleteProperty(d, s.window, opacity_atom);
      }
    });
  }
  saved_.clear();
}

bool OwnPicture::take(Connection& c, ::Window top, std::chrono::steady_clock::time_point deadline) {
  release();
  if (c.broken() || top == 0) return false;
  ::Display* d = c.get();
  int event_base = 0, error_base = 0;
  if (!XCompositeQueryExtension(d, &event_base, &error_base)) return false;
  const int damage_base = damage_event_base(c);
  if (damage_base < 0) return false;

  // The parts of the window that the screen does not show: under windows above it, or off the root.
  auto hidden = make_region();
  {
    const auto stacking = top_levels(c);
    auto at = std::find_if(stacking.begin(), stacking.end(), [&](const TopLevel& t) { return t.window == top; });
    if (at == stacking.end()) return false;
    const PixelRect me = at->rect;
    auto above = make_region();
    for (auto it = at + 1; it != stacking.end(); ++it) {
      if (it->viewable) add_shown(c, above.get(), *it, me.x, me.y);
    }
    XWindowAttributes root{};
    XGetWindowAttributes(d, c.root(), &root);
    auto whole = make_region();
    add_rect(whole.get(), 0, 0, me.width, me.height);
    auto on_root = make_region();
    add_rect(on_root.get(), -me.x, -me.y, root.width, root.height);
    auto off_root = make_region();
    XSubtractRegion(whole.get(), on_root.get(), off_root.get());
    XIntersectRegion(whole.get(), above.get(), hidden.get());
    // Nothing above covers it: the screen shows it whole (what lies beyond the screen stays transparent).
    if (region_empty(hidden.get())) return false;
    XUnionRegion(hidden.get(), off_root.get(), hidden.get());
  }

  ::Damage damage = 0;
  c.trapped([&] { damage = XDamageCreate(d, top, XDamageReportRawRectangles); });
  if (damage == 0) return false;
  take_events(c);
  if (c.trapped([&] { XCompositeRedirectWindow(d, top, CompositeRedirectAutomatic); }) != 0) {
    c.trapped([&] { XDamageDestroy(d, damage); });
    return false;
  }
  c_ = &c;
  top_ = top;
  // Window-relative reports (the damage is the window's own); the border is outside them.
  XWindowAttributes a{};
  c.trapped([&] { XGetWindowAttributes(d, top, &a); });
  XOffsetRegion(hidden.get(), -a.border_width, -a.border_width);
  bool painted_all = region_empty(hidden.get());
  auto painted = make_region();
  while (!painted_all && !c.broken()) {
    take_events(c, [&](const XEvent& e) {
      if (const auto* n = damage_of(e, damage_base, damage))
        add_rect(painted.get(), n->area.x, n->area.y, n->area.width, n->area.height);
    });
    auto left = make_region();
    XSubtractRegion(hidden.get(), painted.get(), left.get());
    if (region_empty(left.get())) {
      painted_all = true;
      break;
    }
    if (!wait_events(c, deadline)) break;
  }
  c.trapped([&] { XDamageDestroy(d, damage); });
  take_events(c);
  return painted_all;
}

void OwnPicture::release() {
  if (c_ && top_ != 0) {
    c_->trapped([&] { XCompositeUnredirectWindow(c_->get(), top_, CompositeRedirectAutomatic); });
  }
  c_ = nullptr;
  top_ = 0;
}

}  // namespace kestrovia::platform::x11
