#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"

// The desktop's own screenshot keys: the check asks whether one is on, the Settings page hands three of
// them to the application in one step, and each goes back to the desktop once no action uses it.
namespace kestrovia::shortcuts {

inline constexpr std::string_view kTakenKey = "kestrovia_macos_keys_taken";

struct SystemScreenshotKey {
  std::string_view keys;  // canonical
  std::string_view id;
  std::string_view what;  // what the desktop does with it, worded to follow "it"
};

struct SystemKeyTakeOver {
  std::string_view action;
  std::string_view keys;
};

std::span<const SystemScreenshotKey> system_screenshot_keys();
std::span<const SystemKeyTakeOver> system_keys_take_over();
// The screenshot keys that can be handed to the action, for `screen`, `area` and `all`.
std::optional<std::string> system_keys_for_action(std::string_view action);

// Whether the desktop has the key on; settings that cannot be read count as on.
bool symbolic_hotkey_enabled(host::App& app, const std::string& id);

std::vector<std::string> keys_taken_load(host::App& app);
core::VoidResult keys_taken_save(host::App& app, const std::vector<std::string>& ids);

// Gives back, in the background, the taken keys that no action is bound to any more. A key leaves the
// record only once the desktop has it again.
void system_keys_return_unbound(host::App& app);

// The take-over; blocking (the desktop's settings are read and written). Answers {shortcuts, applied,
// heldElsewhere}.
core::Result<Json> shortcuts_use_system_keys(host::App& app);

}  // namespace kestrovia::shortcuts
