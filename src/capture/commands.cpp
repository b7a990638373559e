/*
 * Registers the page commands for capture targets, screenshots, previews, application icons and
 * the pointer's display, then adds the state, device and recording commands to the same table.
 * Each command reads its arguments and checks what it can at once, answering through the
 * responder. It then hands the real work to `on_capture_pool` as a closure. Each closure yields
 * JSON or a byte reply.
 */
#include "capture/commands.h"

#include "capture/app_icon.h"
#include "capture/capture_pool.h"
#include "capture/capture_state.h"
#include "capture/devices.h"
#include "capture/preview.h"
#include "capture/recording_commands.h"
#include "capture/screenshots.h"
#include "capture/targets.h"
#include "media/media_dir.h"

namespace kestrovia::capture {

namespace {

using host::App;
using page_api::AppHandle;
using page_api::Arg;
using page_api::Deferred;
using page_api::OptionalArg;
using page_api::Respond;
using page_api::State;

// Passes a failed save through unchanged and otherwise answers the saved capture's JSON; both
// screenshot commands share it.
core::Result<Json> saved_json(core::Result<SavedCapture> saved) {
  if (!saved) return core::fail(saved.error());
  return saved->to_json();
}

}  // namespace

void register_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command(
      "capture_targets",
      [](App& app, std::optional<bool> include_own, host::Responder& respond) -> Deferred {
        // An absent includeOwnWindows counts as false, so the list leaves out the application's
        // own windows unless the page asks for them.
        return on_capture_pool(app, respond, [&app, include_own]() -> core::Result<Json> {
          auto targets = capture_list_targets(app, capture_screen_names(app), include_own.value_or(false));
          if (!targets) return core::fail(targets.error());
          Json out = Json::array();
          for (const auto& t : *targets) out.push_back(t.to_json());
          return out;
        });
      },
      AppHandle{}, OptionalArg<bool>{"includeOwnWindows"}, Respond{}));

  table.add(page_api::async_command(
      "capture_target_info",
      [](App& app, TargetKind kind, std::uint32_t id, std::optional<bool> include_own,
         host::Responder& respond) -> Deferred {
        return on_capture_pool(app, respond, [&app, kind, id, include_own]() -> core::Result<Json> {
          // The lookup answers a result holding an optional, so a failed lookup is an error, while
          // a target that simply is not found answers JSON null.
          auto info = capture_find_target(app, kind, id, include_own.value_or(false));
          if (!info) return core::fail(info.error());
          return *info ? (*info)->to_json() : Json(nullptr);
        });
      },
      AppHandle{}, Arg<TargetKind>{"kind"}, Arg<std::uint32_t>{"id"}, OptionalArg<bool>{"includeOwnWindows"},
      Respond{}));

  table.add(page_api::async_command(
      "capture_screenshot",
      [](App& app, TargetRef target, std::string name, media::MediaDir& dir, host::Responder& respond) -> Deferred {
        // The file path is settled from the media folder before any work is queued. A bad name or
        // folder is therefore refused at once with respond.err and an empty Deferred, and no pool
        // work starts.
        auto path = screenshot_path(dir, name);
        if (!path) {
          respond.err(path.error().to_json());
          return {};
        }
        // The path is fixed when the folder is checked: a folder switched meanwhile does not move it.
        return on_capture_pool(app, respond, [&app, path = *path, target, name]() {
          return saved_json(capture_screenshot_to(app, path, target, name));
        });
      },
      AppHandle{}, Arg<TargetRef>{"target"}, Arg<std::string>{"name"}, State<media::MediaDir>{}, Respond{}));

  table.add(page_api::async_command(
      "capture_screenshot_span",
      [](App& app, Rect area, std::optional<bool> include_own, std::string name, media::MediaDir& dir,
         host::Responder& respond) -> Deferred {
        // Checked up front for the same reason as for a single screenshot, so that a refused name
        // never reaches the pool.
        auto path = screenshot_path(dir, name);
        if (!path) {
          respond.err(path.error().to_json());
          return {};
        }
        return on_capture_pool(app, respond, [&app, path = *path, area, include_own, name]() {
          return saved_json(capture_span_to(app, path, area, include_own.value_or(false), name));
        });
      },
      AppHandle{}, Arg<Rect>{"area"}, OptionalArg<bool>{"includeOwnWindows"}, Arg<std::string>{"name"},
      State<media::MediaDir>{}, Respond{}));

  table.add(page_api::async_command(
      "capture_preview",
      [](App& app, TargetRef target, std::optional<std::uint32_t> max_edge, host::Responder& respond) -> Deferred {
        // The edge limit is worked out from the optional maxEdge before queuing, so the closure
        // carries only the settled value.
        auto edge = preview_edge(max_edge);
        return on_capture_pool(app, respond, [&app, target, edge]() -> core::Result<host::Reply> {
          auto jpeg = capture_preview(app, target, edge);
          if (!jpeg) return core::fail(jpeg.error());
          // The JPEG goes back as raw bytes rather than being wrapped in JSON.
          return host::Reply::bytes(std::move(*jpeg));
        });
      },
      AppHandle{}, Arg<TargetRef>{"target"}, OptionalArg<std::uint32_t>{"maxEdge"}, Respond{}));

  table.add(page_api::async_command(
      "capture_app_icon",
      [](App& app, std::int32_t pid, host::Responder& respond) -> Deferred {
        // A pid below 1, such as 0 or -1, is refused as Invalid "no such app" without queuing any
        // work.
        if (pid < 1) {
          respond.err(core::AppError::invalid("no such app").to_json());
          return {};
        }
        return on_capture_pool(app, respond, [&app, pid]() -> core::Result<host::Reply> {
          auto png = capture_app_icon(app, pid);
          if (!png) return core::fail(png.error());
          return host::Reply::bytes(std::move(*png));
        });
      },
      AppHandle{}, Arg<std::int32_t>{"pid"}, Respond{}));

  table.add(page_api::async_command(
      "capture_pointer_display",
      [](App& app, host::Responder& respond) -> Deferred {
        return on_capture_pool(app, respond, [&app]() -> Json {
          auto id = capture_pointer_display(app);
          // When no display lies under the pointer, the answer is JSON null rather than an error.
          return id ? Json(*id) : Json(nullptr);
        });
      },
      AppHandle{}, Respond{}));

  // The state, device and recording commands go into the same table, after the capture commands
  // above.
  register_state_commands(table);
  register_device_commands(table);
  register_recording_commands(table);
}

}  // namespace kestrovia::capture
