#include "platform/linux/x11_hide.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/shape.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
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

// Takes every event queued on the connection; the damage reports of `damage` are added to `into`.
void take_events(Connection& c, int damage_base, ::Damage damage, ::Region into) {
  ::Display* d = c.get();
  while (!c.broken() && XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (damage_base >= 0 && e.type == damage_base + XDamageNotify) {
      const auto* notify = reinterpret_cast<const XDamageNotifyEvent*>(&e);
      if (notify->damage == damage && into) {
        add_rect(into, notify->area.x, notify->area.y, notify->area.width, notify->area.height);
      }
    }
  }
}

// Waits for events until `deadline`; false when it passed first.
bool wait_events(Connection& c, std::chrono::steady_clock::time_point deadline) {
  ::Display* d = c.get();
  if (XPending(d) > 0) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd fd{ConnectionNumber(d), POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
  return ready > 0;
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
                         std::chrono::steady_clock::time_point deadline) {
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
      auto mine = make_region();
      add_rect(mine.get(), stacking[i].rect.x, stacking[i].rect.y, stacking[i].rect.width, stacking[i].rect.height);
      auto above = make_region();
      for (std::size_t j = i + 1; j < stacking.size(); ++j) {
        const auto& a = stacking[j];
        if (a.viewable && !listed(tops, a.window))
          add_rect(above.get(), a.rect.x, a.rect.y, a.rect.width, a.rect.height);
      }
      XSubtractRegion(mine.get(), above.get(), mine.get());
      XUnionRegion(shown.get(), mine.get(), shown.get());
    }
    auto bounds = make_region();
    add_rect(bounds.get(), area.x, area.y, area.width, area.height);
    XIntersectRegion(shown.get(), bounds.get(), shown.get());
  }

  const bool composited = compositor_running(c);
  XRectangle box{};
  XClipBox(shown.get(), &box);
  std::vector<std::uint32_t> before;
  if (composited && !region_empty(shown.get())) before = snapshot(c, box);

  const int damage_base = damage_event_base(c);
  ::Damage damage = 0;
  if (damage_base >= 0) c.trapped([&] { damage = XDamageCreate(d, c.root(), XDamageReportRawRectangles); });
  take_events(c, -1, 0, nullptr);  // nothing of before the change counts

  const ::Atom opacity_atom = c.atom("_NET_WM_WINDOW_OPACITY");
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
    if (c.trapped([&] { XShapeCombineRectangles(d, w, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded); }) != 0) {
      continue;
    }
    if (composited) {
      if (auto had = c.cardinals(w, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL); had && !had->empty()) {
        s.opacity = (*had)[0];
      }
      const unsigned long clear = 0;
      s.faded = c.trapped([&] {
        XChangeProperty(d, w, opacity_atom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&clear), 1);
      }) == 0;
    }
    saved_.push_back(std::move(s));
  }

  bool settled = region_empty(shown.get()) || damage == 0;
  auto painted = make_region();
  while (!settled && !c.broken()) {
    take_events(c, damage_base, damage, painted.get());
    auto left = make_region();
    XSubtractRegion(shown.get(), painted.get(), left.get());
    if (region_empty(left.get())) {
      // A compositor may have painted once more from what it knew before the change: the area must look
      // different from what the windows showed.
      if (!composited || before.empty() || snapshot(c, box) != before) {
        settled = true;
        break;
      }
      XSubtractRegion(painted.get(), painted.get(), painted.get());
    }
    if (!wait_events(c, deadline)) break;
  }
  if (damage != 0) c.trapped([&] { XDamageDestroy(d, damage); });
  take_events(c, -1, 0, nullptr);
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
    XUnionRegion(hidden.get(), off_root.get(), hidden.get());
  }

  ::Damage damage = 0;
  c.trapped([&] { damage = XDamageCreate(d, top, XDamageReportRawRectangles); });
  if (damage == 0) return false;
  take_events(c, -1, 0, nullptr);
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
    take_events(c, damage_base, damage, painted.get());
    auto left = make_region();
    XSubtractRegion(hidden.get(), painted.get(), left.get());
    if (region_empty(left.get())) {
      painted_all = true;
      break;
    }
    if (!wait_events(c, deadline)) break;
  }
  c.trapped([&] { XDamageDestroy(d, damage); });
  take_events(c, -1, 0, nullptr);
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
