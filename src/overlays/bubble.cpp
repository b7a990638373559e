/*
 * Decides whether the camera bubble window should be shown, opens it when it is wanted, and moves
 * it onto the display being recorded and back again afterwards. The shared CameraBubble state,
 * registered by bubble_setup, holds two things. One is the set of window labels still setting up,
 * guarded by setting_up_mutex. The other is the place the bubble came from, guarded by
 * return_mutex. Without that state, every function here skips the bubble-specific steps.
 * bubble_bring_to_display records the return place and bubble_put_back consumes it, so they are
 * meant to be called in that order.
 */
#include "overlays/bubble.h"

#include "capture/capture_state.h"
#include "capture/prefs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "host/url.h"
#include "page_api/display_frames.h"
#include "page_api/windows.h"

namespace kestrovia::overlays {

namespace {

// Used as the bubble's width and height in logical units, both to find its centre and to place it
// in a corner.
constexpr double kBubbleSide = 200;
constexpr double kMargin = 24;

bool open_in(const std::vector<host::WindowInfo>& windows, std::string_view label) {
  return std::ranges::any_of(windows, [&](const host::WindowInfo& w) { return w.label == label; });
}

// An area picker that was opened to record (or to choose the area of a recording).
bool recording_picker(const host::WindowInfo& w) {
  if (!w.label.starts_with("region-")) return false;
  auto flow = url_query_value(w.url, "flow");
  return flow && (*flow == "record" || *flow == "choose");
}

std::string form_decode(std::string_view text) {
  std::string plus(text);
  std::ranges::replace(plus, '+', ' ');
  return host::percent_decode(plus);
}

}  // namespace

// Returns the first pair whose form-decoded name equals key, skipping the leading '?'s and the
// fragment; for "p?flow=record#x" with key "flow" this gives "record", and a bare "flow" with no
// '=' gives an empty string.
std::optional<std::string> url_query_value(std::string_view url, std::string_view key) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = url.substr(q);
  while (!query.empty() && query.front() == '?') query.remove_prefix(1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = form_decode(pair.substr(0, eq));
    if (name != key) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Any of these refuses at once: no prefs, an open camera window, a camera already in use, or the
// camera pref being off.
bool camera_bubble_wanted(host::App& app) {
  auto windows = app.host.windows();
  auto prefs = capture::capture_prefs_text(app);
  if (!prefs) return false;
  if (open_in(windows, "camera")) return false;
  auto state = app.states.try_get<capture::CaptureState>();
  if (state && capture::capture_camera_in_use(*state)) return false;
  if (!capture::capture_prefs_camera_on(prefs)) return false;

  bool busy = state && (state->pending.occupied() || state->running.occupied());
  bool setting_up = false;
  if (auto bubble = app.states.try_get<CameraBubble>()) {
    std::lock_guard lock(bubble->setting_up_mutex);
    for (const auto& w : windows) {
      if (bubble->setting_up.contains(w.label)) setting_up = true;
    }
  }
  // Without a recording being prepared, the bubble shows only on a home window with no studio
  // open, for a recording kind whose mode is not camera.
  bool preparing = busy || open_in(windows, "recorder") || std::ranges::any_of(windows, recording_picker) || setting_up;
  if (!preparing) {
    bool home = open_in(windows, "home") && !open_in(windows, "studio");
    if (!home || !capture::capture_prefs_kind_is_recording(prefs) || capture::capture_prefs_mode_is_camera(prefs)) {
      return false;
    }
  }
  auto bubble = app.states.try_get<CameraBubble>();
  // The assistant's suppression is consulted only when both the bubble and the capture state
  // exist.
  return !(bubble && state && bubble->assistant_suppresses(app));
}

void bubble_refresh(host::App& app) {
  bool wanted = camera_bubble_wanted(app);
  app.host.emit("bubble://wanted", Json(wanted));
  // The wanted value is emitted on every call; this function only opens the window and never
  // closes it.
  if (!wanted || app.host.window("bubble")) return;
  if (auto opened = page_api::open_window(app, page_api::WindowKind::Bubble, "bubble", std::nullopt); !opened) {
    core::log_error(kBubbleLog, "could not open the camera bubble: {}", opened.error().message);
  }
}

void bubble_setting_up(host::App& app, const std::string& label, bool open) {
  if (auto bubble = app.states.try_get<CameraBubble>()) {
    std::lock_guard lock(bubble->setting_up_mutex);
    if (open) {
      bubble->setting_up.insert(label);
    } else {
      bubble->setting_up.erase(label);
    }
  }
  // Refreshes after each change so the bubble follows a window's setup at once;
  // bubble_forget_window below drops the label without refreshing.
  bubble_refresh(app);
}

void bubble_forget_window(host::App& app, const std::string& label) {
  auto bubble = app.states.try_get<CameraBubble>();
  if (!bubble) return;
  std::lock_guard lock(bubble->setting_up_mutex);
  bubble->setting_up.erase(label);
}

void bubble_bring_to_display(host::App& app, capture::TargetKind kind, std::uint32_t id) {
  auto bubble = app.states.try_get<CameraBubble>();
  if (!bubble || !app.host.window("bubble")) return;
  auto target = capture::capture_display_frame(app, kind, id);
  if (!target) return;
  auto scale = app.host.scale_factor("bubble");
  auto position = app.host.outer_position("bubble");
  if (!scale || !position || !(*scale > 0)) return;
  // Converts the physical position to logical units, e.g. (400, 300) at scale 2 becomes (200,
  // 150).
  host::Position at{position->first / *scale, position->second / *scale};
  auto displays = page_api::display_frames(app);
  auto display = page_api::display_at(displays, target->x + target->width / 2, target->y + target->height / 2);
  if (!display) return;
  // If the bubble's centre already lies on the target display, nothing moves and any earlier
  // return place is kept.
  if (page_api::display_at(std::vector{*display}, at.x + kBubbleSide / 2, at.y + kBubbleSide / 2)) return;
  {
    std::lock_guard lock(bubble->return_mutex);
    bubble->return_place = at;
  }
  // Bottom-right of the work area: with work_x 0 and work_width 1440, x = 1440 − 200 − 24 = 1216.
  host::Position to{display->work_x + display->work_width - kBubbleSide - kMargin,
                    display->work_y + display->work_height - kBubbleSide - kMargin};
  if (auto moved = app.host.set_position("bubble", to); !moved) {
    core::log_warn(kBubbleLog, "could not bring the camera bubble to the recorded display: {}", moved.error().message);
  }
}

void bubble_put_back(host::App& app) {
  auto bubble = app.states.try_get<CameraBubble>();
  if (!bubble) return;
  std::optional<host::Position> place;
  {
    std::lock_guard lock(bubble->return_mutex);
    // Taking the place clears it, so a second call without a new move does nothing.
    place = std::exchange(bubble->return_place, std::nullopt);
  }
  if (!place || !app.host.window("bubble")) return;
  if (auto moved = app.host.set_position("bubble", *place); !moved) {
    core::log_warn(kBubbleLog, "could not put the camera bubble back: {}", moved.error().message);
  }
}

core::VoidResult bubble_setup(host::App& app) {
  return app.states.manage(std::make_shared<CameraBubble>());
}

}  // namespace kestrovia::overlays
