/*
 * Reads what the desktop shows from one X connection: the Xft.dpi scale, XRandR monitors with
 * their share of the EWMH work area, and the stacked windows with their level, visibility, title
 * and owning process. read_desktop reads the scale first because monitor and window frames are
 * turned into points with it, while DesktopWindow keeps the raw pixels for grabbing. Requests that
 * can fail run inside Connection::trapped; a window that disappears mid-walk is skipped, and a
 * broken connection ends the loops early with what was gathered.
 */
#include "platform/linux/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace kestrovia::platform::x11 {

namespace {

// Window levels as the capture targets count them: ordinary windows 0, anything kept above them higher.
constexpr std::int32_t kBelowLevel = -1;
constexpr std::int32_t kFloatingLevel = 3;
constexpr std::int32_t kDockLevel = 20;
constexpr std::int32_t kStatusLevel = 25;
constexpr std::int32_t kPopUpLevel = 101;

// The EWMH _NET_WM_DESKTOP value for a window shown on every desktop.
constexpr unsigned long kAllDesktops = 0xFFFFFFFFul;

// Each pixel value is divided by the scale; at scale 1.5, x = 300 becomes 200 points.
CaptureRect to_points(int x, int y, int width, int height, double scale) {
  return {x / scale, y / scale, width / scale, height / scale};
}

// Edges, with x1 and y1 one past the last pixel (x0 + width), so width is x1 - x0.
struct Rect {
  long x0, y0, x1, y1;
};

}  // namespace

double read_scale(Connection& c) {
  const char* resources = XResourceManagerString(c.get());
  if (!resources) return 1;
  // Lines "name:\tvalue"; only Xft.dpi matters here.
  const char* at = std::strstr(resources, "Xft.dpi:");
  while (at && at != resources && at[-1] != '\n') at = std::strstr(at + 1, "Xft.dpi:");
  if (!at) return 1;
  // Skips the 8 characters of "Xft.dpi:"; strtod skips the tab and yields 0 for no number, which
  // the range check then rejects.
  const double dpi = std::strtod(at + 8, nullptr);
  // Written negated so that NaN is rejected too; "Xft.dpi: 144" gives 144 / 96 = 1.5.
  if (!(dpi >= 48 && dpi <= 960)) return 1;
  return dpi / 96.0;
}

std::vector<Monitor> read_monitors(Connection& c, double scale) {
  ::Display* d = c.get();
  std::vector<Monitor> out;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(d, &event_base, &error_base)) {
    int count = 0;
    XRRMonitorInfo* monitors = nullptr;
    // On a trapped error `monitors` stays null and the loop below runs no times.
    c.trapped([&] { monitors = XRRGetMonitors(d, c.root(), True, &count); });
    for (int i = 0; monitors && !c.broken() && i < count; ++i) {
      const auto& m = monitors[i];
      if (m.width <= 0 || m.height <= 0) continue;
      Monitor mon;
      // An output's XID stays the same while it is connected; a monitor without outputs gets its place.
      mon.id = m.noutput > 0 ? static_cast<std::uint32_t>(m.outputs[0]) : static_cast<std::uint32_t>(i + 1);
      if (m.name != 0) {
        if (char* name = XGetAtomName(d, m.name)) {
          mon.name = std::string(name);
          XFree(name);
        }
      }
      mon.x = m.x;
      mon.y = m.y;
      mon.width = static_cast<std::uint32_t>(m.width);
      mon.height = static_cast<std::uint32_t>(m.height);
      mon.scale = scale;
      // The primary monitor comes first, as the main display does elsewhere.
      if (m.primary) {
        out.insert(out.begin(), mon);
      } else {
        out.push_back(mon);
      }
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  // A lost server gives no monitors at all, not the whole-root fallback below.
  if (c.broken()) return {};
  // No usable XRandR monitor: the root window becomes one monitor at 0,0 with id 1.
  if (out.empty()) {
    XWindowAttributes root{};
    if (XGetWindowAttributes(d, c.root(), &root)) {
      Monitor mon;
      mon.id = 1;
      mon.width = static_cast<std::uint32_t>(root.width);
      mon.height = static_cast<std::uint32_t>(root.height);
      mon.scale = scale;
      out.push_back(mon);
    }
  }

  // The work area is one rectangle for the whole desktop; each monitor gets its share of it.
  std::optional<Rect> work;
  if (auto area = c.cardinals(c.root(), "_NET_WORKAREA", XA_CARDINAL); area && area->size() >= 4) {
    std::size_t desktop = 0;
    if (auto current = c.cardinals(c.root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL); current && !current->empty()) {
      desktop = (*current)[0];
    }
    // A current desktop past the end of the array falls back to the first; with 8 items (two
    // desktops) and desktop 2, 2*4+3 = 11 >= 8 selects 0.
    if (desktop * 4 + 3 >= area->size()) desktop = 0;
    const auto* a = area->data() + desktop * 4;
    work = Rect{static_cast<long>(a[0]), static_cast<long>(a[1]), static_cast<long>(a[0] + a[2]),
                static_cast<long>(a[1] + a[3])};
  }
  for (auto& m : out) {
    Rect r{m.x, m.y, m.x + static_cast<long>(m.width), m.y + static_cast<long>(m.height)};
    if (work) {
      // The work area is clipped to the monitor; 1920x1080 at 0,0 with a work area from 0,32 to
      // 1920,1080 gives work_y 32 and work_height 1048.
      Rect i{std::max(r.x0, work->x0), std::max(r.y0, work->y0), std::min(r.x1, work->x1), std::min(r.y1, work->y1)};
      // A monitor wholly outside the work area keeps its whole rectangle as its work area.
      if (i.x1 > i.x0 && i.y1 > i.y0) r = i;
    }
    m.work_x = static_cast<std::int32_t>(r.x0);
    m.work_y = static_cast<std::int32_t>(r.y0);
    m.work_width = static_cast<std::uint32_t>(r.x1 - r.x0);
    m.work_height = static_cast<std::uint32_t>(r.y1 - r.y0);
  }
  return out;
}

// argv[0] is read up to the first NUL of cmdline and cut to its file name, so "/usr/bin/editor"
// gives "editor"; comm is used when cmdline is empty or unreadable.
std::optional<std::string> process_name(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream cmdline(base + "/cmdline", std::ios::binary);
  std::string argv0;
  if (cmdline) std::getline(cmdline, argv0, '\0');
  if (!argv0.empty()) {
    auto slash = argv0.rfind('/');
    std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    if (!name.empty()) return name;
  }
  std::ifstream comm(base + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}

std::optional<DesktopWindow> locate_window(Connection& c, ::Window window, double scale) {
  XWindowAttributes attributes{};
  int x = 0, y = 0;
  ::Window child = 0;
  Status got = 0;
  Bool translated = False;
  // Both requests share one trap and one round trip; the translation is asked only when the
  // attributes were found.
  int error = c.trapped([&] {
    got = XGetWindowAttributes(c.get(), window, &attributes);
    // The origin is the client window's own, not that of any frame a window manager puts around
    // it.
    if (got) translated = XTranslateCoordinates(c.get(), window, c.root(), 0, 0, &x, &y, &child);
  });
  if (error != 0 || !got || !translated) return std::nullopt;
  DesktopWindow w;
  w.window = window;
  w.x = x;
  w.y = y;
  w.width = attributes.width;
  w.height = attributes.height;
  w.viewable = attributes.map_state == IsViewable;
  w.info.id = static_cast<std::uint32_t>(window);
  w.info.frame = to_points(x, y, attributes.width, attributes.height, scale);
  return w;
}

Desktop read_desktop(Connection& c) {
  ::Display* d = c.get();
  Desktop desktop;
  // A lost server yields an empty desktop at scale 1.
  if (c.broken()) return desktop;
  desktop.scale = read_scale(c);
  XWindowAttributes root{};
  if (XGetWindowAttributes(d, c.root(), &root)) {
    desktop.root_width = root.width;
    desktop.root_height = root.height;
  }
  desktop.monitors = read_monitors(c, desktop.scale);
  for (const auto& m : desktop.monitors) {
    desktop.content.displays.push_back(
        {m.id, to_points(m.x, m.y, static_cast<int>(m.width), static_cast<int>(m.height), desktop.scale)});
  }

  // Bottom to top, as both sources list them.
  std::vector<::Window> stacking;
  bool managed = false;
  if (auto clients = c.cardinals(c.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW); clients && !clients->empty()) {
    // With the EWMH list, unmapped clients (minimized or on another desktop) stay listed and are
    // marked off screen; without it only viewable root children count.
    managed = true;
    stacking.assign(clients->begin(), clients->end());
  } else {
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    c.trapped([&] {
      if (!XQueryTree(d, c.root(), &root_return, &parent, &children, &count)) children = nullptr;
    });
    if (children) {
      stacking.assign(children, children + count);
      XFree(children);
    }
  }

  std::optional<unsigned long> current_desktop;
  if (auto current = c.cardinals(c.root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL); current && !current->empty()) {
    current_desktop = (*current)[0];
  }
  const ::Atom type_desktop = c.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  const ::Atom type_dock = c.atom("_NET_WM_WINDOW_TYPE_DOCK");
  const ::Atom type_notification = c.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
  const std::set<::Atom> pop_up_types = {
      c.atom("_NET_WM_WINDOW_TYPE_MENU"),       c.atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"),
      c.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU"), c.atom("_NET_WM_WINDOW_TYPE_COMBO"),
      c.atom("_NET_WM_WINDOW_TYPE_TOOLTIP"),    c.atom("_NET_WM_WINDOW_TYPE_DND")};
  const ::Atom state_above = c.atom("_NET_WM_STATE_ABOVE");
  const ::Atom state_below = c.atom("_NET_WM_STATE_BELOW");
  const ::Atom state_hidden = c.atom("_NET_WM_STATE_HIDDEN");

  std::set<std::int32_t> listed_pids;
  // Both sources list bottom to top, so walking backwards yields windows front to back.
  for (auto it = stacking.rbegin(); it != stacking.rend() && !c.broken(); ++it) {
    const ::Window window = *it;
    XWindowAttributes attributes{};
    if (c.trapped([&] {
          // A failed call without an X error clears c_class so the next check skips the window.
          if (!XGetWindowAttributes(d, window, &attributes)) attributes.c_class = 0;
        }) != 0) {
      continue;  // gone while we were looking
    }
    // InputOnly windows have no pixels to capture.
    if (attributes.c_class != InputOutput) continue;
    if (!managed && attributes.map_state != IsViewable) continue;

    auto types = c.cardinals(window, "_NET_WM_WINDOW_TYPE", XA_ATOM).value_or(std::vector<unsigned long>{});
    auto has_type = [&](::Atom a) { return std::find(types.begin(), types.end(), a) != types.end(); };
    if (has_type(type_desktop)) continue;
    auto states = c.cardinals(window, "_NET_WM_STATE", XA_ATOM).value_or(std::vector<unsigned long>{});
    auto has_state = [&](::Atom a) { return std::find(states.begin(), states.end(), a) != states.end(); };

    auto located = locate_window(c, window, desktop.scale);
    if (!located) continue;
    DesktopWindow w = *located;

    // The first match wins: a dock with _NET_WM_STATE_ABOVE gets the dock level, not the floating
    // one; unmanaged override-redirect windows count as pop-ups.
    std::int32_t layer = 0;
    if (std::any_of(types.begin(), types.end(), [&](unsigned long t) { return pop_up_types.count(t) > 0; }) ||
        (!managed && attributes.override_redirect)) {
      layer = kPopUpLevel;
    } else if (has_type(type_notification)) {
      layer = kStatusLevel;
    } else if (has_type(type_dock)) {
      layer = kDockLevel;
    } else if (has_state(state_above)) {
      layer = kFloatingLevel;
    } else if (has_state(state_below)) {
      layer = kBelowLevel;
    }
    w.info.layer = layer;

    bool on_desktop = true;
    // A window or root without a desktop number counts as on the current desktop.
    if (auto on = c.cardinals(window, "_NET_WM_DESKTOP", XA_CARDINAL); on && !on->empty() && current_desktop) {
      on_desktop = (*on)[0] == kAllDesktops || (*on)[0] == *current_desktop;
    }
    w.info.on_screen = w.viewable && on_desktop && !has_state(state_hidden);

    w.info.title = c.utf8(window, "_NET_WM_NAME");
    if (!w.info.title) w.info.title = c.wm_name(window);

    // Only pids that fit a positive int32 are taken, so the cast below keeps their value.
    if (auto pid = c.cardinals(window, "_NET_WM_PID", XA_CARDINAL);
        pid && !pid->empty() && (*pid)[0] > 0 && (*pid)[0] <= 0x7FFFFFFF) {
      ShareableApplication owner;
      owner.pid = static_cast<std::int32_t>((*pid)[0]);
      if (auto name = process_name(owner.pid)) {
        owner.name = *name;
      } else {
        XClassHint hint{};
        if (c.trapped([&] {
              if (!XGetClassHint(d, window, &hint)) hint = {};
            }) == 0 &&
            hint.res_class) {
          owner.name = hint.res_class;
        }
        if (hint.res_class) XFree(hint.res_class);
        if (hint.res_name) XFree(hint.res_name);
      }
      w.info.owner = owner;
      // Each process is listed once, in the order of its frontmost window.
      if (listed_pids.insert(owner.pid).second) desktop.content.applications.push_back(owner);
    }
    desktop.content.windows.push_back(w.info);
    desktop.windows.push_back(std::move(w));
  }
  return desktop;
}

}  // namespace kestrovia::platform::x11
