#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "host/app.h"
#include "page_api/window_kind.h"

namespace kestrovia::page_api {
struct WindowHooks;
}

namespace kestrovia::shell {

using namespace page_api;


inline constexpr std::string_view kThemeKey = "kestrovia_theme";
// Behind the page of the five windows that paint their own background; the dark one is also every
// window's initial background.
inline constexpr host::Rgba kDarkBackground{30, 30, 30, 255};
inline constexpr host::Rgba kLightBackground{255, 255, 255, 255};

// The theme choice in the store's answer for `kestrovia_theme` (the text of a JSON object): "dark" or
// "light"; anything else, a store error or text that is not that object included, follows the system.
std::optional<host::Theme> theme_choice(const core::Result<std::string>& answer);
// The stored choice; none (follow the system) while no store is registered.
std::optional<host::Theme> read_theme_choice(host::App& app);

// Gives a regular window the chosen theme, title-bar appearance and, for home, settings, studio, camera
// and update, the matching background. Any thread; failures are logged and swallowed.
void apply_theme(host::App& app, WindowKind kind, const std::string& label);
// apply_theme for each open regular window, in the fixed order home, settings, studio, recorder,
// permissions, camera, update, about: what a write of `kestrovia_theme` does.
void apply_theme_to_open_windows(host::App& app);

// Main-thread steps. A window gone by the time a step runs is skipped without a word.
void set_title_bar_appearance(host::App& app, const std::string& label, std::optional<host::Theme> theme);
void make_key_and_front(host::App& app, const std::string& label);
// Hides the close, minimise and zoom buttons; callable from any thread (the step goes to the main thread).
void hide_window_buttons(host::App& app, const std::string& label);

// Runs `step` at once when called on the main thread, else posts it there. False when the event loop no
// longer runs (the step is dropped).
bool run_on_main(host::App& app, std::function<void()> step);

// Fills the window factory's hooks for the theme, the window buttons and the accent script.
void set_theme_and_accent_hooks(host::App& app, WindowHooks& hooks);

}  // namespace kestrovia::shell
