#pragma once

#include <optional>

namespace kestrovia::platform {

struct PointF {
  double x = 0;
  double y = 0;
};

class Input {
 public:
  virtual ~Input() = default;
  // The pointer in global points, origin at the top-left of the main display, y growing downwards;
  // nullopt when the system cannot tell.
  virtual std::optional<PointF> pointer_location() = 0;
};

}  // namespace kestrovia::platform
