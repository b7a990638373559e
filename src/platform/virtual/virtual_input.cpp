/*
 * Simulates an input source for tests: injected events move a pointer and fan out to taps, and
 * each tap runs its own thread that calls its listener in arrival order. VirtualInput holds only
 * weak pointers to its taps. The listener's TapHandle holds the strong one and stops the tap when
 * it is destroyed. Callbacks given to the constructor replace the internal pointer position and
 * the monitoring flag. post_wheel and move_pointer record a Posted entry and re-inject the event
 * marked with kSyntheticInputMarker. drain waits until every live tap has emptied its queue.
 */
#include "platform/virtual/virtual_input.h"

#include <deque>
#include <thread>

#include "core/runtime.h"

namespace kestrovia::platform {

// One running tap: its own delivery thread, fed in injection order.
struct VirtualInput::Tap {
  // Only taps with keys set receive KeyDown events.
  bool keys = false;
  std::function<void(const InputEvent&)> on_event;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<InputEvent> queue;
  // True while on_event runs outside the lock, so wait_idle cannot return between popping an event
  // and finishing its callback.
  bool busy = false;
  bool stopping = false;
  std::thread thread;

  void run() {
    core::set_thread_name("virtual-tap");
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      // Stopping takes priority over any queued events.
      if (stopping) break;
      InputEvent event = queue.front();
      queue.pop_front();
      busy = true;
      // The lock is released for the callback, so pushes from other threads, or from the callback
      // injecting again, do not deadlock.
      lock.unlock();
      on_event(event);
      lock.lock();
      busy = false;
      changed.notify_all();
    }
    // Wakes any wait_idle caller once the thread has left.
    busy = false;
    changed.notify_all();
  }

  void push(const InputEvent& event) {
    std::lock_guard lock(mutex);
    // Events that arrive after stop are dropped.
    if (stopping) return;
    queue.push_back(event);
    changed.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping || (queue.empty() && !busy); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      // Queued events that were never delivered are discarded.
      queue.clear();
      changed.notify_all();
    }
    // A tap destroyed from inside its own callback cannot join itself; its thread ends right after.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
};

namespace {

// What the listener holds: events stop, and the delivery thread is joined, when it goes.
class TapHandle : public EventTap {
 public:
  explicit TapHandle(std::shared_ptr<VirtualInput::Tap> tap) : tap_(std::move(tap)) {}
  // Joining blocks until a running callback returns, unless the handle is destroyed on the tap's
  // own thread.
  ~TapHandle() override { tap_->stop(); }

 private:
  std::shared_ptr<VirtualInput::Tap> tap_;
};

}  // namespace

VirtualInput::VirtualInput() = default;

VirtualInput::VirtualInput(std::function<std::optional<PointF>()> read_pointer,
                           std::function<void(std::optional<PointF>)> move_pointer, std::function<bool()> monitoring)
    : read_pointer_(std::move(read_pointer)),
      move_pointer_(std::move(move_pointer)),
      monitoring_(std::move(monitoring)) {}

VirtualInput::~VirtualInput() = default;

void VirtualInput::set_input_monitoring(bool granted) {
  std::lock_guard lock(mutex_);
  granted_ = granted;
}

void VirtualInput::set_tap_refusal(TapRefusal refusal) {
  std::lock_guard lock(mutex_);
  refusal_ = refusal;
}

std::optional<PointF> VirtualInput::pointer_location() {
  // When a read_pointer callback was given, the internal pointer_ is ignored.
  if (read_pointer_) return read_pointer_();
  std::lock_guard lock(mutex_);
  return pointer_;
}

bool VirtualInput::input_monitoring_granted() {
  if (monitoring_) return monitoring_();
  std::lock_guard lock(mutex_);
  return granted_;
}

core::Result<std::unique_ptr<EventTap>> VirtualInput::listen(bool keys,
                                                             std::function<void(const InputEvent&)> on_event) {
  std::lock_guard lock(mutex_);
  // Keys refuses only taps that watch the keyboard, while All refuses every tap; a refused listen
  // starts no thread.
  if (refusal_ == TapRefusal::All || (keys && refusal_ == TapRefusal::Keys)) {
    return core::fail(
        core::AppError::permission(keys ? "the keyboard may not be watched" : "input events may not be watched"));
  }
  auto tap = std::make_shared<Tap>();
  tap->keys = keys;
  tap->on_event = std::move(on_event);
  // The thread keeps its tap alive, so a tap destroyed from its own callback is still whole until the
  // thread has left it.
  tap->thread = std::thread([tap] { tap->run(); });
  // Expired entries are pruned here, so taps_ does not grow with every listen.
  std::erase_if(taps_, [](const auto& t) { return t.expired(); });
  taps_.push_back(tap);
  return std::unique_ptr<EventTap>(std::make_unique<TapHandle>(std::move(tap)));
}

namespace {

InputEvent pointer_event(InputEvent::Type type, PointF at, std::int64_t user_data) {
  InputEvent e;
  e.type = type;
  e.location = at;
  e.user_data = user_data;
  return e;
}

}  // namespace

void VirtualInput::inject(const InputEvent& event) {
  std::vector<std::shared_ptr<Tap>> live;
  // Every pointer event happens where the pointer is, so each one puts the pointer there.
  bool moves = event.type != InputEvent::Type::KeyDown;
  {
    std::lock_guard lock(mutex_);
    // With a move_pointer callback, the pointer is moved through it after the lock is released
    // instead.
    if (moves && !move_pointer_) pointer_ = event.location;
    for (const auto& weak : taps_) {
      // Strong copies are taken under the lock and used after it, so a tap stopped in between only
      // drops the push.
      if (auto tap = weak.lock()) live.push_back(std::move(tap));
    }
  }
  // The pointer is where the event says before any tap hears of it, as on a real desktop.
  if (moves && move_pointer_) move_pointer_(event.location);
  for (const auto& tap : live) {
    // Taps that do not watch keys skip KeyDown but get every pointer event.
    if (event.type == InputEvent::Type::KeyDown && !tap->keys) continue;
    tap->push(event);
  }
}

void VirtualInput::move(PointF to, std::int64_t user_data) {
  inject(pointer_event(InputEvent::Type::MouseMoved, to, user_data));
}

void VirtualInput::click(PointF at, InputEvent::Type button, std::int64_t user_data) {
  inject(pointer_event(button, at, user_data));
}

void VirtualInput::scroll(PointF at, std::int64_t user_data) {
  inject(pointer_event(InputEvent::Type::ScrollWheel, at, user_data));
}

void VirtualInput::scroll_by(PointF at, double points, bool continuous, std::int64_t user_data) {
  InputEvent e = pointer_event(InputEvent::Type::ScrollWheel, at, user_data);
  e.scroll_points = points;
  e.continuous = continuous;
  inject(e);
}

void VirtualInput::set_wheel_sink(std::function<bool(std::int32_t, const std::optional<WheelToWindow>&)> sink) {
  std::lock_guard lock(mutex_);
  wheel_sink_ = std::move(sink);
}

void VirtualInput::set_modifiers(std::optional<Modifiers> modifiers) {
  std::lock_guard lock(mutex_);
  modifiers_ = modifiers;
}

void VirtualInput::set_may_synthesise(bool allowed) {
  std::lock_guard lock(mutex_);
  may_synthesise_ = allowed;
}

void VirtualInput::set_posting_fails(bool fails) {
  std::lock_guard lock(mutex_);
  posting_fails_ = fails;
}

std::vector<VirtualInput::Posted> VirtualInput::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

bool VirtualInput::post_wheel(std::int32_t points, const std::optional<WheelToWindow>& to) {
  std::function<bool(std::int32_t, const std::optional<WheelToWindow>&)> sink;
  {
    std::lock_guard lock(mutex_);
    // A failing post records nothing, calls no sink and injects nothing.
    if (posting_fails_) return false;
    posted_.push_back(Posted{Posted::Kind::Wheel, points, to, {}});
    sink = wheel_sink_;
  }
  if (sink) sink(points, to);
  // Only what goes through the pointer's event stream reaches the taps; an event addressed to one
  // window does not.
  if (!to) {
    // If the pointer position is unknown, the event is placed at a default PointF.
    const PointF at = pointer_location().value_or(PointF{});
    InputEvent e = pointer_event(InputEvent::Type::ScrollWheel, at, kSyntheticInputMarker);
    // The sign is flipped: posting 3 points delivers scroll_points -3.0.
    e.scroll_points = -static_cast<double>(points);
    e.continuous = true;
    inject(e);
  }
  return true;
}

bool VirtualInput::move_pointer(PointF to) {
  {
    std::lock_guard lock(mutex_);
    if (posting_fails_) return false;
    posted_.push_back(Posted{Posted::Kind::Move, 0, std::nullopt, to});
  }
  // The move is recorded first and then injected as a marked MouseMoved, so taps and the pointer
  // see it as they would a real move.
  move(to, kSyntheticInputMarker);
  return true;
}

std::optional<Modifiers> VirtualInput::modifiers() {
  std::lock_guard lock(mutex_);
  return modifiers_;
}

// The prompt flag has no effect here.
bool VirtualInput::may_synthesise(bool /*prompt*/) {
  std::lock_guard lock(mutex_);
  return may_synthesise_;
}

void VirtualInput::key(bool autorepeat) {
  InputEvent e;
  e.type = InputEvent::Type::KeyDown;
  e.autorepeat = autorepeat;
  inject(e);
}

void VirtualInput::drain() {
  std::vector<std::shared_ptr<Tap>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : taps_) {
      if (auto tap = weak.lock()) live.push_back(std::move(tap));
    }
  }
  // Waiting happens after mutex_ is released, so tap callbacks may call back into VirtualInput.
  // Events that a callback pushes to its own tap keep that tap's queue non-empty, so they are
  // drained too.
  for (const auto& tap : live) tap->wait_idle();
}

std::size_t VirtualInput::tap_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& weak : taps_) {
    if (auto tap = weak.lock(); tap) {
      std::lock_guard tap_lock(tap->mutex);
      // A tap that is still referenced but already stopping, such as one held by a detached
      // thread, is not counted.
      n += !tap->stopping;
    }
  }
  return n;
}

}  // namespace kestrovia::platform
