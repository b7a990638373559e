#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"

// The user's shortcut bindings, their registration as global shortcuts, and what each action does.
namespace kestrovia::shortcuts {

inline constexpr std::string_view kLog = "kestrovia_lib::shortcuts";
inline constexpr std::string_view kStoreKey = "kestrovia_shortcuts";

enum class AutoScrollMode { Hold, Toggle };
enum class InkTool { Pen, Ellipse, Rect };
enum class InkPress { Held, Sticky };
struct InkArmed {
  InkTool tool;
  InkPress press;
};

// Action id -> the keys text of its binding, none when unbound.
using KeyMap = std::map<std::string, std::optional<std::string>>;

// What the shortcuts call in other subsystems. Auto-Scroll, drawing and the scrolling capture fill in
// their members at start-up; until then the calls do nothing and report nothing running.
struct ShortcutNeighbours {
  std::function<std::optional<AutoScrollMode>(host::App&)> autoscroll_mode = [](host::App&) {
    return std::optional<AutoScrollMode>();
  };
  std::function<void(host::App&, AutoScrollMode)> autoscroll_start = [](host::App&, AutoScrollMode) {};
  std::function<void(host::App&)> autoscroll_stop = [](host::App&) {};
  std::function<std::optional<InkArmed>(host::App&)> ink_armed = [](host::App&) { return std::optional<InkArmed>(); };
  std::function<void(host::App&, InkTool, InkPress)> ink_arm = [](host::App&, InkTool, InkPress) {};
  std::function<void(host::App&)> ink_disarm = [](host::App&) {};
  // Switches a running scrolling capture's Auto-Scroll off, answering whether it was on; none when no
  // scrolling capture runs.
  std::function<std::optional<bool>(host::App&)> scroll_auto_off = [](host::App&) { return std::optional<bool>(); };
  // The menu-bar item's key hints, with a copy of the bindings after loading and after every change.
  std::function<void(const KeyMap&)> on_hints_changed = [](const KeyMap&) {};
};

// Managed state, registered empty at start-up and filled by `shortcuts_init`.
struct Bindings {
  // First lock.
  std::mutex keys_mutex;
  KeyMap keys;
  // Second lock, taken after `keys_mutex` when both are held.
  std::mutex live_mutex;
  std::set<std::string> unavailable;  // while-recording actions whose last registration failed
  bool recording = false;

  // Taking the desktop's screenshot keys over and giving them back run one at a time, so neither writes
  // the record or the desktop's settings over the other's. Never taken on the main thread.
  std::mutex handover_mutex;

  ShortcutNeighbours neighbours;
};

// The start-up load from the store, registration of every binding, then the menu-bar hints.
void shortcuts_init(host::App& app);

// Each needs the Bindings state; every call without it does nothing (or fails with the store's sentence).
std::optional<std::string> shortcut_register(host::App& app, Bindings& bindings, std::string_view id,
                                             const std::string& text);
void shortcut_unregister(host::App& app, const std::string& text);
// Caller holds `keys_mutex`.
void shortcut_displace(host::App& app, Bindings& bindings, std::string_view id, const std::string& text);
// Caller holds `keys_mutex`.
core::VoidResult shortcuts_save(host::App& app, const KeyMap& keys);
Json shortcuts_entries(host::App& app, Bindings& bindings);
void shortcuts_set_suspended(host::App& app, bool suspended);
void shortcut_on_event(host::App& app, std::string_view id, bool pressed);
// Performs an action: the shortcut's handler and the menu-bar menu's items both come here.
void shortcut_run_action(host::App& app, std::string_view action);
// Hands the bindings to the menu-bar hints (`on_hints_changed`).
void tray_show_shortcuts(host::App& app);

}  // namespace kestrovia::shortcuts
