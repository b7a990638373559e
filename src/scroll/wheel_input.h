#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "capture/request.h"
#include "platform/input.h"

// The input side of Auto-Scroll: synthesised wheel steps, the glide that turns a speed into a steady
// stream of them, and the two listen-only taps on the user's own input (the scroll meter and the
// stop-on-input guard). Every synthesised event carries the application's marker, so the taps ignore it.
namespace kestrovia::scroll {

inline constexpr std::string_view kAutoScrollImpTarget = "kestrovia_lib::autoscroll::imp";

// The clock and the sleep of the gliding loops; tests run them on a clock of their own.
struct Pacer {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
  static Pacer real();
};

inline constexpr std::chrono::nanoseconds kGlideStep{16'667'000};

struct DirectDelivery {
  std::int32_t pid = 0;
  std::uint32_t win = 0;
  bool operator==(const DirectDelivery&) const = default;
};
struct PointerDelivery {
  bool operator==(const PointerDelivery&) const = default;
};
using WheelDelivery = std::variant<DirectDelivery, PointerDelivery>;
std::string delivery_text(const WheelDelivery& delivery);

// x <= px < x + width and y <= py < y + height; a NaN position is outside.
bool inside_area(const platform::PointF& p, const capture::Rect& area);

// One pixel-unit wheel step; positive points scroll toward the end of the content. Pointer delivery posts
// only while the pointer is inside the area.
void post_wheel(platform::Input& input, std::int32_t points, const capture::Rect& area, const WheelDelivery& delivery);
void move_pointer_to_centre(platform::Input& input, const capture::Rect& area);

struct Glide {
  std::atomic<bool> stop{false};
  std::atomic<bool> away{false};
  std::atomic<bool> settled{false};
  std::atomic<std::int64_t> moved{0};
  capture::Rect area;
  double speed = 0;  // points a second at full speed
  WheelDelivery delivery = PointerDelivery{};
};

// The glide loop: about 60 steps a second, easing in over 0.35 s, settled after 0.8 s inside the area, the
// fraction of a point carried from step to step. Runs until `stop`.
void glide_loop(Glide& glide, platform::Input& input, const Pacer& pacer);

// The thread "scroll-capture-glide" and its shared Glide. Stopping sets `stop` and joins.
class GlideThread {
 public:
  GlideThread(std::shared_ptr<Glide> glide, std::shared_ptr<platform::Input> input, Pacer pacer);
  ~GlideThread();
  GlideThread(const GlideThread&) = delete;
  GlideThread& operator=(const GlideThread&) = delete;
  Glide& glide() { return *glide_; }
  std::shared_ptr<Glide> shared() const { return glide_; }
  bool running() const { return thread_.joinable(); }

 private:
  std::shared_ptr<Glide> glide_;
  std::thread thread_;
};

// The user's wheel movement since it was last taken.
struct ScrollMeter {
  std::mutex mutex;
  double points = 0;
  bool notched = false;
  bool seen = false;
};

// A running tap; stopping (destroying) it waits until its callback has returned for good. Null when the
// tap could not start.
using TapThread = std::unique_ptr<platform::EventTap>;

TapThread meter_start(platform::Input& input, std::shared_ptr<ScrollMeter> meter);
// The guard sets `flag` when the user presses a mouse button or scrolls; key presses and moves do not.
TapThread guard_start(platform::Input& input, std::shared_ptr<std::atomic<bool>> flag);

// What each tap does with one event.
void meter_take_event(ScrollMeter& meter, const platform::InputEvent& event);
bool guard_trips(const platform::InputEvent& event);

}  // namespace kestrovia::scroll
