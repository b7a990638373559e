/*
 * Hands three of the desktop's screenshot key combinations to the screen, area and all actions,
 * and gives each one back once no action uses it. shortcuts_use_system_keys switches off the
 * desktop keys that are still on, binds each take-over action to its keys, and records the
 * switched-off ids in the store under kTakenKey. return_unbound_now, run in the background by
 * system_keys_return_unbound, switches recorded ids back on when no binding uses their keys, and
 * drops them from the record only after the desktop accepts. Both paths hold the bindings'
 * handover_mutex for their whole run and take keys_mutex only around the key map, so a give-back
 * cannot interleave with a take-over.
 */
#include "shortcuts/system_keys.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.h"
#include "services/store.h"
#include "shortcuts/bindings.h"
#include "shortcuts/keys.h"

namespace kestrovia::shortcuts {

namespace {

// Each row holds canonical key text, the desktop's id for that key and the wording. id_of_keys
// compares the first field as exact text, so a key must be written in keys_canonical's order:
// "Cmd+Shift+Digit3" would find nothing, while "Shift+Cmd+Digit3" matches.
constexpr std::array<SystemScreenshotKey, 6> kSystemKeys = {{
    {"Shift+Cmd+Digit3", "28", "saves a picture of the screen"},
    {"Ctrl+Shift+Cmd+Digit3", "29", "copies a picture of the screen"},
    {"Shift+Cmd+Digit4", "30", "saves a picture of an area"},
    {"Ctrl+Shift+Cmd+Digit4", "31", "copies a picture of an area"},
    {"Shift+Cmd+Digit5", "184", "opens its Screenshot toolbar"},
    {"Shift+Cmd+Digit6", "181", "captures the Touch Bar"},
}};

// Every take-over key must also appear in kSystemKeys; otherwise id_of_keys finds no id, and the
// key is neither switched off nor recorded, though the action is still bound to it.
constexpr std::array<SystemKeyTakeOver, 3> kTakeOver = {{
    {"screen", "Shift+Cmd+Digit3"},
    {"area", "Shift+Cmd+Digit4"},
    {"all", "Shift+Cmd+Digit5"},
}};

// Quotes each id and joins them for log lines, so {"a", "b"} becomes ["a", "b"] with the quotes
// kept.
std::string id_list(const std::vector<std::string>& ids) {
  std::vector<std::string> quoted;
  for (const auto& id : ids) quoted.push_back(fmt::format("\"{}\"", id));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

std::optional<std::string_view> id_of_keys(std::string_view keys) {
  for (const auto& row : kSystemKeys) {
    if (row.keys == keys) return row.id;
  }
  return std::nullopt;
}

// With no screenshot_keys service, this reports success with true, so callers treat the switch as
// done at once. True means the change applies now, and false means it applies from the next
// sign-in.
core::Result<bool> switch_keys(host::App& app, const std::vector<std::string>& ids, bool on) {
  if (!app.platform.screenshot_keys) return true;
  return app.platform.screenshot_keys->set_enabled(ids, on);
}

// The give-back itself, on the blocking pool, under the hand-over lock.
void return_unbound_now(host::App& app) {
  auto bindings = app.states.try_get<Bindings>();
  if (!bindings) return;
  // The hand-over lock covers the whole load, switch and save sequence; without it, a take-over
  // could add ids between the load here and the save below, and that save would drop them.
  std::lock_guard gate(bindings->handover_mutex);
  // Reloaded under the lock, because the emptiness check in system_keys_return_unbound ran before
  // the lock was taken.
  auto taken = keys_taken_load(app);
  if (taken.empty()) return;
  KeyMap keys;
  {
    // The map is copied under keys_mutex, so switch_keys, which touches the desktop's settings,
    // runs without holding that lock.
    std::lock_guard lock(bindings->keys_mutex);
    keys = bindings->keys;
  }
  std::vector<std::string> back;
  for (const auto& row : kSystemKeys) {
    std::string id(row.id);
    if (std::find(taken.begin(), taken.end(), id) == taken.end()) continue;
    // A taken key stays off while any action binds it, not only the take-over actions.
    bool used = std::any_of(keys.begin(), keys.end(), [&](const auto& kv) { return kv.second == row.keys; });
    if (!used) back.push_back(id);
  }
  if (back.empty()) return;
  auto applied = switch_keys(app, back, true);
  if (!applied) {
    // Still off on the desktop: the record keeps them, so a later change tries again.
    core::log_warn(kLog, "system screenshot keys {} not given back: {}", id_list(back), applied.error().message);
    return;
  }
  // Only the ids just given back leave the record; taken ids that are still bound stay in it.
  std::erase_if(taken, [&](const std::string& id) { return std::find(back.begin(), back.end(), id) != back.end(); });
  // If this save fails, the ids stay recorded although the desktop has them again, and the next
  // run asks the desktop to switch them on once more.
  if (auto saved = keys_taken_save(app, taken); !saved) {
    core::log_warn(kLog, "system screenshot keys given back but not recorded: {}", saved.error().message);
  }
  if (*applied) {
    core::log_info(kLog, "system screenshot keys {} given back", id_list(back));
  } else {
    core::log_info(kLog, "system screenshot keys {} given back, from the next sign-in", id_list(back));
  }
}

}  // namespace

std::span<const SystemScreenshotKey> system_screenshot_keys() {
  return kSystemKeys;
}
std::span<const SystemKeyTakeOver> system_keys_take_over() {
  return kTakeOver;
}

// Looks up the take-over table by action name; for example, "area" gives "Shift+Cmd+Digit4", and
// any other name gives nullopt.
std::optional<std::string> system_keys_for_action(std::string_view action) {
  for (const auto& row : kTakeOver) {
    if (row.action == action) return std::string(row.keys);
  }
  return std::nullopt;
}

// With no service, a key counts as off, so the take-over leaves it alone; a setting that cannot be
// read counts as on.
bool symbolic_hotkey_enabled(host::App& app, const std::string& id) {
  if (!app.platform.screenshot_keys) return false;
  return app.platform.screenshot_keys->enabled(id).value_or(true);
}

// The record is a JSON object whose kTakenKey member is an array of id strings. A missing store,
// missing text, bad JSON, wrong shape, or even one non-string element yields an empty list.
std::vector<std::string> keys_taken_load(host::App& app) {
  auto store = app.states.try_get<services::Store>();
  if (!store) return {};
  auto text = services::store_get_json(*store, std::vector<std::string>{std::string(kTakenKey)});
  if (!text) return {};
  auto parsed = core::parse_json(*text);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find(kTakenKey);
  if (it == parsed->end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Rewrites the whole record, so an empty list stores an empty array.
core::VoidResult keys_taken_save(host::App& app, const std::vector<std::string>& ids) {
  if (!app.states.try_get<services::Store>()) return core::fail(core::AppError::invalid("the store is not open yet"));
  Json body = Json::object();
  body[std::string(kTakenKey)] = ids;
  return services::store_write_silent(app, core::dump_json(body));
}

// The cheap check here avoids spawning a task when nothing is recorded; the task checks again
// under the lock. The task captures app by reference, so app must outlive it.
void system_keys_return_unbound(host::App& app) {
  if (keys_taken_load(app).empty()) return;
  app.runtime.spawn_blocking([&app] { return_unbound_now(app); });
}

core::Result<Json> shortcuts_use_system_keys(host::App& app) {
  auto bindings = app.states.try_get<Bindings>();
  if (!bindings) return core::fail(core::AppError::invalid("the shortcuts are not loaded yet"));
  std::lock_guard gate(bindings->handover_mutex);

  std::vector<std::string> wanted;
  for (const auto& row : kTakeOver) {
    if (auto id = id_of_keys(row.keys)) wanted.emplace_back(*id);
  }
  std::vector<std::string> switched;
  // Only keys the desktop reports as on are switched off. A key already off is not added to the
  // record here, so a later give-back never switches it on.
  for (const auto& id : wanted) {
    if (symbolic_hotkey_enabled(app, id)) switched.push_back(id);
  }
  bool applied = true;
  // When nothing needs switching, applied stays true.
  if (!switched.empty()) {
    auto done = switch_keys(app, switched, false);
    // A failed switch returns before any binding changes.
    if (!done) return core::fail(done.error());
    applied = *done;
  }

  Json held_elsewhere = Json::array();
  std::vector<std::string> held_ids;
  {
    std::lock_guard lock(bindings->keys_mutex);
    for (const auto& row : kTakeOver) {
      std::string action(row.action);
      std::string keys(row.keys);
      std::optional<std::string> previous;
      if (auto it = bindings->keys.find(action); it != bindings->keys.end()) previous = it->second;
      // An action already bound to these keys is skipped, so it is not registered again.
      if (previous == keys) continue;
      shortcut_displace(app, *bindings, action, keys);
      if (previous) shortcut_unregister(app, *previous);
      // A non-empty result is the failure text. The action then gets its previous keys back, the
      // map keeps them, and the new keys are reported as held elsewhere.
      if (auto failed = shortcut_register(app, *bindings, action, keys)) {
        core::log_warn(kLog, "shortcut {} not registered: {}", keys, *failed);
        if (previous) (void)shortcut_register(app, *bindings, action, *previous);
        held_elsewhere.push_back(keys_display(keys));
        if (auto id = id_of_keys(keys)) held_ids.emplace_back(*id);
        continue;
      }
      bindings->keys[action] = keys;
    }
    if (auto saved = shortcuts_save(app, bindings->keys); !saved) return core::fail(saved.error());
  }

  auto taken = keys_taken_load(app);
  std::vector<std::string> give_back;
  // Switched ids whose keys could not be registered go back to the desktop at once. The other
  // switched ids join the record, and an id already recorded is not added twice.
  for (const auto& id : switched) {
    if (std::find(held_ids.begin(), held_ids.end(), id) != held_ids.end()) {
      give_back.push_back(id);
    } else if (std::find(taken.begin(), taken.end(), id) == taken.end()) {
      taken.push_back(id);
    }
  }
  // The record is saved before that give-back; a failed give-back is only logged.
  if (auto saved = keys_taken_save(app, taken); !saved) return core::fail(saved.error());
  if (!give_back.empty()) {
    if (auto back = switch_keys(app, give_back, true); !back) {
      core::log_warn(kLog, "system screenshot keys another app holds were not given back to the OS");
    }
  }

  app.main().post([&app] { tray_show_shortcuts(app); });
  Json out = Json::object();
  out["shortcuts"] = shortcuts_entries(app, *bindings);
  // Applied is false when the desktop takes the change only from the next sign-in.
  out["applied"] = applied;
  out["heldElsewhere"] = std::move(held_elsewhere);
  return out;
}

}  // namespace kestrovia::shortcuts
