/*
 * Converts the platform's monitors from physical pixels to logical points by dividing each
 * coordinate by that monitor's own scale, so 2880 pixels at scale 2 become 1440 points. A monitor
 * without a usable name is named by its logical size. Without a screen service the list is empty,
 * and display_frames keeps only the geometry of the same frames.
 */
#include "page_api/display_frames.h"

#include <fmt/format.h>

namespace kestrovia::page_api {

std::vector<MonitorFrame> monitor_frames(const std::vector<platform::Monitor>& monitors) {
  std::vector<MonitorFrame> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) {
    // A scale of zero or below counts as 1, so the divisions never yield infinities or flipped
    // signs.
    double s = m.scale > 0 ? m.scale : 1.0;
    MonitorFrame f;
    f.x = m.x / s;
    f.y = m.y / s;
    f.width = m.width / s;
    f.height = m.height / s;
    f.work_x = m.work_x / s;
    f.work_y = m.work_y / s;
    f.work_width = m.work_width / s;
    f.work_height = m.work_height / s;
    // fmt writes the shortest form that reads back, without a fraction for whole numbers.
    f.name = m.name && !m.name->empty() ? *m.name : fmt::format("{}x{}", f.width, f.height);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<MonitorFrame> monitor_frames(host::App& app) {
  if (!app.platform.screen) return {};
  return monitor_frames(app.platform.screen->monitors());
}

std::vector<DisplayFrame> display_frames(host::App& app) {
  auto monitors = monitor_frames(app);
  return {monitors.begin(), monitors.end()};
}

}  // namespace kestrovia::page_api
