/*
 * Checks the key combinations typed on the Settings page and applies changes to the stored
 * bindings. `shortcut_check_keys` parses the text, requires a modifier unless the key is
 * PrintScreen or a function key, refuses the reserved combinations and any desktop screenshot keys
 * still switched on, asks the platform whether it can listen for the result, and answers its
 * canonical text. `shortcuts_set` and `shortcuts_reset` change registrations and the key map under
 * `keys_mutex` and save it, then, after the lock scope ends, `changed` refreshes the menu-bar
 * hints, hands back unbound system keys and builds the answer list.
 * `shortcuts_open_keyboard_settings` launches the desktop's settings opener and waits for it.
 */
#include "shortcuts/change.h"

#include <array>

#include <fmt/format.h>

#include "common/text.h"
#include "core/log.h"
#include "platform/desktop_words.h"
#include "platform/global_shortcuts.h"
#include "platform/linux/settings_opener.h"
#include "shortcuts/bindings.h"
#include "shortcuts/keys.h"
#include "shortcuts/system_keys.h"

namespace kestrovia::shortcuts {

namespace {

// A combination the desktop keeps for itself, with the sentence that explains the refusal; `named`
// points at the DesktopWords member that fills the reason's placeholder.
struct Reserved {
  std::string_view keys;
  std::string_view reason;  // "{}" stands for what the desktop calls the thing the keys open
  // Null means the reason is used word for word.
  std::string_view platform::DesktopWords::*named = nullptr;
};

// The keys are compared with `keys_canonical` output, so each must list its modifiers in Ctrl,
// Alt, Shift, Cmd order and name the key by its code, e.g. "Cmd+KeyQ", or it never matches.
constexpr std::array<Reserved, 13> kReserved = {{
    {"Cmd+Space", "It opens {}.", &platform::DesktopWords::search_launcher},
    {"Alt+Cmd+Space", "It opens {}.", &platform::DesktopWords::file_manager_search},
    {"Ctrl+Space", "It switches the input source."},
    {"Ctrl+Cmd+Space", "It opens the emoji picker."},
    {"Cmd+Tab", "It switches apps."},
    {"Shift+Cmd+Tab", "It switches apps."},
    {"Cmd+KeyQ", "It quits the app in front."},
    {"Cmd+KeyW", "It closes the window in front."},
    {"Cmd+KeyH", "It hides the app in front."},
    {"Cmd+KeyM", "It minimises the window in front."},
    {"Ctrl+Cmd+KeyQ", "It locks the screen."},
    {"Ctrl+Cmd+KeyF", "It makes a window full screen."},
    {"Alt+Cmd+Escape", "It opens Force Quit."},
}};

// The refusal for a combination with no Ctrl, Alt or Cmd; Shift alone does not count.
std::string modifier_rule(const platform::DesktopWords& w) {
  return fmt::format("Use at least one of {}, {} or {} — without them it would take the key from every app.", w.ctrl,
                     w.alt, w.cmd);
}

// The reason is not a compile-time literal, hence `fmt::runtime`; only the entries with `named`
// set carry the placeholder.
std::string reserved_reason(const Reserved& r, const platform::DesktopWords& w) {
  if (!r.named) return std::string(r.reason);
  return fmt::format(fmt::runtime(r.reason), w.*r.named);
}
// The desktop's keyboard settings, through the same opener as the privacy pages.
constexpr std::string_view kKeyboardSettings = "x-kestrovia-settings:keyboard?Shortcuts";

// True for "F" followed by one or more digits: "F5" and "F12" pass, "F" and "Fx" do not.
bool function_key(std::string_view code) {
  if (code.size() < 2 || code[0] != 'F') return false;
  for (char c : code.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Used both for an unknown id and when the Bindings state is missing, so both read the same to the
// page.
core::AppError no_such_action(std::string_view name) {
  return core::AppError::invalid(fmt::format("no shortcut is called {}", common::quoted(name)));
}

// Runs once the keys lock is released, after a change that was stored and saved.
core::Result<Json> changed(host::App& app, Bindings& bindings) {
  tray_show_shortcuts(app);
  system_keys_return_unbound(app);
  return shortcuts_entries(app, bindings);
}

}  // namespace

// Order of the checks: parse, modifier rule, reserved table, desktop screenshot keys, then the
// platform's accelerator parser; the first refusal wins.
std::expected<std::string, std::string> shortcut_check_keys(host::App& app, std::string_view text) {
  auto parsed = keys_parse(text);
  if (auto* refusal = std::get_if<std::string>(&parsed)) return std::unexpected(*refusal);
  const auto& keys = std::get<ParsedKeys>(parsed);
  const auto& words = platform::desktop_words();
  // Only PrintScreen and function keys pass bare: "F5" passes, "Shift+KeyA" is refused.
  if (!keys.ctrl && !keys.alt && !keys.cmd && keys.code != "PrintScreen" && !function_key(keys.code)) {
    return std::unexpected(modifier_rule(words));
  }
  auto canonical = keys_canonical(keys);
  // Compared in canonical form, so "command + q" is caught as "Cmd+KeyQ".
  for (const auto& r : kReserved) {
    if (r.keys == canonical) {
      return std::unexpected(
          fmt::format("{} belongs to {}. {}", keys_display(canonical), words.system, reserved_reason(r, words)));
    }
  }
  // Only the first row with these keys is consulted; when its hotkey is switched off the loop ends
  // and the combination goes on to the last check.
  for (const auto& row : system_screenshot_keys()) {
    if (row.keys != canonical) continue;
    if (symbolic_hotkey_enabled(app, std::string(row.id))) {
      return std::unexpected(fmt::format("{} still uses {} — it {}. To use it here, turn it off in {}.",
                                         words.system_start, keys_display(canonical), row.what,
                                         words.screenshots_keys_pane));
    }
    break;
  }
  if (!platform::parse_accelerator(canonical)) {
    return std::unexpected(fmt::format("{} is not a key Kestrovia can listen for.", keys.code));
  }
  return canonical;
}

// `keys` of none unbinds the action.
core::Result<Json> shortcuts_set(host::App& app, const std::string& action, const std::optional<std::string>& keys) {
  const auto* named = shortcut_action_named(action);
  if (!named) return core::fail(no_such_action(action));
  auto bindings = app.states.try_get<Bindings>();
  if (!bindings) return core::fail(no_such_action(action));
  std::optional<std::string> wanted;
  if (keys) {
    auto checked = shortcut_check_keys(app, *keys);
    if (!checked) return core::fail(core::AppError::invalid(checked.error()));
    wanted = std::move(*checked);
  }
  {
    // A unique_lock so the unchanged case can unlock before building the list.
    std::unique_lock lock(bindings->keys_mutex);
    std::optional<std::string> old;
    if (auto it = bindings->keys.find(action); it != bindings->keys.end()) old = it->second;
    // Nothing changes when the wanted keys equal the stored ones, both none included, as for an
    // action missing from the map: no registration, no save, no hints.
    if (wanted == old) {
      lock.unlock();
      return shortcuts_entries(app, *bindings);
    }
    if (wanted) {
      // Refuses keys another action already holds before any registration is touched, naming that
      // action by its label when the table knows it.
      for (const auto& [other, bound] : bindings->keys) {
        if (other == action || bound != wanted) continue;
        const auto* holder = shortcut_action_named(other);
        return core::fail(core::AppError::invalid(
            fmt::format("{} is already the shortcut for {}.", keys_display(*wanted), holder ? holder->label : other)));
      }
    }
    // The old keys are let go first; if the new ones then fail, the old are registered again, that
    // result ignored, and the map keeps its old value.
    if (old) shortcut_unregister(app, *old);
    if (wanted) {
      if (auto failed = shortcut_register(app, *bindings, action, *wanted)) {
        core::log_warn(kLog, "shortcut {} not registered: {}", *wanted, *failed);
        if (old) (void)shortcut_register(app, *bindings, action, *old);
        return core::fail(core::AppError::invalid(
            fmt::format("Another app is using {}. Choose a different combination.", keys_display(*wanted))));
      }
    }
    // Stored only after registration succeeded; unbinding stores none rather than erasing the
    // entry.
    bindings->keys[action] = wanted;
    // A save failure returns the error while the map and the registrations already hold the new
    // keys.
    if (auto saved = shortcuts_save(app, bindings->keys); !saved) return core::fail(saved.error());
  }
  return changed(app, *bindings);
}

// With no action, every action in the table goes back to its default.
core::Result<Json> shortcuts_reset(host::App& app, const std::optional<std::string>& action) {
  if (action && !shortcut_action_named(*action)) return core::fail(no_such_action(*action));
  auto bindings = app.states.try_get<Bindings>();
  if (!bindings) return core::fail(no_such_action(action.value_or("")));
  {
    std::lock_guard lock(bindings->keys_mutex);
    for (const auto& row : shortcut_actions()) {
      if (action && row.id != *action) continue;
      std::string id(row.id);
      std::string defaults(row.default_keys);
      // Displacement of the default keys runs before the action's own binding is let go, with
      // `keys_mutex` held as its declaration requires.
      shortcut_displace(app, *bindings, id, defaults);
      if (auto it = bindings->keys.find(id); it != bindings->keys.end() && it->second) {
        shortcut_unregister(app, *it->second);
      }
      // A failed registration is only logged: the default is stored anyway, so a reset does not
      // fail on a combination another app holds.
      if (auto failed = shortcut_register(app, *bindings, id, defaults)) {
        core::log_warn(kLog, "shortcut {} not registered: {}", defaults, *failed);
      }
      bindings->keys[id] = defaults;
    }
    if (auto saved = shortcuts_save(app, bindings->keys); !saved) return core::fail(saved.error());
  }
  return changed(app, *bindings);
}

// Two failures are told apart: the opener could not run at all, or it ran and answered false,
// reported as a non-zero exit status.
core::VoidResult shortcuts_open_keyboard_settings() {
  auto opener = platform::settings_opener_from_environment();
  auto ran = platform::run_and_wait(opener, std::string(kKeyboardSettings));
  if (!ran)
    return core::fail(core::AppError::invalid(
        fmt::format("{} could not be opened: {}", platform::desktop_words().settings, ran.error().message)));
  if (!*ran) {
    return core::fail(
        core::AppError::invalid(fmt::format("{} could not be opened: Launcher {} failed with {}",
                                            platform::desktop_words().settings, opener, "a non-zero exit status")));
  }
  return {};
}

}  // namespace kestrovia::shortcuts
