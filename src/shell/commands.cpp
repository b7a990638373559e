/*
 * Registers the shell's own page commands: pointer location, opening, testing and closing windows,
 * a recording stop request and a relaunch. Opening a window first works out its label from the
 * kind and the page's query, so each display's picker gets a label of its own.
 */
#include "shell/commands.h"

#include "shell/app_windows.h"
#include "shell/run_events.h"
#include "capture/stop_requests.h"
#include "page_api/windows.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

// The area and window pickers are per-display windows: their pages pass the display in the query
// ("display=<id>"), and only the per-display label ("region-<id>") is granted the shell operations a page
// needs to show itself. Without a display in the query the kind's own label stays.
std::string opened_label(WindowKind kind, const std::optional<std::string>& query) {
  // Example: kind Region with query "?display=3&x=1" yields the kind's label plus "-3". Any other
  // kind, or no query, keeps the plain label.
  std::string label(kind_label(kind));
  if ((kind != WindowKind::Region && kind != WindowKind::Picker) || !query) return label;
  std::string_view rest(*query);
  while (rest.starts_with('?')) rest.remove_prefix(1);
  std::optional<std::string_view> display;
  // Splits the query on "&". When "display=" appears more than once, the last one wins.
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with("display=")) display = pair.substr(8);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // Accepts at most ten characters, all decimal digits, with a value that fits 32 bits. "0042"
  // becomes 42. "4294967296" passes the length test but exceeds the bound, and "3a" fails the
  // digit test. Each failure falls back to the kind's label.
  if (!display || display->empty() || display->size() > 10) return label;
  std::uint64_t id = 0;
  for (char ch : *display) {
    if (ch < '0' || ch > '9') return label;
    id = id * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (id > 0xFFFFFFFFull) return label;
  return label + "-" + std::to_string(id);
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add(sync_command(
      "cursor_location",
      [](App& app) -> Json {
        // Returns null when there is no input platform or it reports no pointer location.
        auto p = app.platform.input ? app.platform.input->pointer_location() : std::nullopt;
        if (!p) return nullptr;
        return Json{{"x", p->x}, {"y", p->y}};
      },
      AppHandle{}));

  table.add(async_command(
      "window_open",
      [](App& app, WindowKind kind, std::optional<std::string> query) -> core::VoidResult {
        // Only the label depends on the display; the query is still passed whole to the window.
        auto opened = open_window(app, kind, opened_label(kind, query), query);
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
        // As an async command this runs on the runtime, and the page gets null back when it ends.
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
