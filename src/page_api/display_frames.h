#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/app.h"
#include "platform/screen.h"

namespace kestrovia::page_api {

// A display in logical points: the physical values divided by the display's own scale factor.
struct DisplayFrame {
  double x = 0, y = 0, width = 0, height = 0;
  double work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  bool operator==(const DisplayFrame&) const = default;
};

struct MonitorFrame : DisplayFrame {
  // The system's name, or "<width>x<height>" in logical points when it has none.
  std::string name;
};

std::vector<MonitorFrame> monitor_frames(const std::vector<platform::Monitor>& monitors);
std::vector<MonitorFrame> monitor_frames(host::App& app);
std::vector<DisplayFrame> display_frames(host::App& app);

// The first display whose full frame holds the point (left and top edges inside, right and bottom out).
template <class Frame>
std::optional<Frame> display_at(const std::vector<Frame>& frames, double px, double py) {
  for (const auto& f : frames) {
    if (f.x <= px && px < f.x + f.width && f.y <= py && py < f.y + f.height) return f;
  }
  return std::nullopt;
}

}  // namespace kestrovia::page_api
