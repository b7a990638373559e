#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia::platform {

// A connected display as the system reports it: position and size in physical pixels, the work area
// (what panels and docks leave free) likewise, and the display's own scale factor.
struct Monitor {
  std::uint32_t id = 0;
  std::optional<std::string> name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
  double scale = 1.0;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // In the system's display order; empty when no display is connected.
  virtual std::vector<Monitor> monitors() = 0;
};

}  // namespace kestrovia::platform
