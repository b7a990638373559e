#include "shell/app_windows.h"

#include "av/commands.h"
#include "av/edit_export_commands.h"
#include "core/log.h"
#include "services/updates.h"
#include "publish/publish.h"
#include "shell/capture_hooks.h"
#include "shell/dock.h"
#include "page_api/flags.h"
#include "shell/theme.h"
#include "shell/voice_hooks.h"
#include "page_api/windows.h"
#include "shortcuts/bindings.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

constexpr const char* kTarget = "kestrovia_lib::app_windows";

WindowEventState& event_state(host::App& app) {
  return shell_state<WindowEventState>(app);
}

core::AppError loop_ended() {
  return core::AppError::shell("the event loop is not running");
}

// The teleprompter's outer frame as the system reports it, in logical points.
void save_teleprompter_frame(host::App& app, const std::string& label) {
  auto scale = app.host.scale_factor(label);
  auto position = app.host.outer_position(label);
  auto size = app.host.outer_size(label);
  if (!scale || !position || !size || !(*scale > 0)) return;
  Frame frame{position->first / *scale, position->second / *scale, size->first / *scale, size->second / *scale};
  event_state(app).teleprompter.send(app, frame);
}

void teleprompter_closed(host::App& app) {
  event_state(app).teleprompter.close();
  app.host.emit("teleprompter://open", Json(false));
}

void bubble_refresh_later(host::App& app) {
  auto hooks = app.states.try_get<WindowHooks>();
  if (!hooks || !hooks->bubble_refresh) return;
  app.runtime.after(shell_timings(app).settle, [refresh = hooks->bubble_refresh] { refresh(); });
}

// What the other subsystems keep per window is let go in a fixed order.
void window_destroyed(host::App& app, const std::string& label) {
  // A page that never closed its encoder sessions does not keep them past its window.
  av::av_window_destroyed(app, label);
  if (label != "bubble") {
    // The camera bubble forgets the window's set-up declaration at once and looks again a little later.
    // The bubble's own destruction starts no refresh.
    if (auto hooks = app.states.try_get<WindowHooks>(); hooks && hooks->bubble_forget_window) {
      hooks->bubble_forget_window(label);
    }
    bubble_refresh_later(app);
  }
  if (label == "recorder" || label == "camera") return_to_home_after(app, label);
  capture_window_destroyed(app, label);
  if (is_regular_label(label)) dock_recheck_later(app);
  // A Settings page closed while it had the shortcuts suspended leaves none of them dead.
  if (label == "settings") shortcuts::shortcuts_set_suspended(app, false);
  // Closing the update window, by any means, sets an offered update aside until later.
  if (label == "update") services::updates_remind_later(app);
  // "home" and "recorder" stop their microphone meter; any window discards the voice-over take it runs.
  mic_meter_window_destroyed(app, label);
  voice_over_window_destroyed(app, label);
}

// Holds the studio open while an export for publishing renders in it.
void studio_close_requested(host::App& app, const host::WindowEvent& event) {
  auto publish = app.states.try_get<publish::PublishState>();
  if (!publish || !publish->rendering) return;
  if (event.prevent_close) event.prevent_close();
  app.events().emit_to("studio", "publish://close-requested", nullptr);
}

}  // namespace

bool WindowEventState::take_handed_off(std::string_view label) {
  std::lock_guard lock(handed_off_mutex);
  auto it = handed_off.find(label);
  if (it == handed_off.end()) return false;
  handed_off.erase(it);
  return true;
}

void on_window_event(host::App& app, const host::WindowEvent& event) {
  using Kind = host::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::Moved:
    case Kind::Resized:
      if (event.label == "teleprompter") save_teleprompter_frame(app, event.label);
      break;
    case Kind::Destroyed:
      if (event.label == "teleprompter") teleprompter_closed(app);
      window_destroyed(app, event.label);
      break;
    case Kind::CloseRequested:
      if (event.label == "studio") studio_close_requested(app, event);
      break;
    default: break;
  }
}

void on_page_load(host::App& app, const host::PageLoadEvent& event) {
  // The page that ran an export is gone: the export ends and its partial file goes.
  av::edit_export_page_load(app, event.label, event.started);
  if (event.label != "studio" || !event.started) return;
  // A studio page that loads again renders nothing, so neither the close guard nor the idle-sleep hold
  // may keep waiting for the export it will never report as finished.
  if (auto publish = app.states.try_get<publish::PublishState>()) {
    publish->rendering = false;
    if (publish->awake) publish->awake->set_rendering(false);
  }
}

void return_to_home_after(host::App& app, std::string_view label) {
  bool handed_off = event_state(app).take_handed_off(label);
  auto& flags = shell_flags(app);
  if (handed_off || flags.MENU_CLOSING.load(std::memory_order_acquire) ||
      flags.QUITTING.load(std::memory_order_acquire)) {
    return;
  }
  auto opened = app.main().run_sync([&app] { return open_window(app, WindowKind::Home, "home", std::nullopt); });
  if (!opened) {
    core::log_error(kTarget, "could not return to the home: {}", loop_ended().message);
  } else if (!*opened) {
    core::log_error(kTarget, "could not return to the home: {}", opened->error().message);
  }
}

core::VoidResult window_close_self(host::App& app, const std::string& label) {
  if (!app.main().post([&host = app.host, label] { (void)host.destroy(label); })) {
    return core::fail(loop_ended());
  }
  return {};
}

core::VoidResult window_hand_off(host::App& app, const std::string& label) {
  auto& state = event_state(app);
  {
    std::lock_guard lock(state.handed_off_mutex);
    state.handed_off.insert(label);
  }
  if (auto done = window_close_self(app, label); !done) {
    state.take_handed_off(label);
    core::log_warn(kTarget, "could not hand off {}: {}", label, done.error().message);
    return done;
  }
  return {};
}

core::VoidResult window_make_key(host::App& app, const std::string& label) {
  // A window that cannot be reached is simply not made key.
  if (!app.main().run_sync([&] { make_key_and_front(app, label); })) return core::fail(loop_ended());
  return {};
}

}  // namespace kestrovia::shell
