/*
 * Decodes display lists and points from page JSON, builds the query strings of picker and
 * area-picker windows, opens one such window per display, and destroys them by label prefix. Also
 * finds the window under a point and follows an outlined window. WatchState owns at most one
 * watcher thread. That thread lists the on-screen windows, emits the target's frame, state and
 * whether it is gone to a page, then waits about one period, until it is stopped or the window
 * disappears. Window destruction runs on the main thread through run_sync, which the caller waits
 * for.
 */
#include "overlays/on_screen_tools.h"

#include <array>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/runtime.h"
#include "overlays/page_query.h"
#include "page_api/windows.h"

namespace kestrovia::overlays {

namespace {

// Any JSON number, integer or not, is read as a double. `what` names the field in the error.
std::expected<double, std::string> number(const Json& v, std::string_view what) {
  if (!v.is_number()) return std::unexpected(fmt::format("invalid type: expected a number for {}", what));
  return v.get<double>();
}

// Destroys every window whose label starts with `prefix`, except `except`; destroy, not a close request.
void destroy_labelled(host::App& app, std::string_view prefix, const std::optional<std::string>& except,
                      std::string_view target, std::string_view who) {
  // Runs on the main thread while the caller waits. A failed destroy is logged, and the remaining
  // windows are still handled.
  app.main().run_sync([&] {
    for (const auto& w : app.host.windows()) {
      if (!w.label.starts_with(prefix) || (except && w.label == *except)) continue;
      if (auto done = app.host.destroy(w.label); !done) {
        core::log_warn(target, "{}: could not close {}: {}", who, w.label, done.error().message);
      }
    }
  });
}

}  // namespace

// Accepts [id, x, y, width, height] or an object with those keys, ignoring extra keys. The id must
// be an integer from 0 to the largest uint32, so -1 and 1.5 are refused. The frame values may be
// any numbers.
std::expected<CoverDisplay, std::string> decode_cover_display(const Json& v) {
  CoverDisplay d;
  std::array<const Json*, 5> parts{};
  if (v.is_array()) {
    if (v.size() != 5) return std::unexpected(fmt::format("invalid length {}, expected 5 elements", v.size()));
    for (std::size_t i = 0; i < 5; ++i) parts[i] = &v[i];
  } else if (v.is_object()) {
    static constexpr std::array<const char*, 5> keys{"id", "x", "y", "width", "height"};
    for (std::size_t i = 0; i < 5; ++i) {
      auto it = v.find(keys[i]);
      if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", keys[i]));
      parts[i] = &*it;
    }
  } else {
    return std::unexpected(std::string("invalid type: expected a display"));
  }
  if (!parts[0]->is_number_integer() || parts[0]->get<std::int64_t>() < 0 ||
      parts[0]->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("invalid value: expected a display id"));
  }
  d.id = parts[0]->get<std::uint32_t>();
  double* fields[4] = {&d.x, &d.y, &d.width, &d.height};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = number(*parts[i + 1], "a display frame");
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return d;
}

// The first bad element fails the whole list, and no partial list is returned.
std::expected<std::vector<CoverDisplay>, std::string> decode_cover_displays(const Json& v) {
  if (!v.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<CoverDisplay> out;
  for (const auto& item : v) {
    auto d = decode_cover_display(item);
    if (!d) return std::unexpected(d.error());
    out.push_back(*d);
  }
  return out;
}

// Accepts an array of exactly two numbers or an object with x and y, ignoring other keys.
std::expected<std::pair<double, double>, std::string> decode_point(const Json& v) {
  const Json *x = nullptr, *y = nullptr;
  if (v.is_array() && v.size() == 2) {
    x = &v[0];
    y = &v[1];
  } else if (v.is_object() && v.contains("x") && v.contains("y")) {
    x = &v["x"];
    y = &v["y"];
  } else {
    return std::unexpected(std::string("invalid type: expected a point"));
  }
  auto px = number(*x, "x");
  if (!px) return std::unexpected(px.error());
  auto py = number(*y, "y");
  if (!py) return std::unexpected(py.error());
  return std::pair{*px, *py};
}

// Percent-encodes every byte except the RFC 3986 unreserved characters, one byte at a time. For
// example, "a b/é" becomes "a%20b%2F%C3%A9".
std::string query_value(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// includeOwnWindows is written as true or false, and focus=1 is added only for the focused
// display.
std::string picker_query(const CoverDisplay& d, std::string_view capture_kind, bool include_own, bool focus) {
  std::string q =
      fmt::format("display={}&capture={}&includeOwnWindows={}&x={}&y={}&w={}&h={}", d.id, query_value(capture_kind),
                  include_own, query_number(d.x), query_number(d.y), query_number(d.width), query_number(d.height));
  if (focus) q += "&focus=1";
  return q;
}

std::string region_query(const CoverDisplay& d, std::string_view flow, bool blind, bool focus) {
  std::string q = fmt::format("display={}&flow={}&x={}&y={}&w={}&h={}", d.id, query_value(flow), query_number(d.x),
                              query_number(d.y), query_number(d.width), query_number(d.height));
  if (blind) q += "&blind=1";
  if (focus) q += "&focus=1";
  return q;
}

void picker_open(host::App& app, const std::vector<CoverDisplay>& displays, const std::string& capture_kind,
                 std::optional<std::uint32_t> focus_display, bool include_own) {
  for (const auto& d : displays) {
    // Focus goes only to the display matching focus_display. When none matches, no picker is
    // focused, unlike region_open.
    const auto query = picker_query(d, capture_kind, include_own, focus_display == d.id);
    auto opened = page_api::open_window(app, page_api::WindowKind::Picker, fmt::format("picker-{}", d.id), query);
    if (!opened) {
      // A failure is logged, and pickers already opened on other displays stay open.
      core::log_warn(kPickerTarget, "could not open the window picker on display {}: {}", d.id, opened.error().message);
    }
  }
}

void picker_close_all(host::App& app) {
  destroy_labelled(app, "picker-", std::nullopt, kPickerTarget, "picker_close_all");
}

// Only layer-0 windows count, and the first in list order wins. Left and top edges are inside,
// right and bottom are not, so x=100 misses a window at x=0 that is 100 wide.
std::optional<scroll::OnscreenWindow> window_under(const std::vector<scroll::OnscreenWindow>& windows, double x,
                                                   double y) {
  for (const auto& w : windows) {
    if (w.layer != 0) continue;
    if (x >= w.x && x < w.x + w.width && y >= w.y && y < w.y + w.height) return w;
  }
  return std::nullopt;
}

void region_close_except(host::App& app, const std::optional<std::string>& except) {
  destroy_labelled(app, "region-", except, kRegionTarget, "region_close_all");
}

void region_open(host::App& app, const std::vector<CoverDisplay>& displays, const std::string& flow,
                 std::optional<std::uint32_t> focus_display, bool blind) {
  // Clears every area picker first, so a display missing from the new list keeps none.
  region_close_except(app, std::nullopt);
  std::optional<std::uint32_t> focus;
  for (const auto& d : displays) {
    if (focus_display == d.id) focus = d.id;
  }
  // Focus goes to the requested display if it is listed, otherwise to the first. An empty list
  // opens nothing.
  if (!focus && !displays.empty()) focus = displays.front().id;
  for (const auto& d : displays) {
    const auto query = region_query(d, flow, blind, focus == d.id);
    auto opened = page_api::open_window(app, page_api::WindowKind::Region, fmt::format("region-{}", d.id), query);
    if (!opened) {
      core::log_warn(kRegionTarget, "could not open the area picker on display {}: {}", d.id, opened.error().message);
    }
  }
}

// The frame is included only when the target is the first layer-0 window in the list. gone means
// the target is not listed at all. A target behind another window gives frontmost false and gone
// false, with no frame.
Json outline_frame(const std::vector<scroll::OnscreenWindow>& windows, std::uint32_t target, bool* gone) {
  Json j = Json::object();
  const scroll::OnscreenWindow* found = nullptr;
  for (const auto& w : windows) {
    if (w.number == target) {
      found = &w;
      break;
    }
  }
  const scroll::OnscreenWindow* front = nullptr;
  for (const auto& w : windows) {
    if (w.layer == 0) {
      front = &w;
      break;
    }
  }
  const bool frontmost = found && front == found;
  if (frontmost) {
    j["frame"] = Json{{"x", found->x}, {"y", found->y}, {"width", found->width}, {"height", found->height}};
  }
  j["frontmost"] = frontmost;
  j["gone"] = found == nullptr;
  if (gone) *gone = found == nullptr;
  return j;
}

WatchState::~WatchState() {
  stop();
}

// The caller holds mutex_. The thread checks the flag between sleep slices, so the join waits at
// most about a slice plus one listing and emit.
void WatchState::stop_locked() {
  if (!watcher_) return;
  watcher_->stop->store(true);
  if (watcher_->thread.joinable()) watcher_->thread.join();
  watcher_.reset();
}

void WatchState::stop() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

void WatchState::start(host::App& app, const std::string& label, std::uint32_t target) {
  std::lock_guard lock(mutex_);
  stop_locked();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Watcher w{stop, {}};
  // For example, a period of 200 ms gives ten 20 ms slices per round. The 1 ms floor keeps a tiny
  // period from making a zero sleep.
  const auto slice = std::max(period / 10, std::chrono::milliseconds(1));
  try {
    w.thread = std::thread([&app, label, target, stop, slice] {
      core::set_thread_name("outline-watch");
      // The stop flag is checked before the first report.
      if (stop->load()) return;
      while (true) {
        bool gone = false;
        Json frame = outline_frame(scroll::list_onscreen_windows(app), target, &gone);
        app.events().emit_to(label, "outline://frame", frame);
        // The page gets one last report with gone true, then the thread ends on its own.
        if (gone) return;
        for (int i = 0; i < 10 && !stop->load(); ++i) std::this_thread::sleep_for(slice);
        if (stop->load()) return;
      }
    });
  } catch (const std::system_error&) {
    // No reports; the next start or stop clears the entry.
  }
  // Stored even when the thread could not start. stop_locked then only resets the entry, since the
  // empty thread is not joinable.
  watcher_ = std::move(w);
}

core::VoidResult overlays_setup(host::App& app) {
  return app.states.manage(std::make_shared<WatchState>());
}

void overlays_teardown(host::App& app) {
  // Joins any running outline watcher at shutdown.
  if (auto watch = app.states.try_get<WatchState>()) watch->stop();
}

}  // namespace kestrovia::overlays
