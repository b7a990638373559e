/*
 * Keeps the global keyboard shortcuts in a shared Bindings. shortcuts_init resolves stored
 * overrides against the defaults, drops repeated keys, shows the whole set to a desktop that binds
 * by name, then registers each binding. Actions that run while recording are only tried outside a
 * recording and are released again; the result goes into `unavailable`. Key events reach
 * shortcut_on_event: drawing and Auto-Scroll react to press and release, everything else runs once
 * on press. keys sits under keys_mutex, and unavailable and recording sit under live_mutex.
 */
#include "shortcuts/bindings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "capture/capture_state.h"
#include "capture/recording_pause.h"
#include "capture/stop_requests.h"
#include "core/paths.h"
#include "core/log.h"
#include "page_api/windows.h"
#include "services/store.h"
#include "shortcuts/change.h"
#include "shortcuts/keys.h"
#include "shortcuts/system_keys.h"

namespace kestrovia::shortcuts {

namespace {

constexpr std::string_view kAutoScrollLog = "kestrovia_lib::autoscroll";

// Unknown ids count as not while-recording.
bool is_while_recording(std::string_view id) {
  const auto* action = shortcut_action_named(id);
  return action && action->while_recording;
}

// The stored map: absent, unreadable or of another shape reads as empty.
std::map<std::string, std::optional<std::string>> stored_bindings(host::App& app) {
  std::map<std::string, std::optional<std::string>> out;
  auto store = app.states.try_get<services::Store>();
  if (!store) return out;
  // The value read is expected to be an object that holds kStoreKey again.
  auto text = services::store_get_json(*store, std::vector<std::string>{std::string(kStoreKey)});
  if (!text) return out;
  auto parsed = core::parse_json(*text);
  if (!parsed || !parsed->is_object()) return out;
  auto it = parsed->find(kStoreKey);
  if (it == parsed->end() || !it->is_object()) return out;
  for (const auto& [id, value] : it->items()) {
    if (value.is_null()) {
      out[id] = std::nullopt;
    } else if (value.is_string()) {
      out[id] = value.get<std::string>();
    } else {
      // A single value that is neither string nor null discards the whole map, not only that
      // entry.
      return {};
    }
  }
  return out;
}

std::optional<InkTool> drawing_tool(std::string_view id) {
  if (id == "draw_pen") return InkTool::Pen;
  if (id == "draw_ellipse") return InkTool::Ellipse;
  if (id == "draw_rect") return InkTool::Rect;
  return std::nullopt;
}

// A press with no tool or another tool arms this one as Held; a press on the same Sticky tool
// disarms it. A release disarms only a Held arm of this tool, so a tool armed Sticky from the menu
// survives key releases.
void drawing_key(host::App& app, Bindings& b, InkTool tool, bool pressed) {
  auto armed = b.neighbours.ink_armed(app);
  if (pressed) {
    if (!armed || armed->tool != tool) {
      b.neighbours.ink_arm(app, tool, InkPress::Held);
    } else if (armed->press == InkPress::Sticky) {
      b.neighbours.ink_disarm(app);
    }
    // Held with the same tool: the key repeats.
  } else if (armed && armed->press == InkPress::Held && armed->tool == tool) {
    b.neighbours.ink_disarm(app);
  }
}

// A press starts Hold mode when idle, stops Toggle mode, and does nothing in Hold mode (the key
// repeating). A release stops only Hold mode.
void auto_scroll_key(host::App& app, Bindings& b, bool pressed) {
  auto mode = b.neighbours.autoscroll_mode(app);
  if (pressed) {
    const char* decision = !mode ? "Start(Hold)" : *mode == AutoScrollMode::Toggle ? "Stop" : "Nothing";
    core::log_info(kAutoScrollLog, "auto-scroll: shortcut pressed: {}", decision);
    if (!mode) {
      b.neighbours.autoscroll_start(app, AutoScrollMode::Hold);
    } else if (*mode == AutoScrollMode::Toggle) {
      b.neighbours.autoscroll_stop(app);
    }
  } else if (mode == AutoScrollMode::Hold) {
    b.neighbours.autoscroll_stop(app);
  }
}

// Unknown ids use the id itself as their label.
platform::NamedShortcut named_shortcut(std::string_view id, const std::optional<platform::Accelerator>& keys) {
  const auto* action = shortcut_action_named(id);
  return {std::string(id), std::string(action ? action->label : id), keys};
}

void describe_action(host::App& app, std::string_view id, const platform::Accelerator& keys) {
  if (app.platform.global_shortcuts) app.platform.global_shortcuts->describe({named_shortcut(id, keys)});
}

// Without a global_shortcuts service, delivery counts as key grabs.
std::string_view delivery_name(host::App& app) {
  auto delivery =
      app.platform.global_shortcuts ? app.platform.global_shortcuts->delivery() : platform::ShortcutDelivery::KeyGrabs;
  switch (delivery) {
    case platform::ShortcutDelivery::Portal: return "portal";
    case platform::ShortcutDelivery::DesktopCommand: return "command";
    case platform::ShortcutDelivery::KeyGrabs: break;
  }
  return "keys";
}

// This program as a desktop's custom shortcut starts it: by its name where the search path leads to this very
// file, else by its whole path, quoted as the desktops split a command line (the shell's rules).
std::string program_for_desktop_commands() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Read through /proc; if that fails the bare program name is returned.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return "kestrovia";
  // The one the desktop would start by that name: the first the search path finds.
  if (auto found = core::search_path_file("kestrovia"); found && fs::equivalent(*found, self, ec)) return "kestrovia";
  const std::string path = self.string();
  // Paths made only of these characters need no quoting.
  const bool plain = std::all_of(path.begin(), path.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == '@';
  });
  if (plain) return path;
  // Each single quote becomes '\'' inside single quotes. Example: /opt/My App/kestrovia becomes
  // '/opt/My App/kestrovia'.
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool registered_now(host::App& app, const std::string& text) {
  // Text that does not parse is never asked about and reads as not registered.
  return platform::parse_accelerator(text).has_value() && app.host.global_shortcut_registered(text);
}

void open_for_action(host::App& app, page_api::WindowKind kind, const std::string& label,
                     const std::optional<std::string>& query, std::string_view id) {
  if (auto opened = page_api::open_window(app, kind, label, query); !opened) {
    core::log_error(kLog, "shortcut {}: {}", id, opened.error().message);
  }
}

// Any id may come from a menu item, so it is percent-encoded before it becomes part of the page's address.
std::string query_component(std::string_view text) {
  // Unreserved characters stay as they are; every other byte becomes %XX in upper-case hex.
  // Example: "a b" gives "a%20b".
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// Returns the failure message, or none on success. For a while-recording action the outcome also
// updates `unavailable`.
std::optional<std::string> shortcut_register(host::App& app, Bindings& bindings, std::string_view id,
                                             const std::string& text) {
  std::optional<std::string> failure;
  if (auto keys = platform::parse_accelerator(text); !keys) {
    failure = keys.error().message;
  } else {
    // A desktop that binds shortcuts by name learns which action these keys are for.
    describe_action(app, id, *keys);
    // The id is copied into a string, since the view may not outlive this call.
    auto handler = [&app, id = std::string(id)](bool pressed) { shortcut_on_event(app, id, pressed); };
    if (auto held = app.host.register_global_shortcut(text, std::move(handler)); !held) failure = held.error().message;
  }
  if (is_while_recording(id)) {
    std::lock_guard lock(bindings.live_mutex);
    if (failure) {
      bindings.unavailable.insert(std::string(id));
    } else {
      bindings.unavailable.erase(std::string(id));
      // Outside a recording the registration only finds out whether the keys can be had.
      if (!bindings.recording) shortcut_unregister(app, text);
    }
  }
  return failure;
}

void shortcut_unregister(host::App& app, const std::string& text) {
  if (!platform::parse_accelerator(text)) return;
  (void)app.host.unregister_global_shortcut(text);
}

// The first other action bound to the same text loses it. Its keys are released and it is
// registered on its defaults, which become its binding. An action missing from the action list
// stops the loop after the release, with its binding left as it was.
void shortcut_displace(host::App& app, Bindings& bindings, std::string_view id, const std::string& text) {
  for (auto& [other, keys] : bindings.keys) {
    if (other == id || keys != text) continue;
    shortcut_unregister(app, text);
    const auto* action = shortcut_action_named(other);
    if (!action) return;
    std::string defaults(action->default_keys);
    if (auto failed = shortcut_register(app, bindings, other, defaults)) {
      core::log_warn(kLog, "shortcut {} not registered: {}", defaults, *failed);
    }
    keys = defaults;
    return;
  }
}

// Only actions present in `keys` are written: unbound as null, changed keys as text. Keys equal to
// the default are left out, so they follow the default later.
core::VoidResult shortcuts_save(host::App& app, const KeyMap& keys) {
  Json inner = Json::object();
  for (const auto& action : shortcut_actions()) {
    auto it = keys.find(std::string(action.id));
    if (it == keys.end()) continue;
    if (!it->second) {
      inner[std::string(action.id)] = nullptr;
    } else if (*it->second != action.default_keys) {
      inner[std::string(action.id)] = *it->second;
    }
  }
  if (!app.states.try_get<services::Store>()) return core::fail(core::AppError::invalid("the store is not open yet"));
  Json body = Json::object();
  body[std::string(kStoreKey)] = std::move(inner);
  return services::store_write_silent(app, core::dump_json(body));
}

// Keys and live state are copied under their own locks, so no lock is held while the host and the
// desktop are asked.
Json shortcuts_entries(host::App& app, Bindings& bindings) {
  KeyMap keys;
  {
    std::lock_guard lock(bindings.keys_mutex);
    keys = bindings.keys;
  }
  std::set<std::string> unavailable;
  bool recording = false;
  {
    std::lock_guard lock(bindings.live_mutex);
    unavailable = bindings.unavailable;
    recording = bindings.recording;
  }
  const std::string_view via = delivery_name(app);
  // Static, so the program path is worked out once per process.
  static const std::string program = program_for_desktop_commands();
  Json out = Json::array();
  for (const auto& action : shortcut_actions()) {
    std::string id(action.id);
    std::optional<std::string> bound;
    if (auto it = keys.find(id); it != keys.end()) bound = it->second;
    bool registered = false;
    // Outside a recording, while-recording actions are not held, so the earlier trial decides.
    if (action.while_recording && !recording) {
      registered = bound && !unavailable.contains(id);
    } else {
      registered = bound && registered_now(app, *bound);
    }
    // A desktop that binds by name answers in its own time, and may leave an action without keys; the
    // desktop's own shortcuts that run the command are out of sight, and nothing is registered for them.
    if (registered && app.platform.global_shortcuts) registered = app.platform.global_shortcuts->keys_given(id);
    Json entry = Json::object();
    entry["action"] = id;
    entry["whileRecording"] = action.while_recording;
    entry["keys"] = bound ? keys_glyphs(*bound) : std::vector<std::string>{};
    entry["defaultKeys"] = keys_glyphs(action.default_keys);
    entry["isDefault"] = bound && *bound == action.default_keys;
    entry["registered"] = registered;
    auto system = system_keys_for_action(id);
    entry["systemKeys"] = system ? keys_glyphs(*system) : std::vector<std::string>{};
    entry["via"] = via;
    // Only command delivery gets the command line, e.g. "kestrovia --shortcut screen".
    if (via == "command") entry["command"] = program + " --shortcut " + id;
    out.push_back(std::move(entry));
  }
  return out;
}

// Resolves each action in shortcut_actions order. A stored null unbinds it. Stored keys that fail
// shortcut_check_keys leave the default.
void shortcuts_init(host::App& app) {
  auto bindings = app.states.try_get<Bindings>();
  if (!bindings) return;
  auto stored = stored_bindings(app);
  std::vector<std::pair<std::string, std::optional<std::string>>> resolved;
  for (const auto& action : shortcut_actions()) {
    std::string id(action.id);
    std::optional<std::string> keys = std::string(action.default_keys);
    if (auto it = stored.find(id); it != stored.end()) {
      if (!it->second) {
        keys = std::nullopt;
      } else if (auto checked = shortcut_check_keys(app, *it->second); checked) {
        keys = std::move(*checked);
      }
    }
    // One combination runs one action, as a change could never have made it: a stored value edited by
    // hand that repeats keys leaves the later action unbound.
    if (keys) {
      // Finds an earlier action already holding the same keys; the later action in the list loses
      // them.
      auto holder = std::ranges::find(resolved, keys, &decltype(resolved)::value_type::second);
      if (holder != resolved.end()) {
        core::log_warn(kLog, "shortcut {} of {} left unbound: it is already the shortcut for {}", *keys, id,
                       holder->first);
        keys = std::nullopt;
      }
    }
    resolved.emplace_back(std::move(id), std::move(keys));
  }
  // A desktop that binds shortcuts by name is shown the whole set before the first registration, so that it
  // asks the person once.
  if (app.platform.global_shortcuts) {
    std::vector<platform::NamedShortcut> named;
    for (const auto& [id, keys] : resolved) {
      std::optional<platform::Accelerator> parsed;
      if (keys) {
        if (auto p = platform::parse_accelerator(*keys)) parsed = *p;
      }
      named.push_back(named_shortcut(id, parsed));
    }
    app.platform.global_shortcuts->describe(named);
  }
  {
    // keys_mutex is held across all registrations, and an unbound action is also stored, as none.
    std::lock_guard lock(bindings->keys_mutex);
    for (auto& [id, keys] : resolved) {
      if (keys) {
        if (auto failed = shortcut_register(app, *bindings, id, *keys)) {
          core::log_warn(kLog, "shortcut {} not registered: {}", *keys, *failed);
        }
      }
      bindings->keys[id] = std::move(keys);
    }
  }
  // The tray gets the hints only after every binding is stored.
  tray_show_shortcuts(app);
}

// Suspending releases every bound combination. Resuming registers only those not held now, and
// while-recording actions are released again outside a recording.
void shortcuts_set_suspended(host::App& app, bool suspended) {
  auto bindings = app.states.try_get<Bindings>();
  if (!bindings) return;
  KeyMap keys;
  {
    std::lock_guard lock(bindings->keys_mutex);
    keys = bindings->keys;
  }
  for (const auto& [id, bound] : keys) {
    if (!bound) continue;
    if (suspended) {
      shortcut_unregister(app, *bound);
    } else if (!registered_now(app, *bound)) {
      if (auto failed = shortcut_register(app, *bindings, id, *bound)) {
        core::log_warn(kLog, "shortcut {} not registered: {}", *bound, *failed);
      }
    }
  }
}

void shortcut_on_event(host::App& app, std::string_view id, bool pressed) {
  auto bindings = app.states.try_get<Bindings>();
  if (!bindings) return;
  // Drawing and Auto-Scroll react to both press and release; every other action runs once, on
  // press.
  if (auto tool = drawing_tool(id)) {
    drawing_key(app, *bindings, *tool, pressed);
  } else if (id == "auto_scroll") {
    auto_scroll_key(app, *bindings, pressed);
  } else if (pressed) {
    shortcut_run_action(app, id);
  }
}

void shortcut_run_action(host::App& app, std::string_view action) {
  std::string id(action);
  auto bindings = app.states.try_get<Bindings>();
  // Recording or a pending recording turns this into a stop request; otherwise it falls through to
  // the worker window with action=record.
  if (id == "record") {
    bool busy = false;
    if (auto state = app.states.try_get<capture::CaptureState>()) {
      busy = state->running.occupied();
      if (!busy) busy = state->pending.occupied();
    }
    if (busy) {
      capture::request_recording_stop(app);
      return;
    }
  } else if (id == "pause") {
    auto state = app.states.try_get<capture::CaptureState>();
    // The toggle itself goes to the blocking pool and is not waited for.
    if (state && state->running.occupied()) capture::recording_toggle_pause(app);
    return;
  } else if (id == "auto_scroll") {
    // Unlike the key, a menu or command choice toggles Auto-Scroll, starting it in Toggle mode.
    if (!bindings) return;
    if (!bindings->neighbours.autoscroll_mode(app)) {
      bindings->neighbours.autoscroll_start(app, AutoScrollMode::Toggle);
    } else {
      bindings->neighbours.autoscroll_stop(app);
    }
    return;
  } else if (auto tool = drawing_tool(id)) {
    if (!bindings) return;
    auto armed = bindings->neighbours.ink_armed(app);
    if (armed && armed->tool == *tool) {
      bindings->neighbours.ink_disarm(app);
    } else {
      // Armed from here it is Sticky, so releasing a drawing key does not disarm it.
      bindings->neighbours.ink_arm(app, *tool, InkPress::Sticky);
    }
    return;
  } else if (id == "recorder") {
    open_for_action(app, page_api::WindowKind::Recorder, "recorder", std::nullopt, id);
    return;
  } else if (id == "studio") {
    open_for_action(app, page_api::WindowKind::Studio, "studio", std::nullopt, id);
    return;
  }
  // Every other action opens the worker window with its id as the query, e.g. "screen" gives
  // "action=screen".
  open_for_action(app, page_api::WindowKind::Worker, "worker", "action=" + query_component(id), id);
}

void tray_show_shortcuts(host::App& app) {
  auto bindings = app.states.try_get<Bindings>();
  if (!bindings) return;
  KeyMap copy;
  {
    std::lock_guard lock(bindings->keys_mutex);
    copy = bindings->keys;
  }
  // The callback runs on a copy with keys_mutex released.
  bindings->neighbours.on_hints_changed(copy);
}

}  // namespace kestrovia::shortcuts
