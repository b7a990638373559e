/*
 * Turns one shareable-content snapshot into a plain list of on-screen windows, keeping the
 * snapshot's order and dropping windows that are off screen or have non-finite bounds.
 */
#include "scroll/window_list.h"

#include <cmath>

#include "capture/targets.h"

namespace kestrovia::scroll {

std::vector<OnscreenWindow> onscreen_windows(const platform::ShareableContent& content) {
  std::vector<OnscreenWindow> out;
  for (const auto& w : content.windows) {
    if (!w.on_screen) continue;
    const auto& f = w.frame;
    if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.width) || !std::isfinite(f.height)) continue;
    // A window with no known owner gets pid 0.
    out.push_back({f.x, f.y, f.width, f.height, w.id, w.layer, w.owner ? w.owner->pid : 0});
  }
  return out;
}

std::vector<OnscreenWindow> list_onscreen_windows(host::App& app) {
  auto content = capture::capture_shareable_content(app);
  // A failed snapshot comes back as an empty list, not an error.
  if (!content) return {};
  return onscreen_windows(*content);
}

}  // namespace kestrovia::scroll
