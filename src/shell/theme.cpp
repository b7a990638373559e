/*
 * Applies the stored light, dark or system theme to the application's windows. The choice is
 * parsed from the store's JSON answer for `kThemeKey`. `apply_theme` passes it to the host, sets
 * the title bar on the main thread and, for five window kinds, paints a matching background.
 * `run_on_main` either runs a step directly or posts it to the main thread.
 * `set_theme_and_accent_hooks` installs these steps in the window factory's hooks.
 */
#include "shell/theme.h"

#include <array>
#include <utility>

#include "core/log.h"
#include "services/store.h"
#include "shell/appearance.h"
#include "page_api/windows.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

constexpr const char* kTarget = "kestrovia_lib::app_windows";

// These are the five kinds that get `kDarkBackground` or `kLightBackground`.
bool paints_background(WindowKind kind) {
  switch (kind) {
    case WindowKind::Home:
    case WindowKind::Settings:
    case WindowKind::Studio:
    case WindowKind::Camera:
    case WindowKind::Update: return true;
    default: return false;
  }
}

}  // namespace

std::optional<host::Theme> theme_choice(const core::Result<std::string>& answer) {
  // A store error falls back to the system theme, like any unknown value.
  if (!answer) return std::nullopt;
  auto object = core::parse_json(*answer);
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(kThemeKey);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text == "dark") return host::Theme::Dark;
  if (text == "light") return host::Theme::Light;
  return std::nullopt;
}

std::optional<host::Theme> read_theme_choice(host::App& app) {
  auto store = app.states.try_get<services::Store>();
  if (!store) return std::nullopt;
  return theme_choice(services::store_get_json(*store, std::vector<std::string>{std::string(kThemeKey)}));
}

bool run_on_main(host::App& app, std::function<void()> step) {
  if (app.main().on_main_thread()) {
    step();
    return true;
  }
  // This returns false once the event loop no longer accepts posts, and the step is then dropped.
  return app.main().post(std::move(step));
}

void apply_theme(host::App& app, WindowKind kind, const std::string& label) {
  auto choice = read_theme_choice(app);
  if (auto set = app.host.set_theme(label, choice); !set) {
    core::log_warn(kTarget, "window {}: theme not applied: {}", label, set.error().message);
  }
  if (app.host.native(label)) {
    // `label` and `choice` are captured by value because the posted step can run after
    // `apply_theme` returns.
    if (!run_on_main(app, [&app, label, choice] { set_title_bar_appearance(app, label, choice); })) {
      core::log_warn(kTarget, "window {}: title bar theme not applied: {}", label, "the event loop is not running");
    }
  }
  if (!paints_background(kind)) return;
  auto shown = app.host.window_theme(label);
  // An explicit choice decides the result. With no choice, the window's reported theme decides,
  // and an unknown one counts as dark. For example, no choice with a shown Light gives the light
  // background.
  bool dark = choice == host::Theme::Dark || (choice != host::Theme::Light && (!shown || *shown == host::Theme::Dark));
  host::Rgba background = dark ? kDarkBackground : kLightBackground;
  // The page background is set only when the window background succeeded.
  if (app.host.set_background(label, background)) (void)app.host.set_webview_background(label, background);
}

void apply_theme_to_open_windows(host::App& app) {
  static constexpr std::array kOrder = {WindowKind::Home,     WindowKind::Settings,    WindowKind::Studio,
                                        WindowKind::Recorder, WindowKind::Permissions, WindowKind::Camera,
                                        WindowKind::Update,   WindowKind::About};
  // One step on the main thread for all windows: each window call of apply_theme made from another thread
  // would otherwise wait for the main thread on its own, several times a window.
  bool ran = app.main().run_sync([&app] {
    // This whole loop is one main-thread step, so each nested `run_on_main` runs at once instead
    // of posting.
    for (auto kind : kOrder) {
      std::string label(kind_label(kind));
      if (app.host.window(label)) apply_theme(app, kind, label);
    }
  });
  if (!ran) core::log_warn(kTarget, "windows: theme not applied: {}", "the event loop is not running");
}

void set_title_bar_appearance(host::App& app, const std::string& label, std::optional<host::Theme> theme) {
  (void)app.host.set_title_bar_appearance(label, theme);
}

void make_key_and_front(host::App& app, const std::string& label) {
  (void)app.host.make_key_and_front(label);
}

void hide_window_buttons(host::App& app, const std::string& label) {
  if (!run_on_main(app, [&app, label] { (void)app.host.hide_window_buttons(label); })) {
    core::log_warn(kTarget, "windows: could not hide the window buttons: {}", "the event loop is not running");
  }
}

void set_theme_and_accent_hooks(host::App& app, WindowHooks& hooks) {
  // The hooks hold `app` by reference, so the app must outlive the window factory that keeps them.
  hooks.apply_theme = [&app](WindowKind kind, const std::string& label) { apply_theme(app, kind, label); };
  hooks.hide_window_buttons = [&app](const std::string& label) { hide_window_buttons(app, label); };
  // The accent is read each time the hook is called, not when the hooks are set.
  hooks.accent_script = [&app] { return accent_script(current_accent(app)); };
}

}  // namespace kestrovia::shell
