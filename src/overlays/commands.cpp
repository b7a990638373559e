/*
 * Registers the page commands of the window picker, the area picker and the window outline,
 * passing decoded page arguments to the on-screen tools functions. Opening windows and hit-testing
 * run on the blocking pool through on_blocking_pool and answer later through the responder.
 * Closing windows and the outline watch answer at once. CoverDisplay and GlobalPoint get
 * JsonDecode specialisations so the Arg descriptors can read them from page JSON. Both outline
 * commands share the managed WatchState, whose start replaces any watch already running.
 */
#include "overlays/commands.h"

#include "capture/targets.h"
#include "overlays/on_screen_tools.h"
#include "page_api/blocking.h"

namespace kestrovia::overlays {

// A point in global screen coordinates, as the page sends it for a hit test.
struct GlobalPoint {
  double x = 0, y = 0;
};

}  // namespace kestrovia::overlays

// Lets this type be decoded from page JSON through decode_cover_display, which accepts either a
// five-element array or an object with id, x, y, width and height.
template <>
struct kestrovia::core::JsonDecode<kestrovia::overlays::CoverDisplay> {
  static std::expected<kestrovia::overlays::CoverDisplay, std::string> decode(const Json& v) {
    return kestrovia::overlays::decode_cover_display(v);
  }
};

template <>
struct kestrovia::core::JsonDecode<kestrovia::overlays::GlobalPoint> {
  // decode_point accepts either [x, y] or an object with x and y. Its error text is passed through
  // unchanged.
  static std::expected<kestrovia::overlays::GlobalPoint, std::string> decode(const Json& v) {
    auto p = kestrovia::overlays::decode_point(v);
    if (!p) return std::unexpected(p.error());
    return kestrovia::overlays::GlobalPoint{p->first, p->second};
  }
};

namespace kestrovia::overlays {

namespace {

using host::App;
using page_api::AppHandle;
using page_api::Arg;
using page_api::Deferred;
using page_api::OptionalArg;
using page_api::Respond;
using page_api::State;

// Takes the first layer-0 window containing the point, in the order list_onscreen_windows gives,
// and looks it up as a window capture target. The answer is null when no window is under the point
// or the lookup finds nothing. A failed lookup becomes an error result.
core::Result<Json> hit_test(App& app, GlobalPoint point, bool include_own) {
  auto under = window_under(scroll::list_onscreen_windows(app), point.x, point.y);
  if (!under) return Json(nullptr);
  auto target = capture::capture_find_target(app, capture::TargetKind::Window, under->number, include_own);
  if (!target) return core::fail(target.error());
  if (!*target) return Json(nullptr);
  return (*target)->to_json();
}

}  // namespace

void register_commands(page_api::CommandTable& table) {
  // The closure runs later on a pool thread, so the displays and strings are captured by value and
  // only app by reference. includeOwnWindows defaults to false, and the command answers null.
  table.add(page_api::async_command(
      "picker_open",
      [](App& app, std::vector<CoverDisplay> displays, std::string capture_kind, std::optional<std::uint32_t> focus,
         std::optional<bool> include_own, host::Responder& respond) -> Deferred {
        return page_api::on_blocking_pool(app, respond, "{}", [&app, displays, capture_kind, focus, include_own] {
          picker_open(app, displays, capture_kind, focus, include_own.value_or(false));
          return core::Result<Json>(Json(nullptr));
        });
      },
      AppHandle{}, Arg<std::vector<CoverDisplay>>{"displays"}, Arg<std::string>{"captureKind"},
      OptionalArg<std::uint32_t>{"focusDisplayId"}, OptionalArg<bool>{"includeOwnWindows"}, Respond{}));
  table.add(page_api::async_command(
      "window_picker_hit_test",
      [](App& app, GlobalPoint point, std::optional<bool> include_own, host::Responder& respond) -> Deferred {
        // Errors from the target lookup are reported with the Capture error kind.
        return page_api::on_blocking_pool(
            app, respond, "{}",
            [&app, point, include_own] { return hit_test(app, point, include_own.value_or(false)); },
            core::ErrorKind::Capture);
      },
      AppHandle{}, Arg<GlobalPoint>{"point"}, OptionalArg<bool>{"includeOwnWindows"}, Respond{}));
  table.add(page_api::sync_command(
      "picker_close_all",
      [](App& app) -> core::Result<Json> {
        // Synchronous: every window labelled "picker-..." is destroyed on the main thread before
        // the null answer.
        picker_close_all(app);
        return Json(nullptr);
      },
      AppHandle{}));
  // The flow string goes into each area picker's query. blind defaults to false, and any area
  // pickers already open are closed first by region_open.
  table.add(page_api::async_command(
      "region_open",
      [](App& app, std::vector<CoverDisplay> displays, std::string flow, std::optional<std::uint32_t> focus,
         std::optional<bool> blind, host::Responder& respond) -> Deferred {
        return page_api::on_blocking_pool(app, respond, "{}", [&app, displays, flow, focus, blind] {
          region_open(app, displays, flow, focus, blind.value_or(false));
          return core::Result<Json>(Json(nullptr));
        });
      },
      AppHandle{}, Arg<std::vector<CoverDisplay>>{"displays"}, Arg<std::string>{"flow"},
      OptionalArg<std::uint32_t>{"focusDisplayId"}, OptionalArg<bool>{"blind"}, Respond{}));
  table.add(page_api::sync_command(
      "region_close_all",
      [](App& app, std::optional<std::string> except) -> core::Result<Json> {
        // An absent except closes every area picker. A given label keeps that one window open.
        region_close_except(app, except);
        return Json(nullptr);
      },
      AppHandle{}, OptionalArg<std::string>{"except"}));
  table.add(page_api::sync_command(
      "outline_watch_start",
      [](App& app, std::uint32_t target, page_api::CallingWindow caller, WatchState& watch) -> core::Result<Json> {
        // Reports go to the calling window's label. start stops any running watch first, so only
        // one window is outlined at a time.
        watch.start(app, caller.label, target);
        return Json(nullptr);
      },
      AppHandle{}, Arg<std::uint32_t>{"targetId"}, page_api::Window{}, State<WatchState>{}));
  table.add(page_api::sync_command(
      "outline_watch_stop",
      [](WatchState& watch) -> core::Result<Json> {
        // Joins the watcher thread before answering. When nothing is running it does nothing.
        watch.stop();
        return Json(nullptr);
      },
      State<WatchState>{}));
}

}  // namespace kestrovia::overlays
