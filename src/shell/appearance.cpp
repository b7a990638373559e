/*
 * Keeps the accent colour that pages use in step with the desktop and the stored choice.
 * AccentState holds the follow flag and the last system colour; current() picks the system colour
 * only when following and one is known. Setup registers the state, starts watching the desktop and
 * reads the colour once; each later change, store reload or page load re-reads a value and
 * evaluates the accent script in pages. apply_accent needs the colour in force from before a
 * change, so its callers read it before they alter any state.
 */
#include "shell/appearance.h"

#include <cmath>
#include <memory>

#include "core/log.h"
#include "services/store.h"
#include "shell/theme.h"

namespace kestrovia::shell {

namespace {

// For 0.5, 0.5 × 255 = 127.5 rounds to 128; 1.2 clamps to 1 and gives 255; -0.3 and NaN give 0.
std::uint8_t component(double value) {
  if (std::isnan(value)) value = 0;
  value = std::clamp(value, 0.0, 1.0);
  return static_cast<std::uint8_t>(std::round(value * 255.0));
}

std::string colour_text(AccentColour c) {
  return fmt::format("[{}, {}, {}]", c.r, c.g, c.b);
}

void remember_system_colour(host::App& app) {
  auto colour = system_accent_colour(app);
  if (auto state = app.states.try_get<AccentState>()) state->set_last_system(colour);
}

}  // namespace

std::optional<AccentColour> AccentState::last_system() const {
  std::lock_guard lock(mutex_);
  return last_system_;
}

void AccentState::set_last_system(std::optional<AccentColour> colour) {
  std::lock_guard lock(mutex_);
  last_system_ = colour;
}

AccentColour AccentState::current() const {
  auto last = last_system();
  return follow() && last ? *last : kDefaultAccent;
}

AccentColour accent_from_components(const platform::ColourComponents& c) {
  return {component(c.red), component(c.green), component(c.blue)};
}

std::optional<AccentColour> system_accent_colour(host::App& app) {
  if (!app.platform.appearance) return std::nullopt;
  auto colour = app.platform.appearance->accent_colour();
  if (!colour) return std::nullopt;
  return accent_from_components(*colour);
}

// Doubled braces are fmt escapes for the script's literal braces; the try/catch keeps a page
// without constructed style sheets from throwing.
std::string accent_script(AccentColour c) {
  return fmt::format(
      "(() => {{ try {{ const sheet = window.__kestroviaAccent || (window.__kestroviaAccent = new CSSStyleSheet()); "
      "sheet.replaceSync(':root {{ --accent: rgb({} {} {}); }}'); if (!document.adoptedStyleSheets.includes(sheet)) "
      "document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet]; }} catch (_) {{}} }})();",
      c.r, c.g, c.b);
}

// Without a registered AccentState the default colour is in force.
AccentColour current_accent(host::App& app) {
  auto state = app.states.try_get<AccentState>();
  return state ? state->current() : kDefaultAccent;
}

bool follow_from_store_answer(const core::Result<std::string>& answer) {
  if (!answer) {
    core::log_warn(kAppearanceTarget, "appearance: accent choice not read, following the system: {}",
                   answer.error().message);
    return true;
  }
  auto object = core::parse_json(*answer);
  if (!object || !object->is_object()) return true;
  auto it = object->find(kFollowAccentKey);
  if (it == object->end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

bool read_follow_system_accent(host::App& app) {
  auto store = app.states.try_get<services::Store>();
  if (!store) return true;
  // The key is asked for as a one-element list; the answer's text is handed to
  // follow_from_store_answer.
  return follow_from_store_answer(
      services::store_get_json(*store, std::vector<std::string>{std::string(kFollowAccentKey)}));
}

void set_follow_system_accent(host::App& app, bool on) {
  if (auto state = app.states.try_get<AccentState>()) state->set_follow(on);
}

void appearance_reload(host::App& app) {
  // The colour is read before the follow flag changes, so apply_accent can tell whether the switch
  // altered it; turning following off while no system colour is known changes nothing on screen.
  AccentColour before = current_accent(app);
  bool follow = read_follow_system_accent(app);
  set_follow_system_accent(app, follow);
  core::log_info(kAppearanceTarget, "appearance: use system accent colour {}", follow ? "on" : "off");
  apply_accent(app, before);
}

void apply_accent(host::App& app, AccentColour before) {
  AccentColour now = current_accent(app);
  // An unchanged colour means no script runs; a window where evaluation fails is logged and the
  // rest still get the script.
  if (now == before) return;
  core::log_info(kAppearanceTarget, "appearance: accent changed to {}", colour_text(now));
  const std::string script = accent_script(now);
  for (const auto& window : app.host.windows()) {
    if (auto done = app.host.eval_script(window.label, script); !done) {
      core::log_warn(kAppearanceTarget, "appearance: accent not set in {}: {}", window.label, done.error().message);
    }
  }
}

void on_system_colours_changed(host::App& app) {
  // Read before remember_system_colour stores the new value, for the same comparison.
  AccentColour before = current_accent(app);
  remember_system_colour(app);
  apply_accent(app, before);
  // The light or dark look too: windows that follow the system may have opened before it answered.
  apply_theme_to_open_windows(app);
}

void accent_on_page_load(host::App& app, const host::PageLoadEvent& event) {
  if (event.started) return;
  remember_system_colour(app);
  // Evaluated even when the colour did not change, since a freshly loaded page no longer holds the
  // earlier style sheet.
  if (auto done = app.host.eval_script(event.label, accent_script(current_accent(app))); !done) {
    core::log_warn(kAppearanceTarget, "appearance: accent not set in {}: {}", event.label, done.error().message);
  }
}

core::VoidResult appearance_setup(host::App& app) {
  auto state = std::make_shared<AccentState>();
  // If the state cannot be registered, setup stops before watching the desktop.
  if (auto managed = app.states.manage(state); !managed) return managed;
  if (app.platform.appearance) {
    // The desktop tells on any thread; the colour is re-read and applied on the main thread. The watch
    // comes before the first reading: the desktop's first answer may still be on its way, and then it
    // arrives as a change.
    app.platform.appearance->watch_colours(
        [&app] { (void)run_on_main(app, [&app] { on_system_colours_changed(app); }); });
  }
  // Read after the watch is in place, so a colour that arrives meanwhile is still caught by the
  // callback.
  state->set_last_system(system_accent_colour(app));
  return {};
}

void appearance_teardown(host::App& app) {
  if (app.platform.appearance) app.platform.appearance->watch_colours(nullptr);
}

}  // namespace kestrovia::shell
