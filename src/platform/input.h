#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/app_error.h"

namespace kestrovia::platform {

struct PointF {
  double x = 0;
  double y = 0;
};

// The value the application puts into the events it synthesises itself, so that its own listeners can
// tell them from the user's.
inline constexpr std::int64_t kSyntheticInputMarker = 0x4B535452;  // "KSTR"

// One input event as a listen-only tap sees it.
struct InputEvent {
  enum class Type { MouseMoved, LeftDragged, RightDragged, LeftDown, RightDown, OtherDown, ScrollWheel, KeyDown };
  Type type = Type::MouseMoved;
  PointF location;              // global points; meaningless for key events
  bool autorepeat = false;      // key events: a held key repeating
  std::int64_t user_data = 0;   // kSyntheticInputMarker for the application's own synthesised events
};

// A running listen-only tap; events stop when it is destroyed.
class EventTap {
 public:
  virtual ~EventTap() = default;
};

class Input {
 public:
  virtual ~Input() = default;
  // The pointer in global points, origin at the top-left of the main display, y growing downwards;
  // nullopt when the system cannot tell.
  virtual std::optional<PointF> pointer_location() = 0;
  // Whether the application may watch the keyboard (input monitoring), without asking the user.
  virtual bool input_monitoring_granted() { return false; }
  // A listen-only tap of the pointer events, and of key presses when `keys` is set. The callback runs on
  // a thread of the input facility, one event at a time. Fails when the system refuses the tap (no
  // access, or no key watching allowed).
  virtual core::Result<std::unique_ptr<EventTap>> listen(bool /*keys*/, std::function<void(const InputEvent&)> /*on_event*/) {
    return core::fail(core::AppError::permission("no input events can be watched here"));
  }
};

}  // namespace kestrovia::platform
