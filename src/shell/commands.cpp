#include "shell/commands.h"

#include "shell/app_windows.h"
#include "shell/run_events.h"
#include "capture/stop_requests.h"
#include "page_api/windows.h"

namespace kestrovia::shell {

using namespace page_api;

void register_commands(CommandTable& table) {
  table.add(sync_command(
      "cursor_location",
      [](App& app) -> Json {
        auto p = app.platform.input ? app.platform.input->pointer_location() : std::nullopt;
        if (!p) return nullptr;
        return Json{{"x", p->x}, {"y", p->y}};
      },
      AppHandle{}));

  table.add(async_command(
      "window_open",
      [](App& app, WindowKind kind, std::optional<std::string> query) -> core::VoidResult {
        auto opened = open_window(app, kind, std::string(kind_label(kind)), query);
        if (!opened) return core::fail(opened.error());
        return {};
      },
      AppHandle{}, Arg<WindowKind>{"kind"}, OptionalArg<std::string>{"query"}));

  table.add(sync_command(
      "window_is_open",
      [](App& app, WindowKind kind) -> Json { return app.host.window(kind_label(kind)).has_value(); },
      AppHandle{}, Arg<WindowKind>{"kind"}));

  table.add(sync_command(
      "window_close_self", [](App& app, CallingWindow& w) { return window_close_self(app, w.label); }, AppHandle{},
      Window{}));

  table.add(sync_command(
      "window_hand_off", [](App& app, CallingWindow& w) { return window_hand_off(app, w.label); }, AppHandle{},
      Window{}));

  table.add(sync_command(
      "window_make_key", [](App& app, CallingWindow& w) { return window_make_key(app, w.label); }, AppHandle{},
      Window{}));

  table.add(async_command(
      "recording_request_stop", [](App& app) -> Json {
        capture::request_recording_stop(app);
        return nullptr;
      },
      AppHandle{}));

  table.add(sync_command(
      "app_relaunch", [](App& app) -> Json {
        app_relaunch(app);
        return nullptr;
      },
      AppHandle{}));
}

}  // namespace kestrovia::shell
