#include "shell/overlay_hooks.h"

#include "overlays/window_places.h"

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
  hooks.teleprompter_frame = [&app](const std::string& display_name) -> std::optional<Frame> {
    auto text = overlays::load_stored_place(app, overlays::kTeleprompterFramesKey);
    if (!text) return std::nullopt;
    auto frames = overlays::teleprompter_frames_load(*text);
    auto it = frames.find(display_name);
    if (it == frames.end()) return std::nullopt;
    return Frame{it->second.x, it->second.y, it->second.width, it->second.height};
  };
}

}  // namespace kestrovia::shell
