/*
 * Runs Auto-Scroll: autoscroll_start claims the one slot under the mutex with a fresh generation
 * and stop flag, then starts a thread that runs autoscroll_glide until that flag is set. The
 * thread gives the slot, the Escape hold and the check mark back only if its generation still owns
 * the slot. autoscroll_stop and autoscroll_mode use the slot under the same mutex, and shutdown
 * sets the current stop flag and joins every thread. The glide eases in over 0.35 s and out over
 * 0.25 s on a smoothstep curve, carrying fractional wheel units from step to step.
 */
#include "scroll/auto_scroll.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"

namespace kestrovia::scroll {

namespace {

using Clock = Pacer::Clock;

// Negative durations clamp to 0, so a clock stepping backwards cannot run an easing curve in
// reverse.
double seconds(Clock::duration d) {
  return std::max(0.0, std::chrono::duration<double>(d).count());
}

// The cubic ease 3f² − 2f³ on [0, 1]: 0 at 0, 0.5 at 0.5, 1 at 1, flat at both ends.
double smoothstep(double f) {
  return f * f * (3 - 2 * f);
}

}  // namespace

const char* mode_text(AutoScrollMode mode) {
  return mode == AutoScrollMode::Hold ? "Hold" : "Toggle";
}

// An empty optional compares unequal to both texts, so it falls through to 120 like "medium" or
// any other text.
double scroll_speed_for(const std::optional<std::string>& pref) {
  if (pref == "slow") return 60;
  if (pref == "fast") return 240;
  return 120;
}

// A parse failure, a wrong type or a missing key each gives 120; the nested parse of a string
// value can throw as well and is caught below.
double scroll_speed_from_prefs(std::string_view store_answer) {
  try {
    Json answer = Json::parse(store_answer);
    if (!answer.is_object()) return 120;
    auto it = answer.find("kestrovia_capture_prefs");
    if (it == answer.end()) return 120;
    Json prefs = *it;
    // The pages may have stored the object itself or its JSON text.
    if (prefs.is_string()) prefs = Json::parse(prefs.get<std::string>());
    if (!prefs.is_object()) return 120;
    auto speed = prefs.find("autoScrollSpeed");
    if (speed == prefs.end() || !speed->is_string()) return 120;
    return scroll_speed_for(speed->get<std::string>());
  } catch (const std::exception&) {
    return 120;
  }
}

AutoScroll::~AutoScroll() {
  shutdown();
}

// Finished threads are joined first, so the list does not grow with each glide; their done flag is
// the body's last store, so those joins return promptly.
bool AutoScroll::start_thread(std::function<void()> body) {
  std::lock_guard lock(threads_mutex_);
  std::erase_if(threads_, [](Running& r) {
    if (!r.done->load()) return false;
    if (r.thread.joinable()) r.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([body = std::move(body), done] {
      core::set_thread_name("auto-scroll");
      body();
      done->store(true);
    });
    threads_.push_back(Running{std::move(t), done});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// The mutex is released before joining, because each glide body locks it at its end; joining while
// holding it could deadlock. The thread list is swapped out so the joins also run without
// threads_mutex_ held.
void AutoScroll::shutdown() {
  {
    std::lock_guard lock(mutex);
    if (slot) slot->stop->store(true);
  }
  std::vector<Running> all;
  {
    std::lock_guard lock(threads_mutex_);
    all.swap(threads_);
  }
  for (auto& r : all) {
    if (r.thread.joinable()) r.thread.join();
  }
}

std::int64_t autoscroll_glide(platform::Input* input, std::atomic<bool>& stop, double speed, AutoScrollMode mode,
                              const Pacer& pacer) {
  const auto s = pacer.now();
  auto last = s;
  double acc = 0;
  std::int64_t total = 0;
  std::optional<Clock::time_point> stopping_since;
  // When every modifier was first seen up (valid while `released`).
  Clock::time_point released_since{};
  bool released = false;
  while (true) {
    const auto prev = last;
    pacer.sleep(kGlideStep);
    const auto now = pacer.now();
    last = now;
    // A held glide ends when every modifier has been up for a quarter second, even if the shortcut's
    // release never arrives. Where the modifiers cannot be read, only the release ends it.
    if (mode == AutoScrollMode::Hold && !stopping_since && input) {
      auto mods = input->modifiers();
      // Unreadable modifiers count as held, which also restarts the quarter-second release timer.
      if (!mods || mods->any()) {
        released = false;
      } else {
        if (!released) released_since = now;
        released = true;
        if (seconds(now - released_since) >= 0.25) stop.store(true);
      }
    }
    double out = 1;
    if (stopping_since || stop.load()) {
      if (!stopping_since) stopping_since = now;
      // E.g. 0.125 s after the stop, c = 0.5 and out = 0.5; at 0.25 s out reaches 0 and the check
      // below returns.
      const double c = std::min(seconds(now - *stopping_since) / 0.25, 1.0);
      out = 1 - smoothstep(c);
    }
    // The ease-in reaches full speed 0.35 s after the glide began, e.g. 120 points a second from
    // then on.
    const double in = smoothstep(std::min(seconds(now - s) / 0.35, 1.0));
    const double v = speed * in * out;
    // The glide ends only once stopping has begun and the eased speed is down to zero.
    if (stopping_since && v <= 0) {
      core::log_info(kAutoScrollTarget, "auto-scroll: off after {:.1f} s, {} units sent", seconds(now - s), total);
      return total;
    }
    // Fractions carry over: 0.7 plus 0.6 gives 1.3, so one unit is posted and 0.3 kept; trunc
    // keeps the sign, and the clamp keeps a huge value inside the int32 range.
    acc += v * seconds(now - prev);
    const double whole = std::trunc(acc);
    const auto n =
        static_cast<std::int32_t>(std::clamp(whole, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                             static_cast<double>(std::numeric_limits<std::int32_t>::max())));
    acc -= whole;
    if (n != 0) {
      total += n;
      if (input) input->post_wheel(n, std::nullopt);
    }
  }
}

// Refuses to start without a running recording or without the right to synthesise input, telling
// the user in the latter case.
void autoscroll_start(host::App& app, AutoScrollMode mode) {
  auto state = app.states.try_get<AutoScroll>();
  if (!state) return;
  const auto& hooks = state->hooks;
  if (!hooks.recording_running || !hooks.recording_running()) {
    core::log_info(kAutoScrollTarget, "auto-scroll: not started, no recording is running");
    return;
  }
  auto input = app.platform.input;
  // The system may ask the user itself here.
  const bool trusted = app.platform.permissions && app.platform.permissions->accessibility_trusted_with_prompt();
  if (!trusted || !input || !input->may_synthesise(true)) {
    core::log_info(kAutoScrollTarget, "auto-scroll: not started, Accessibility is not allowed");
    if (hooks.notify_not_allowed) hooks.notify_not_allowed();
    return;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Adding one makes the first generation 1, never the Slot's default 0.
  const std::uint64_t generation = state->next_generation.fetch_add(1) + 1;
  {
    std::lock_guard lock(state->mutex);
    // A live glide keeps the slot and this start is dropped; a slot whose stop is set, still
    // easing out, is taken over, and its thread later finds a different generation and leaves the
    // bookkeeping alone.
    if (state->slot && !state->slot->stop->load()) return;
    state->slot = AutoScroll::Slot{stop, generation, mode};
  }
  // A missing prefs hook and a hook answering none both read as "{}", which gives 120.
  const double speed = scroll_speed_from_prefs(hooks.prefs ? hooks.prefs().value_or("{}") : "{}");
  core::log_info(kAutoScrollTarget, "auto-scroll: on ({}), {} pt/s", mode_text(mode), speed);
  if (hooks.mark_menu) hooks.mark_menu(true);

  auto body = [state, stop, speed, generation, mode, input] {
    const auto& h = state->hooks;
    if (h.escape_hold) h.escape_hold(kAutoScrollEscapeHolder);
    // A click or a scroll of the user sets this glide's own stop, so it eases out like any other stop.
    TapThread guard = guard_start(*input, stop);
    autoscroll_glide(input.get(), *stop, speed, mode, state->pacer);
    guard.reset();
    bool mine = false;
    {
      std::lock_guard lock(state->mutex);
      // Only the glide whose generation still owns the slot clears it.
      if (state->slot && state->slot->generation == generation) {
        state->slot.reset();
        mine = true;
      }
    }
    // A newer start owns the slot, the Escape hold and the check mark otherwise.
    if (mine) {
      if (h.escape_release) h.escape_release(kAutoScrollEscapeHolder);
      if (h.mark_menu) h.mark_menu(false);
    }
  };
  // When no thread can be made, the body never runs, so the slot it would have cleared is cleared
  // here.
  if (!state->start_thread(std::move(body))) {
    core::log_error(kAutoScrollTarget, "auto-scroll: could not start: {}", "no thread could be made");
    // Nothing runs: give the slot and the check mark back, unless a newer start took them meanwhile.
    bool mine = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->slot && state->slot->generation == generation) {
        state->slot.reset();
        mine = true;
      }
    }
    if (mine && hooks.mark_menu) hooks.mark_menu(false);
  }
}

std::optional<AutoScrollMode> autoscroll_mode(host::App& app) {
  auto state = app.states.try_get<AutoScroll>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  // A slot whose stop is set counts as off, even while its thread is still easing out.
  if (!state->slot || state->slot->stop->load()) return std::nullopt;
  return state->slot->mode;
}

void autoscroll_stop(host::App& app) {
  auto state = app.states.try_get<AutoScroll>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  // This only sets the flag; the glide eases out and its own thread then clears the slot.
  if (state->slot) state->slot->stop->store(true, std::memory_order_release);
}

core::VoidResult autoscroll_setup(host::App& app) {
  return app.states.manage(std::make_shared<AutoScroll>());
}

void autoscroll_teardown(host::App& app) {
  if (auto state = app.states.try_get<AutoScroll>()) state->shutdown();
}

}  // namespace kestrovia::scroll
