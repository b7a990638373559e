/*
 * Shares one global Escape registration among the tools that end on it. Every claim and release
 * goes through `change`, which under the holders' mutex compares whether anything wanted Escape
 * before and after the edit, registering on the step from nothing to something and unregistering
 * on the step back. Holder bits and the countdown callback both count as claims. A press runs the
 * countdown callback when one is set; otherwise it stops Auto-Scroll, disarms drawing and steps a
 * scrolling capture toward its end.
 */
#include "shortcuts/escape.h"

#include <string>

#include "core/log.h"
#include "shortcuts/bindings.h"

namespace kestrovia::shortcuts {

namespace {

const std::string kEscape = "Escape";

bool wanted(const EscapeHolders& e) {
  return e.holders != 0 || e.countdown != nullptr;
}

// Called with the holders' lock held, so the registration always matches the claims.
void take(host::App& app) {
  // A failed registration is only logged; the claim stays recorded, so nothing retries until the
  // claims empty and fill again.
  auto held = app.host.register_global_shortcut(kEscape, [&app](bool pressed) { escape_on_event(app, pressed); });
  if (!held)
    core::log_warn(kLog, "Esc not held; the tray and the shortcuts still end what it would: {}", held.error().message);
}

void let_go(host::App& app) {
  (void)app.host.unregister_global_shortcut(kEscape);
}

template <class Change>
void change(host::App& app, Change&& apply) {
  auto escape = app.states.try_get<EscapeHolders>();
  if (!escape) return;
  std::lock_guard lock(escape->mutex);
  bool before = wanted(*escape);
  // `apply` answers false when it changed nothing, which skips the comparison and any registration
  // call.
  if (!apply(*escape)) return;
  bool after = wanted(*escape);
  if (!before && after) take(app);
  if (before && !after) let_go(app);
}

}  // namespace

void escape_hold(host::App& app, std::uint8_t holder) {
  change(app, [holder](EscapeHolders& e) {
    // OR-ing makes a repeated hold one claim, which a single release clears.
    e.holders |= holder;
    return true;
  });
}

void escape_release(host::App& app, std::uint8_t holder) {
  change(app, [holder](EscapeHolders& e) {
    // Releasing a bit that is not held changes nothing.
    if ((e.holders & holder) == 0) return false;
    e.holders &= static_cast<std::uint8_t>(~holder);
    return true;
  });
}

void escape_hold_countdown(host::App& app, std::function<void()> on_press) {
  change(app, [&on_press](EscapeHolders& e) {
    // Replacing an existing countdown keeps the registration as it is.
    e.countdown = std::move(on_press);
    return true;
  });
}

void escape_release_countdown(host::App& app) {
  change(app, [](EscapeHolders& e) {
    if (!e.countdown) return false;
    e.countdown = nullptr;
    return true;
  });
}

void escape_on_event(host::App& app, bool pressed) {
  if (!pressed) return;
  std::function<void()> countdown;
  if (auto escape = app.states.try_get<EscapeHolders>()) {
    std::lock_guard lock(escape->mutex);
    // The callback is copied under the lock and called after it is released, so it can itself
    // release the countdown without relocking the non-recursive mutex.
    countdown = escape->countdown;
  }
  if (countdown) {
    countdown();
    return;
  }
  auto bindings = app.states.try_get<Bindings>();
  if (!bindings) return;
  bindings->neighbours.autoscroll_stop(app);
  bindings->neighbours.ink_disarm(app);
  // A capture scrolling by itself stops scrolling first; the next Escape asks its page to end it.
  if (auto was_on = bindings->neighbours.scroll_auto_off(app); was_on && !*was_on) {
    app.host.emit("scroll://escape", Json(nullptr));
  }
}

}  // namespace kestrovia::shortcuts
