/*
 * Opens the shell's windows by kind, or brings back one that is already open under a label.
 * open_window copies the hooks registered in the app state, shows the Dock for regular kinds, and
 * then either calls bring_back for an existing label (navigate, move, show, focus) or calls
 * build_new, which builds the window from new_window_options and then runs per-kind follow-up
 * hooks. Placement rules read display frames in logical points and stored places through the
 * hooks. Kinds that take a frame query get their size and place from x, y, w and h. place_clear_of
 * separately finds a spot beside rectangles a window must not cover.
 */
#include "page_api/windows.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/log.h"
#include "host/url.h"

namespace kestrovia::page_api {

namespace {

using host::Position;
using host::Rgba;
using host::Size;
using host::WindowOptions;

// Fully transparent background for the clear panels.
constexpr Rgba kClear{0, 0, 0, 0};

// Only these kinds read x, y, w and h from their query. For all other kinds those keys are
// ignored.
bool takes_frame_query(WindowKind k) {
  switch (k) {
    case WindowKind::Region:
    case WindowKind::Outline:
    case WindowKind::Picker:
    case WindowKind::Scroll:
    case WindowKind::ScrollPreview:
    case WindowKind::Countdown:
    case WindowKind::Ink:
      return true;
    default:
      return false;
  }
}

// Finite decimal number, the whole text: no blanks, no hexadecimal.
std::optional<double> parse_decimal(std::string_view text) {
  // An empty text is no number, although strtod would read nothing and succeed.
  if (text.empty()) return std::nullopt;
  char first = text[0];
  // strtod skips leading whitespace, so a blank is refused here to keep the whole text a number.
  if (first == ' ' || first == '\t' || first == '\n' || first == '\r' || first == '\f' || first == '\v') return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string s(text);
  for (char c : s) {
    // Refusing x and p shuts out the hexadecimal forms strtod accepts, such as 0x1p3. Infinities
    // and NaN still pass and are refused by the caller.
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;
  }
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Trailing text such as "12abc" stops strtod early, so the whole value is refused rather than
  // read as 12.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// Result of a placement rule. Without a position, centered asks the window system to centre the
// window.
struct Placement {
  std::optional<Position> position;
  Size size;
  std::optional<Size> min_size;
  bool centered = false;
};

// None when there is no input service or it reports no location.
std::optional<platform::PointF> pointer(host::App& app) {
  return app.platform.input ? app.platform.input->pointer_location() : std::nullopt;
}

// The display under the pointer, else the first display, else none when there are no displays. For
// MonitorFrame the name comes along.
template <class F>
std::optional<F> pointer_display(host::App& app, const std::vector<F>& frames) {
  if (auto p = pointer(app)) {
    if (auto d = display_at(frames, p->x, p->y)) return d;
  }
  if (!frames.empty()) return frames.front();
  return std::nullopt;
}

// Tests only the frame's centre against the display's full frame, half-open on the right and
// bottom like display_at.
bool centre_inside(const Frame& f, const DisplayFrame& d) {
  double cx = f.x + f.w / 2, cy = f.y + f.h / 2;
  return d.x <= cx && cx < d.x + d.width && d.y <= cy && cy < d.y + d.height;
}

Placement rule_settings(host::App& app) {
  auto frames = display_frames(app);
  auto display = pointer_display(app, frames);
  // With no display known, the default size is centred by the window system, with an 800x600
  // minimum.
  if (!display) return {std::nullopt, {960, 800}, Size{800, 600}, true};
  double ww = display->work_width, wh = display->work_height;
  // Example: on a 1440x900 work area, the width is min(1392, 960) = 960 and the height is min(820,
  // 800) = 800, and the position is 240 in from the left and 34 down.
  double width = std::min(std::max(ww - 48, 1.0), 960.0);
  // Another 32 points are held back vertically, and the y below subtracts them as well, so there
  // is 32 points more room below the window than above it.
  double height = std::min(std::max(wh - 48 - 32, 1.0), 800.0);
  // The minimum never exceeds the work area less its margins, and it never drops below 1.
  Size min{std::min(std::max(ww - 48, 1.0), 800.0), std::min(std::max(wh - 80, 1.0), 600.0)};
  Position pos{display->work_x + (ww - width) / 2, display->work_y + (wh - height - 32) / 2};
  return {pos, {width, height}, min, false};
}

Placement rule_camera(host::App& app, const WindowHooks& hooks) {
  auto frames = display_frames(app);
  // With no displays there is nothing to fit, so a fixed corner place is used.
  if (frames.empty()) return {Position{24, 24}, {960, 604}, std::nullopt, false};
  // A saved frame is reused only if its centre lies on a display and it fits that display's work
  // area. The first display holding the centre decides, and the break stops the search either way.
  if (auto saved = hooks.camera_window_frame ? hooks.camera_window_frame() : std::nullopt) {
    for (const auto& d : frames) {
      if (centre_inside(*saved, d)) {
        if (saved->w <= d.work_width && saved->h <= d.work_height) {
          return {Position{saved->x, saved->y}, {saved->w, saved->h}, std::nullopt, false};
        }
        break;
      }
    }
  }
  // Otherwise the window is centred on the first display. The 640x420 floor is applied last, so it
  // wins even on a smaller work area, and it matches the minimum size the camera window gets.
  const auto& d = frames.front();
  double width = std::max(std::min(d.work_width - 48, 960.0), 640.0);
  double height = std::max(std::min(d.work_height - 48, 604.0), 420.0);
  return {Position{d.work_x + (d.work_width - width) / 2, d.work_y + (d.work_height - height) / 2}, {width, height},
          std::nullopt, false};
}

std::optional<Position> rule_bubble(host::App& app, const WindowHooks& hooks) {
  auto frames = display_frames(app);
  // No displays: a fixed corner place.
  if (frames.empty()) return Position{24, 24};
  if (auto saved = hooks.bubble_position ? hooks.bubble_position() : std::nullopt) {
    // The point 100 in from each edge is the centre of the 200-point bubble. The saved place
    // counts only if that centre is on some display.
    if (display_at(frames, saved->x + 100, saved->y + 100)) return saved;
  }
  const auto& d = frames.front();
  // Otherwise the bubble goes in the bottom-right corner of the first work area, 24 points in from
  // each edge.
  return Position{d.work_x + d.work_width - 200 - 24, d.work_y + d.work_height - 200 - 24};
}

std::optional<Position> rule_panel(host::App& app) {
  auto frames = display_frames(app);
  // With no displays the position is left to the window system.
  if (frames.empty()) return std::nullopt;
  const auto& d = frames.front();
  // Centres the 280x38 panel horizontally and leaves 24 points beneath it.
  return Position{d.work_x + (d.work_width - 280) / 2, d.work_y + d.work_height - 38 - 24};
}

Frame rule_teleprompter(host::App& app, const WindowHooks& hooks) {
  // Monitor frames carry the display name, which keys the teleprompter's stored frame, so each
  // display keeps its own.
  auto frames = monitor_frames(app);
  auto display = pointer_display(app, frames);
  if (!display) return {24, 24, 520, 160};
  std::optional<Frame> saved = hooks.teleprompter_frame ? hooks.teleprompter_frame(display->name) : std::nullopt;
  return teleprompter_default_frame(saved, *display);
}

// The query member "focus=1" marks the one picker of a set that takes the keyboard.
bool has_focus_flag(const std::optional<std::string>& query) {
  if (!query) return false;
  std::string_view q(*query);
  if (q.starts_with('?')) q.remove_prefix(1);
  while (!q.empty()) {
    const auto amp = q.find('&');
    if (q.substr(0, amp) == "focus=1") return true;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return false;
}

// The common base for borderless, transparent, always-on-top windows. Callers override fields
// afterwards, as the teleprompter does for resizing.
void make_clear_panel(WindowOptions& o) {
  o.resizable = false;
  o.decorated = false;
  o.transparent = true;
  o.always_on_top = true;
  o.background = kClear;
}

WindowOptions new_window_options(host::App& app, WindowKind kind, const std::optional<std::string>& query,
                                 const WindowHooks& hooks) {
  WindowOptions o;
  o.kind = std::string(kind_name(kind));
  o.page = page_address(kind, query);
  o.title = std::string(kind_title(kind));
  o.init_script = hooks.accent_script ? hooks.accent_script() : std::string();

  std::optional<Frame> frame;
  // The frame is parsed only for frame-query kinds, so x, y, w and h on any other kind change
  // nothing.
  if (takes_frame_query(kind)) frame = parse_frame_query(query);
  // A query frame sets both the size and the position and leaves the window uncentred. Without
  // one, the fallback size is used, with centring only where asked.
  auto frame_or = [&](Size fallback, bool centre_fallback = false) {
    if (frame) {
      o.inner_size = {frame->w, frame->h};
      o.position = Position{frame->x, frame->y};
    } else {
      o.inner_size = fallback;
      o.centered = centre_fallback;
    }
  };

  switch (kind) {
    case WindowKind::Home:
      o.inner_size = {540, 700};
      o.centered = true;
      o.resizable = false;
      o.title_bar = host::TitleBarStyle::Transparent;
      o.hidden_title = true;
      o.full_size_content = true;
      o.traffic_lights = Position{16, 20};
      o.accept_first_mouse = true;
      break;
    case WindowKind::Settings: {
      auto p = rule_settings(app);
      o.inner_size = p.size;
      o.min_size = p.min_size;
      o.position = p.position;
      o.centered = p.centered;
      break;
    }
    case WindowKind::Studio:
      o.inner_size = {1440, 900};
      o.min_size = Size{1024, 680};
      o.centered = true;
      o.background_throttling = false;
      break;
    case WindowKind::Recorder:
      o.inner_size = {1100, 760};
      o.min_size = Size{900, 640};
      o.centered = true;
      break;
    case WindowKind::Region:
      make_clear_panel(o);
      o.accept_first_mouse = true;
      o.focused = has_focus_flag(query);
      if (frame) {
        // A frame is present here, so the empty fallback is never used. Without a frame, the
        // region window is maximized instead.
        frame_or({});
      } else {
        o.maximized = true;
      }
      break;
    case WindowKind::Permissions:
      o.inner_size = {560, 640};
      o.centered = true;
      o.resizable = false;
      break;
    case WindowKind::Panel:
      make_clear_panel(o);
      o.inner_size = {280, 38};
      o.position = rule_panel(app);
      o.focused = false;
      o.accept_first_mouse = true;
      break;
    case WindowKind::Worker:
    case WindowKind::Agent:
      o.inner_size = {1, 1};
      o.resizable = false;
      o.decorated = false;
      // A background page: it never shows, so it never takes the keyboard, and a window the person asked for
      // while it opened comes up in front all the same.
      o.focused = false;
      // Agent is the only background page exempt from throttling.
      o.background_throttling = kind != WindowKind::Agent;
      break;
    case WindowKind::Bubble:
      make_clear_panel(o);
      o.inner_size = {200, 200};
      o.position = rule_bubble(app, hooks);
      o.visible_on_all_workspaces = true;
      o.accept_first_mouse = true;
      break;
    case WindowKind::Outline:
      make_clear_panel(o);
      frame_or({1, 1});
      // It only draws around another application's window, which keeps the keyboard.
      o.focused = false;
      break;
    case WindowKind::Picker:
      make_clear_panel(o);
      frame_or({1, 1});
      o.accept_first_mouse = true;
      // Only the picker on the display the user works on takes the keyboard (for Escape).
      o.focused = has_focus_flag(query);
      break;
    case WindowKind::Tray:
      make_clear_panel(o);
      o.inner_size = {260, 248};
      o.position = hooks.tray_place ? hooks.tray_place() : std::nullopt;
      o.shadow = true;
      o.accept_first_mouse = true;
      o.effect = "hud-window, active, radius 12";
      break;
    case WindowKind::Scroll:
      make_clear_panel(o);
      frame_or({280, 38});
      o.focused = false;
      o.accept_first_mouse = true;
      break;
    case WindowKind::ScrollPreview:
      make_clear_panel(o);
      frame_or({162, 240});
      // The place hook runs only when the query gave no frame, and it receives the fallback size
      // that was just set.
      if (!frame && hooks.scroll_preview_place) o.position = hooks.scroll_preview_place(o.inner_size);
      o.focused = false;
      break;
    case WindowKind::Countdown:
      make_clear_panel(o);
      frame_or({260, 260}, /*centre_fallback=*/true);
      o.focused = false;
      o.shadow = false;
      break;
    case WindowKind::Ink:
      make_clear_panel(o);
      frame_or({1, 1});
      o.focused = false;
      o.accept_first_mouse = true;
      break;
    case WindowKind::Camera: {
      auto p = rule_camera(app, hooks);
      o.inner_size = p.size;
      o.position = p.position;
      // Matches the 640x420 floor of rule_camera.
      o.min_size = Size{640, 420};
      o.accept_first_mouse = true;
      break;
    }
    case WindowKind::Update:
      o.inner_size = {440, 160};
      o.centered = true;
      o.resizable = false;
      o.title_bar = host::TitleBarStyle::Transparent;
      o.hidden_title = true;
      o.full_size_content = true;
      // A substring search, unlike has_focus_flag: any query containing focus=0 anywhere opens the
      // window unfocused, and every other query focuses it.
      o.focused = !(query && query->find("focus=0") != std::string::npos);
      break;
    case WindowKind::About:
      o.inner_size = {300, 300};
      o.centered = true;
      o.resizable = false;
      o.minimizable = false;
      o.maximizable = false;
      o.title_bar = host::TitleBarStyle::Transparent;
      o.hidden_title = true;
      o.full_size_content = true;
      break;
    case WindowKind::Teleprompter: {
      auto f = rule_teleprompter(app, hooks);
      make_clear_panel(o);
      // Turns resizing back on after make_clear_panel turned it off.
      o.resizable = true;
      o.inner_size = {f.w, f.h};
      o.position = Position{f.x, f.y};
      o.min_size = Size{320, 96};
      o.focused = false;
      o.visible_on_all_workspaces = true;
      o.accept_first_mouse = true;
      break;
    }
  }
  return o;
}

// A copy of the registered hooks, or an empty set when none are registered, so each empty member
// is simply skipped.
WindowHooks hooks_of(host::App& app) {
  auto hooks = app.states.try_get<WindowHooks>();
  return hooks ? *hooks : WindowHooks{};
}

core::Result<std::string> bring_back(host::App& app, WindowKind kind, const std::string& label,
                                     const std::optional<std::string>& query, const std::string& address,
                                     const WindowHooks& hooks) {
  auto& host = app.host;
  // These kinds are returned as they stand: not navigated, shown or focused.
  if (kind == WindowKind::Worker || kind == WindowKind::Agent || kind == WindowKind::Bubble ||
      kind == WindowKind::Teleprompter) {
    return label;
  }
  // Only a given query re-navigates. The page address is resolved from the root of the window's
  // current URL.
  if (query) {
    auto current = host.current_url(label);
    if (!current) return core::fail(core::AppError::shell(current.error().message));
    auto base = host::parse_url(*current);
    if (!base) return core::fail(core::AppError::invalid(base.error().message));
    auto target = host::resolve_absolute_path(*base, "/" + address);
    if (!target) return core::fail(core::AppError::invalid(target.error().message));
    std::string target_text = target->to_string();
    // Studio is not reloaded when the target has the same path and query, so the page keeps its
    // state. Every other kind always navigates.
    if (kind != WindowKind::Studio || !same_page(*current, target_text)) {
      if (auto done = host.navigate(label, target_text); !done) {
        return core::fail(core::AppError::shell(done.error().message));
      }
    }
  }
  // Countdown and Ink keep their place when reused. The other frame-query kinds move and resize to
  // the query's frame, and failures there are ignored.
  if (takes_frame_query(kind) && kind != WindowKind::Countdown && kind != WindowKind::Ink) {
    if (auto f = parse_frame_query(query)) {
      (void)host.set_position(label, {f->x, f->y});
      (void)host.set_size(label, {f->w, f->h});
    }
  }
  if (kind == WindowKind::Tray) {
    // The tray is placed again on each return, and then made to follow.
    if (auto where = hooks.tray_place ? hooks.tray_place() : std::nullopt) (void)host.set_position(label, *where);
    if (hooks.tray_follow) hooks.tray_follow();
  }
  (void)host.unminimize(label);
  // A show failure ends the call with an error, but unminimizing before it may fail silently.
  if (auto done = host.show(label); !done) return core::fail(core::AppError::shell(done.error().message));
  // A drawing layer sits over the recorded application, which keeps the keyboard.
  if (kind == WindowKind::Ink) return label;
  if (auto done = host.set_focus(label); !done) return core::fail(core::AppError::shell(done.error().message));
  return label;
}

core::Result<std::string> build_new(host::App& app, WindowKind kind, const std::string& label,
                                    const std::optional<std::string>& query, const WindowHooks& hooks) {
  auto& host = app.host;
  if (auto built = host.build_window(label, new_window_options(app, kind, query, hooks)); !built) {
    return core::fail(core::AppError::shell(built.error().message));
  }
  // Worker and Agent get none of the follow-up below.
  if (is_overlay(kind)) return label;

  if (is_panel(kind) && hooks.fullscreen_panel_apply) {
    // The hook runs later on the main event loop. If posting fails, only a warning is logged, and
    // the window is still returned.
    if (!app.main().post([f = hooks.fullscreen_panel_apply, label] { f(label); })) {
      core::log_warn("kestrovia_lib::fullscreen_panel", "fullscreen panel: {}", "the event loop is not running");
    }
  }
  // Region takes the mouse. Outline, preview, countdown and ink let clicks pass through to what
  // lies beneath.
  if (kind == WindowKind::Region) {
    (void)host.set_ignore_mouse(label, false);
  } else if (kind == WindowKind::Outline || kind == WindowKind::ScrollPreview || kind == WindowKind::Countdown ||
             kind == WindowKind::Ink) {
    (void)host.set_ignore_mouse(label, true);
  }
  if (kind == WindowKind::Update && hooks.hide_window_buttons) hooks.hide_window_buttons(label);
  if (kind == WindowKind::Tray && hooks.tray_follow) hooks.tray_follow();
  switch (kind) {
    case WindowKind::Tray:
    case WindowKind::Home:
    case WindowKind::Settings:
    case WindowKind::Studio:
    case WindowKind::Recorder:
    case WindowKind::Permissions:
    case WindowKind::Update:
    case WindowKind::About:
      // Posted to the main loop for these kinds, like the fullscreen hook. Failing to post only
      // logs.
      if (hooks.note_own_window && !app.main().post([f = hooks.note_own_window, label] { f(label); })) {
        core::log_warn("kestrovia_lib::capture", "capture: could not note {}: {}", label, "the event loop is not running");
      }
      break;
    default:
      break;
  }
  switch (kind) {
    case WindowKind::Home:
    case WindowKind::Studio:
    case WindowKind::Recorder:
    case WindowKind::Region:
    case WindowKind::Camera:
      // Called directly, on the calling thread, unlike the posted hooks.
      if (hooks.bubble_refresh) hooks.bubble_refresh();
      break;
    default:
      break;
  }
  // Only the regular kinds get the theme.
  if (is_regular(kind) && hooks.apply_theme) hooks.apply_theme(kind, label);
  return label;
}

}  // namespace

// Explicit titles come first. Every other kind is titled by whether its bit is in the panel mask.
std::string_view kind_title(WindowKind k) {
  switch (k) {
    case WindowKind::Settings: return "Settings";
    case WindowKind::Worker:
    case WindowKind::Agent: return "Kestrovia Overlay";
    case WindowKind::Camera: return "Camera only";
    case WindowKind::Update: return "Software Update";
    case WindowKind::About: return "About Kestrovia";
    default: return is_panel(k) ? "Kestrovia Panel" : "Kestrovia";
  }
}

std::optional<Frame> parse_frame_query(std::optional<std::string_view> query) {
  // No query means no frame.
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (rest.starts_with('?')) rest.remove_prefix(1);
  // Each key keeps its last occurrence: a later invalid value clears an earlier valid one, so
  // "x=1&x=abc" yields no frame.
  struct Seen {
    bool seen = false;
    std::optional<double> value;
  } x, y, w, h;
  for (;;) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    // A member without = is skipped, and unknown keys are ignored.
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      std::string_view key = part.substr(0, eq);
      Seen* slot = key == "x" ? &x : key == "y" ? &y : key == "w" ? &w : key == "h" ? &h : nullptr;
      if (slot) {
        auto v = parse_decimal(part.substr(eq + 1));
        slot->seen = true;
        // The finiteness check refuses the inf and nan that strtod accepts.
        slot->value = v && std::isfinite(*v) ? v : std::nullopt;
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // All four values must be present. Example: "?x=10&y=20&w=300&h=200" gives Frame{10, 20, 300,
  // 200}, while w=0.5 gives none.
  if (!x.value || !y.value || !w.value || !h.value) return std::nullopt;
  if (*w.value < 1 || *h.value < 1) return std::nullopt;
  return Frame{*x.value, *y.value, *w.value, *h.value};
}

bool same_page(std::string_view a, std::string_view b) {
  auto ua = host::parse_url(a);
  auto ub = host::parse_url(b);
  // Unparseable addresses count as different pages, so Studio navigates.
  if (!ua || !ub) return false;
  return ua->path == ub->path && ua->query == ub->query;
}

Frame teleprompter_default_frame(const std::optional<Frame>& saved, const DisplayFrame& d) {
  // A saved frame is kept only when its centre is on this display and it fits the work area.
  if (saved && centre_inside(*saved, d) && saved->w <= d.work_width && saved->h <= d.work_height) return *saved;
  // Otherwise the width is between 320 and 520 and the height between 96 and 160. Example: a
  // 1440-wide work area at 0 gives width 520 and x 460.
  double width = std::max(std::min(d.work_width - 48, 520.0), 320.0);
  double height = std::max(std::min(d.work_height - 48, 160.0), 96.0);
  double x = d.work_x + (d.work_width - width) / 2;
  // Keeps the left edge inside the work area. When the window is wider than the area, the upper
  // bound falls back to the area's left edge.
  x = std::clamp(x, d.work_x, std::max(d.work_x + d.work_width - width, d.work_x));
  // The window sits 8 points below the top of the work area.
  return {x, d.work_y + 8, width, height};
}

std::string page_address(WindowKind kind, const std::optional<std::string>& query) {
  std::string page(kind_page(kind));
  if (query && !query->empty()) {
    std::string_view rest = *query;
    while (rest.starts_with('?')) rest.remove_prefix(1);
    return page + "?" + std::string(rest);
  }
  return page;
}

core::Result<std::string> open_window(host::App& app, WindowKind kind, const std::string& label,
                                      const std::optional<std::string>& query) {
  auto hooks = hooks_of(app);
  // The Dock is shown before either path, for regular kinds only.
  if (is_regular(kind) && hooks.dock_show) hooks.dock_show(true);
  std::string address = page_address(kind, query);
  // Only the label decides: an existing window is brought back without its kind being compared.
  if (app.host.window(label)) return bring_back(app, kind, label, query, address, hooks);
  return build_new(app, kind, label, query, hooks);
}

std::optional<host::Position> place_clear_of(const std::vector<Frame>& avoid, host::Size size,
                                             const std::vector<DisplayFrame>& displays) {
  constexpr double kGap = 12;
  const double w = size.width, h = size.height;
  // Open-interval overlap, so rectangles that merely touch do not meet.
  auto meets = [](const Frame& a, double x, double y, double width, double height) {
    return a.x < x + width && x < a.x + a.w && a.y < y + height && y < a.y + a.h;
  };
  // The window must lie wholly inside the work area and overlap no avoided rectangle.
  auto fits = [&](const DisplayFrame& d, double x, double y) {
    if (x < d.work_x || y < d.work_y || x + w > d.work_x + d.work_width || y + h > d.work_y + d.work_height) {
      return false;
    }
    return std::none_of(avoid.begin(), avoid.end(), [&](const Frame& a) { return meets(a, x, y, w, h); });
  };
  auto clamp_into = [&](const DisplayFrame& d, double v, bool horizontal) {
    const double lo = horizontal ? d.work_x : d.work_y;
    const double hi = horizontal ? d.work_x + d.work_width - w : d.work_y + d.work_height - h;
    // On each axis, keeps the window inside the work area. If the window is larger than the area,
    // it goes to the area's start.
    return hi < lo ? lo : std::clamp(v, lo, hi);
  };
  if (displays.empty()) return std::nullopt;
  std::vector<const DisplayFrame*> order;
  // Spots beside the rectangles are tried only on displays whose full frame the first avoided
  // rectangle touches, in display order.
  if (!avoid.empty()) {
    const Frame& first = avoid.front();
    for (const auto& d : displays) {
      if (meets(first, d.x, d.y, d.width, d.height)) order.push_back(&d);
    }
    // Beside each avoided rectangle in turn (the captured one first): right, below, left, above.
    for (const DisplayFrame* d : order) {
      for (const Frame& a : avoid) {
        // Example: a = {100, 100, 400, 300}, size 200x150. The right spot is x 512 with y clamped
        // from 100. The spot below is x 200 (clamped), y 412.
        const std::pair<double, double> spots[] = {
            {a.x + a.w + kGap, clamp_into(*d, a.y, false)},
            {clamp_into(*d, a.x + (a.w - w) / 2, true), a.y + a.h + kGap},
            {a.x - kGap - w, clamp_into(*d, a.y, false)},
            {clamp_into(*d, a.x + (a.w - w) / 2, true), a.y - kGap - h},
        };
        for (const auto& [x, y] : spots) {
          if (fits(*d, x, y)) return host::Position{x, y};
        }
      }
    }
  }
  // Displays already tried are skipped. On the others the window sits at the bottom centre, 24
  // points up. If nothing fits anywhere, there is no place.
  for (const auto& d : displays) {
    if (std::find(order.begin(), order.end(), &d) != order.end()) continue;
    const double x = d.work_x + (d.work_width - w) / 2, y = d.work_y + d.work_height - h - 24;
    if (fits(d, x, y)) return host::Position{x, y};
  }
  return std::nullopt;
}

}  // namespace kestrovia::page_api
