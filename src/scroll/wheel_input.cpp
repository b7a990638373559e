/*
 * Synthesises wheel steps and listens to the user's own input for Auto-Scroll. post_wheel sends
 * one step either straight to a process's window, aimed at the area's centre, or at the pointer,
 * and only while the pointer lies inside the area. glide_loop runs on the thread that GlideThread
 * owns and calls post_wheel about sixty times a second; the two sides share the Glide's atomics:
 * `stop` goes in, and `away`, `settled` and `moved` come out. The meter and guard taps pass each
 * event through meter_take_event or guard_trips, and both skip events that carry the synthetic
 * marker, so the glide's own steps never count as the user's.
 */
#include "scroll/wheel_input.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/runtime.h"

namespace kestrovia::scroll {

using platform::InputEvent;

Pacer Pacer::real() {
  return Pacer{[] { return Clock::now(); }, [](Clock::duration d) { std::this_thread::sleep_for(d); }};
}

std::string delivery_text(const WheelDelivery& delivery) {
  if (const auto* d = std::get_if<DirectDelivery>(&delivery))
    return fmt::format("Direct {{ pid: {}, win: {} }}", d->pid, d->win);
  return "Pointer";
}

// Half-open on both axes: with x 100 and width 400, x 499.9 is inside and 500 is not. Any
// comparison with NaN is false, so a NaN coordinate lands outside.
bool inside_area(const platform::PointF& p, const capture::Rect& area) {
  return p.x >= area.x && p.x < area.x + area.width && p.y >= area.y && p.y < area.y + area.height;
}

// Direct delivery needs no pointer and aims at the area's centre. An area at x 100 with width 400
// gives a centre x of 300. Pointer delivery drops the step silently when the position is unknown
// or outside the area.
void post_wheel(platform::Input& input, std::int32_t points, const capture::Rect& area, const WheelDelivery& delivery) {
  if (const auto* d = std::get_if<DirectDelivery>(&delivery)) {
    const platform::PointF centre{area.x + area.width * 0.5, area.y + area.height * 0.5};
    input.post_wheel(points, platform::WheelToWindow{d->pid, d->win, centre});
    return;
  }
  auto at = input.pointer_location();
  if (!at || !inside_area(*at, area)) return;
  input.post_wheel(points, std::nullopt);
}

void move_pointer_to_centre(platform::Input& input, const capture::Rect& area) {
  input.move_pointer({area.x + area.width * 0.5, area.y + area.height * 0.5});
}

namespace {

// A clock that steps backwards gives zero here, so a negative interval neither eases in nor adds
// points.
double seconds(Pacer::Clock::duration d) {
  return std::max(0.0, std::chrono::duration<double>(d).count());
}

// Truncates toward zero, so -2.7 becomes -2, then clamps into the int32 range so a huge
// accumulator cannot overflow the cast.
std::int32_t whole_points(double acc) {
  const double t = std::trunc(acc);
  return static_cast<std::int32_t>(std::clamp(t, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

// Each pass sleeps first and then measures the real time since the previous pass, so a late
// wake-up posts proportionally more points instead of losing them.
void glide_loop(Glide& glide, platform::Input& input, const Pacer& pacer) {
  if (glide.stop.load()) return;
  auto start = pacer.now();
  auto last = start;
  double acc = 0;
  // The delivery kind is read once; only pointer delivery has to watch where the pointer is.
  const bool by_pointer = std::holds_alternative<PointerDelivery>(glide.delivery);
  while (true) {
    const auto prev = last;
    pacer.sleep(kGlideStep);
    const auto now = pacer.now();
    last = now;
    if (by_pointer) {
      auto at = input.pointer_location();
      if (!at || !inside_area(*at, glide.area)) {
        glide.away = true;
        glide.settled = false;
        // `continue` skips the stop check at the bottom of the loop, so it is repeated here.
        // Without it, a pointer that stays outside the area would keep the thread from ever
        // ending.
        if (glide.stop.load()) return;
        // The next entry into the area begins again from zero speed.
        start = now;
        acc = 0;
        continue;
      }
    }
    glide.away = false;
    const double e = seconds(now - start);
    glide.settled = e >= 0.8;
    // Smoothstep ease-in over 0.35 s. At e = 0.175, f = 0.5 and ease = 0.25 × 2 = 0.5. At a speed
    // of 600 points a second and a 1/60 s step, that adds 10 × 0.5 = 5 points.
    const double f = std::min(e / 0.35, 1.0);
    const double ease = f * f * (3 - 2 * f);
    acc += glide.speed * ease * seconds(now - prev);
    const std::int32_t n = whole_points(acc);
    if (n != 0) {
      post_wheel(input, n, glide.area, glide.delivery);
      glide.moved.fetch_add(n);
    }
    // Only the fraction stays: 2.7 posts 2 and keeps 0.7, and -2.7 posts -2 and keeps -0.7. Slow
    // speeds still move once the fractions add up to a whole point.
    acc -= std::trunc(acc);
    if (glide.stop.load()) return;
  }
}

// The lambda holds its own shared_ptr to the Glide, so the Glide outlives the loop even if the
// owner drops its pointer first. A null input makes the thread end at once.
GlideThread::GlideThread(std::shared_ptr<Glide> glide, std::shared_ptr<platform::Input> input, Pacer pacer)
    : glide_(std::move(glide)) {
  try {
    thread_ = std::thread([g = glide_, input = std::move(input), pacer = std::move(pacer)] {
      core::set_thread_name("scroll-capture-glide");
      if (input) glide_loop(*g, *input, pacer);
    });
  } catch (const std::system_error&) {
    // Without a thread nothing scrolls; the owner carries on.
  }
}

// `stop` is set before the join. The loop notices it within about one step, so the destructor
// blocks for at most about 17 ms plus one post.
GlideThread::~GlideThread() {
  glide_->stop = true;
  if (thread_.joinable()) thread_.join();
}

// Continuous (pixel) events add to `points` with their sign flipped. Notched events only set
// `notched` and leave `points` alone. The mutex is needed because the worker thread reads and
// resets these fields.
void meter_take_event(ScrollMeter& meter, const InputEvent& event) {
  if (event.type != InputEvent::Type::ScrollWheel || event.user_data == platform::kSyntheticInputMarker) return;
  std::lock_guard lock(meter.mutex);
  meter.seen = true;
  if (event.continuous)
    meter.points -= event.scroll_points;
  else
    meter.notched = true;
}

// Only button presses and the user's own wheel trip the guard; pointer moves, key presses and
// every marked synthetic event are ignored.
bool guard_trips(const InputEvent& event) {
  if (event.user_data == platform::kSyntheticInputMarker) return false;
  switch (event.type) {
    case InputEvent::Type::LeftDown:
    case InputEvent::Type::RightDown:
    case InputEvent::Type::OtherDown:
    case InputEvent::Type::ScrollWheel: return true;
    default: return false;
  }
}

// On failure the warning is logged and null is returned; the caller keeps going without wheel
// readings.
TapThread meter_start(platform::Input& input, std::shared_ptr<ScrollMeter> meter) {
  auto tap = input.listen(false, [meter](const InputEvent& event) { meter_take_event(*meter, event); });
  if (!tap) {
    core::log_warn(kAutoScrollImpTarget,
                   "scroll capture: the scroll meter could not start; frames are lined up by the picture alone");
    return nullptr;
  }
  return std::move(*tap);
}

TapThread guard_start(platform::Input& input, std::shared_ptr<std::atomic<bool>> flag) {
  auto tap = input.listen(false, [flag](const InputEvent& event) {
    if (guard_trips(event)) flag->store(true);
  });
  if (!tap) {
    core::log_warn(kAutoScrollImpTarget, "auto-scroll: the stop-on-input tap could not start");
    return nullptr;
  }
  return std::move(*tap);
}

}  // namespace kestrovia::scroll
