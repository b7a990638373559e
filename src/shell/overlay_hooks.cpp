/*
 * Fills the window factory's placement hooks with lambdas that read saved places or work out a
 * clear spot. Each lambda holds the application by reference, so the hooks must not outlive it.
 * Saved places are stored as text and parsed on each call; a missing key, or text that fails to
 * parse, gives no place and leaves the choice to the factory.
 */
#include "shell/overlay_hooks.h"

#include "overlays/window_places.h"
#include "scroll/scroll_capture.h"

namespace kestrovia::shell {

void set_window_place_hooks(host::App& app, WindowHooks& hooks) {
  hooks.camera_window_frame = [&app]() -> std::optional<Frame> {
    auto text = overlays::load_stored_place(app, overlays::kCameraWindowKey);
    if (!text) return std::nullopt;
    auto saved = overlays::camera_window_frame_load(*text);
    if (!saved) return std::nullopt;
    return Frame{saved->x, saved->y, saved->width, saved->height};
  };
  hooks.bubble_position = [&app]() -> std::optional<host::Position> {
    auto text = overlays::load_bubble_state(app);
    if (!text) return std::nullopt;
    auto saved = overlays::bubble_position_load(*text);
    if (!saved) return std::nullopt;
    return host::Position{saved->x, saved->y};
  };
  hooks.scroll_preview_place = [&app](host::Size size) -> std::optional<host::Position> {
    auto capture = app.states.try_get<scroll::ScrollCapture>();
    if (!capture) return std::nullopt;
    auto shared = scroll::running_capture(*capture);
    if (!shared) return std::nullopt;
    std::optional<capture::Rect> captured;
    {
      // The captured area is copied under its mutex, and the lock is dropped before placement
      // runs, so the capture side is held up only for the copy.
      std::lock_guard lock((*shared)->area_mutex);
      captured = (*shared)->captured;
    }
    if (!captured) return std::nullopt;
    // The captured area is always the first entry, so the fallback below can drop it by skipping
    // exactly one.
    std::vector<Frame> avoid{{captured->x, captured->y, captured->width, captured->height}};
    if (auto controls = app.host.window("scroll"); controls && controls->position) {
      avoid.push_back({controls->position->x, controls->position->y, controls->size.width, controls->size.height});
    }
    const auto displays = display_frames(app);
    if (auto place = place_clear_of(avoid, size, displays)) return place;
    // A whole display captured leaves no place on it clear of the capture. The application's own windows are
    // left out of the display's picture, so the preview may lie over the captured area, but not over the
    // controls.
    if (avoid.size() > 1) return place_clear_of({avoid.begin() + 1, avoid.end()}, size, displays);
    // Reached when no controls window is shown, since the list then held only the capture.
    return std::nullopt;
  };
  hooks.teleprompter_frame = [&app](const std::string& display_name) -> std::optional<Frame> {
    auto text = overlays::load_stored_place(app, overlays::kTeleprompterFramesKey);
    if (!text) return std::nullopt;
    auto frames = overlays::teleprompter_frames_load(*text);
    // Frames are keyed by display name, so a display with no saved frame gets none.
    auto it = frames.find(display_name);
    if (it == frames.end()) return std::nullopt;
    return Frame{it->second.x, it->second.y, it->second.width, it->second.height};
  };
}

}  // namespace kestrovia::shell
