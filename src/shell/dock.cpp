#include "shell/dock.h"

#include <algorithm>

#include "core/log.h"
#include "page_api/flags.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

constexpr const char* kTarget = "kestrovia_lib::dock";

DockState& dock_state(host::App& app) { return shell_state<DockState>(app); }

}  // namespace

bool is_regular_label(std::string_view label) {
  return std::find(kRegularLabels.begin(), kRegularLabels.end(), label) != kRegularLabels.end();
}

void dock_show(host::App& app, bool visible) {
  auto& state = dock_state(app);
  if (state.shown.exchange(visible) == visible) return;
  const char* what = visible ? "shown" : "hidden";
  if (auto done = app.host.set_dock_visible(visible); !done) {
    core::log_warn(kTarget, "dock: could not be {}: {}", what, done.error().message);
    state.shown.store(!visible);
    return;
  }
  core::log_debug(kTarget, "dock: {}", what);
}

bool regular_window_open(host::App& app) {
  return std::any_of(kRegularLabels.begin(), kRegularLabels.end(),
                     [&](std::string_view label) { return app.host.window(label).has_value(); });
}

void dock_recheck_later(host::App& app) {
  // Both the test and the switch are evaluated after the delay: by then a window that replaces the
  // one that went (the home window after the recorder) exists.
  app.runtime.after(shell_timings(app).settle, [&app] { dock_show(app, regular_window_open(app)); });
}

}  // namespace kestrovia::shell
