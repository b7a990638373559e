#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/input.h"

namespace kestrovia::platform {

// Scripted pointer and keyboard for machines without a display and for tests: what a test injects reaches
// every listen-only tap as the system would deliver it, each tap on a thread of its own. Every pointer
// event (moves, drags, clicks, scrolls) also puts the pointer where it happened.
class VirtualInput : public Input {
 public:
  // Which taps the system refuses.
  enum class TapRefusal {
    None,  // every tap is granted
    Keys,  // a tap that wants key presses is refused; a pointer-only tap is granted
    All,   // no tap at all
  };

  // A pointer of its own (none at first) and input monitoring granted.
  VirtualInput();
  // The pointer read and moved through the given functions (a desktop's pointer), and the input-monitoring
  // check answered by `monitoring` (a permissions facility's).
  VirtualInput(std::function<std::optional<PointF>()> read_pointer,
               std::function<void(std::optional<PointF>)> move_pointer, std::function<bool()> monitoring);
  ~VirtualInput() override;

  // Used only when no monitoring function was given.
  void set_input_monitoring(bool granted);
  void set_tap_refusal(TapRefusal refusal);

  // What the user (or the application, with kSyntheticInputMarker as user data) does. Key presses reach only
  // the taps that asked for them.
  void inject(const InputEvent& event);
  void move(PointF to, std::int64_t user_data = 0);
  void click(PointF at, InputEvent::Type button = InputEvent::Type::LeftDown, std::int64_t user_data = 0);
  void scroll(PointF at, std::int64_t user_data = 0);
  void key(bool autorepeat = false);
  // A wheel event of the user (or tagged as the application's own) with its movement: `points` < 0 scrolls
  // toward the end; `continuous` false is a notched wheel click.
  void scroll_by(PointF at, double points, bool continuous, std::int64_t user_data = 0);

  // What the application synthesised, oldest first.
  struct Posted {
    enum class Kind { Wheel, Move };
    Kind kind = Kind::Wheel;
    std::int32_t points = 0;             // Wheel
    std::optional<WheelToWindow> to;     // Wheel: none for the pointer's target
    PointF at;                           // Move
  };
  std::vector<Posted> posted() const;
  // Where posted wheel events take effect (a desktop's windows); called outside the lock.
  void set_wheel_sink(std::function<bool(std::int32_t, const std::optional<WheelToWindow>&)> sink);
  void set_modifiers(std::optional<Modifiers> modifiers);  // none at first: the system cannot tell
  void set_may_synthesise(bool allowed);                    // allowed at first
  void set_posting_fails(bool fails);                       // no event can be made
  // Waits until every tap has handled every event injected so far.
  void drain();
  // Taps running now.
  std::size_t tap_count() const;

  // Input
  std::optional<PointF> pointer_location() override;
  bool input_monitoring_granted() override;
  core::Result<std::unique_ptr<EventTap>> listen(bool keys, std::function<void(const InputEvent&)> on_event) override;
  bool post_wheel(std::int32_t points, const std::optional<WheelToWindow>& to) override;
  bool move_pointer(PointF to) override;
  std::optional<Modifiers> modifiers() override;
  bool may_synthesise(bool prompt) override;

  struct Tap;

 private:
  std::function<std::optional<PointF>()> read_pointer_;
  std::function<void(std::optional<PointF>)> move_pointer_;
  std::function<bool()> monitoring_;

  mutable std::mutex mutex_;
  std::optional<PointF> pointer_;
  bool granted_ = true;
  TapRefusal refusal_ = TapRefusal::None;
  std::vector<std::weak_ptr<Tap>> taps_;
  std::vector<Posted> posted_;
  std::function<bool(std::int32_t, const std::optional<WheelToWindow>&)> wheel_sink_;
  std::optional<Modifiers> modifiers_;
  bool may_synthesise_ = true;
  bool posting_fails_ = false;  // a tap ends when its handle goes
};

}  // namespace kestrovia::platform
