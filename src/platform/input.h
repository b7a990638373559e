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
  // Scroll-wheel events: the vertical movement in points (negative scrolls toward the end of the content)
  // for continuous (pixel) scrolling; a notched wheel click is not continuous and its distance is unknown.
  double scroll_points = 0;
  bool continuous = false;
};

// Where a synthesised wheel event goes: to whatever lies under the pointer, or to one window, located at
// `at` whatever the pointer does.
struct WheelToWindow {
  std::int32_t pid = 0;
  std::uint32_t window = 0;
  PointF at;
};

// The modifier keys held down now.
struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
  bool any() const { return shift || control || alt || super; }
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
  // Posts one pixel-unit scroll-wheel event tagged as the application's own; positive points scroll toward
  // the end of the content. False when no event could be made or posted.
  virtual bool post_wheel(std::int32_t /*points*/, const std::optional<WheelToWindow>& /*to*/) { return false; }
  // Moves the pointer with one tagged synthesised pointer event. False when it could not be posted.
  virtual bool move_pointer(PointF /*to*/) { return false; }
  // The modifier keys held now; nullopt when the system cannot tell.
  virtual std::optional<Modifiers> modifiers() { return std::nullopt; }
  // Whether the application may synthesise input for other applications; `prompt` lets the system ask
  // the user where it can.
  virtual bool may_synthesise(bool /*prompt*/) { return false; }
};

}  // namespace kestrovia::platform
