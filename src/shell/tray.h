#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/recording_engine.h"
#include "core/app_error.h"
#include "host/app.h"
#include "host/status_item.h"

// The menu-bar item: its menu of captures, recording control, drawing tools while recording, windows,
// settings and quit; the recording state in that menu, its tooltip and title; the key hints; and the
// place of the floating tray panel.
namespace kestrovia::shell {

using capture::TrayRecordingState;

inline constexpr std::string_view kTrayItemId = "main";
inline constexpr std::string_view kTrayTooltip = "Kestrovia";
// Ids of the entries that are found again later.
inline constexpr std::string_view kRecordItem = "record";
inline constexpr std::string_view kPauseItem = "pause";
inline constexpr std::string_view kToolsSeparator = "tools-separator";
inline constexpr std::string_view kUploadsSeparator = "uploads-separator";
// The separator above "Open Kestrovia", under which the recording control ends.
inline constexpr std::string_view kWindowsSeparator = "windows-separator";

// The managed state of the menu-bar menu, registered once by build_tray.
struct TrayMenu {
  // Action ids of the capture items and of the recording tools, in menu order.
  std::vector<std::string> capture_items = {"screen", "area", "window", "all", "record", "pause", "studio", "recorder"};
  std::vector<std::string> tools = {"auto_scroll", "draw_pen", "draw_ellipse", "draw_rect"};
  std::shared_ptr<host::StatusItem> item;

  // The entries held back until a recording runs, as they go into the menu (their key hints are kept here
  // while they are out of it).
  std::mutex held_mutex;
  std::map<std::string, host::StatusMenuEntry, std::less<>> held;

  // The publishing observer's upload items in the menu, by id.
  std::mutex uploads_mutex;
  std::vector<std::string> upload_items;

  // The title text and the shown recording state.
  std::mutex status_mutex;
  std::optional<std::string> title_text;
  TrayRecordingState shown = TrayRecordingState::Idle;

  // What the items do, given by their owners at start-up. Unset, the item does nothing.
  // The shortcut action of the same name (the capture items and the tools).
  std::function<void(std::string_view action)> run_action;
  // Whether Auto-Scroll runs, and the drawing tool that is armed ("draw_pen", "draw_ellipse",
  // "draw_rect"; none when drawing is off): the tools' check marks after a choice.
  std::function<bool()> autoscroll_running;
  std::function<std::optional<std::string>()> ink_armed_tool;
  // The page of a published item: the platform ("youtube", "facebook") and what follows it in the id
  // ("scheduled:<x>", "photo:<x>" or a video id); none when the platform has no such page.
  std::function<std::optional<std::string>(std::string_view platform, std::string_view rest)> item_link;
};

// Builds the menu, registers TrayMenu, creates the status item and installs the menu handler. Fails with
// the shell's error.
core::VoidResult build_tray(host::App& app);

// Carries out a menu event; ids that are not the tray's are left alone.
void on_tray_menu_event(host::App& app, std::string_view id);

// Shows a recording state in the menu, the tooltip and the title. Callable from any thread; callers that
// race are settled on the main thread, where the menu always ends up showing the last state stored.
void tray_show_recording_state(host::App& app, TrayRecordingState state);
// The same with the state the recording engine is in now, read when the call is stored: calls that
// arrive late or out of order never show a state the engine has left.
void tray_follow_recording(host::App& app);
// The recording engine's state as the menu shows it.
TrayRecordingState recording_state_now(host::App& app);

// Puts the check mark on the armed drawing tool ("draw_pen", "draw_ellipse", "draw_rect") or clears all
// three (none).
void tray_mark_ink_tool(host::App& app, const std::optional<std::string>& tool);

// Sets the tooltip and the title from the status fields.
void tray_show_status(host::App& app);
// Sets or clears the Auto-Scroll item's check mark; callable from any thread, never waits.
void tray_mark_auto_scroll(host::App& app, bool checked);
// The title text shown beside the icon while no recording runs (none: no title).
void tray_set_title(host::App& app, std::optional<std::string> text);

// Refreshes every key hint from a copy of the bindings: action id -> canonical keys text or none.
void tray_show_shortcuts(host::App& app, const std::map<std::string, std::optional<std::string>>& keys);
// The accelerator of the menu's syntax for a canonical keys text ("Shift+Cmd+Digit3" -> "Shift+Cmd+3"); none
// when it has no such form.
std::optional<std::string> keys_accelerator(std::string_view keys);

// Puts the upload items (id, label) into the menu under the uploads separator, just above the separator
// before "Open Kestrovia", replacing the earlier ones; an item without an id is shown disabled. An empty
// list takes them and the separator out.
void tray_set_uploads(host::App& app, const std::vector<std::pair<std::optional<std::string>, std::string>>& items);

// Where the tray panel goes: the bottom-left corner of the work area of the display under the pointer.
std::optional<host::Position> tray_place(host::App& app);
// Registers (once) the tray-follow thread's owner, which polls the pointer every `period`.
core::VoidResult tray_follow_setup(host::App& app, std::chrono::milliseconds period = std::chrono::milliseconds(250));
// Starts the tray-follow thread unless it runs.
void tray_follow(host::App& app);
// Stops and joins the tray-follow thread; before the host goes away.
void tray_teardown(host::App& app);

}  // namespace kestrovia::shell
