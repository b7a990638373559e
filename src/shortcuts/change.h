#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"

// Changing the shortcuts from the Settings page, and the check every combination passes.
namespace kestrovia::shortcuts {

// The canonical text of an acceptable combination, or the sentence that refuses it.
std::expected<std::string, std::string> shortcut_check_keys(host::App& app, std::string_view text);

// Each answers the full shortcut list, or an Invalid sentence.
core::Result<Json> shortcuts_set(host::App& app, const std::string& action, const std::optional<std::string>& keys);
core::Result<Json> shortcuts_reset(host::App& app, const std::optional<std::string>& action);
// Opens the desktop's keyboard settings and waits for the opener: blocking.
core::VoidResult shortcuts_open_keyboard_settings();

}  // namespace kestrovia::shortcuts
