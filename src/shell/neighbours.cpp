#include "shell/neighbours.h"

#include "media/downloads.h"
#include "notify/notify.h"
#include "scroll/scroll_capture.h"
#include "shell/tray.h"
#include "shortcuts/bindings.h"
#include "shortcuts/escape.h"

namespace kestrovia::shell {

void wire_neighbours(host::App& app) {
  if (auto bindings = app.states.try_get<shortcuts::Bindings>()) {
    bindings->neighbours.on_hints_changed = [&app](const shortcuts::KeyMap& keys) { tray_show_shortcuts(app, keys); };
    bindings->neighbours.scroll_auto_off = [&app](host::App&) -> std::optional<bool> {
      auto capture = app.states.try_get<scroll::ScrollCapture>();
      if (!capture) return std::nullopt;
      auto shared = scroll::running_capture(*capture);
      if (!shared) return std::nullopt;
      return (*shared)->auto_on.exchange(0) != 0;
    };
  }
  if (auto menu = app.states.try_get<TrayMenu>()) {
    menu->run_action = [&app](std::string_view action) { shortcuts::shortcut_run_action(app, action); };
  }
  if (auto hooks = app.states.try_get<notify::NotifyHooks>()) {
    hooks->reveal_in_finder = [](host::App& a, const std::filesystem::path& path) {
      return media::reveal_in_finder(a, path);
    };
  }
  if (auto capture = app.states.try_get<scroll::ScrollCapture>()) {
    capture->hooks.escape_hold = [&app](std::uint32_t holder) {
      shortcuts::escape_hold(app, static_cast<std::uint8_t>(holder));
    };
    capture->hooks.escape_release = [&app](std::uint32_t holder) {
      shortcuts::escape_release(app, static_cast<std::uint8_t>(holder));
    };
  }
}

}  // namespace kestrovia::shell
