/*
 * Drives Auto-Scroll during a scroll capture, frame by frame. pass, called before each frame,
 * starts an input guard, picks the speed and the way wheel events are delivered, and starts a
 * glide thread when none runs. react takes each frame's outcome and keeps going, retries through
 * the pointer, backs up after a lost frame or switches off. shared.auto_on is the switch both
 * read: switch_off clears it, and end drops the guard and the glide. The free functions hold the
 * speed and delivery arithmetic.
 */
#include "scroll/capture_autoscroll.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"

namespace kestrovia::scroll {

using Kind = FrameOutcome::Kind;

namespace {

double seconds(Pacer::Clock::duration d) {
  return std::max(0.0, std::chrono::duration<double>(d).count());
}

}  // namespace

// Takes the first listed window at layer 0, with a nonzero pid other than ours, that contains the
// area's centre; e.g. x 100 and width 400 give cx 300. Right and bottom edges are exclusive; no
// area or no match delivers through the pointer.
WheelDelivery choose_delivery(const std::optional<capture::Rect>& area, const std::vector<OnscreenWindow>& windows,
                              std::int32_t own_pid) {
  if (!area) return PointerDelivery{};
  const double cx = area->x + area->width * 0.5, cy = area->y + area->height * 0.5;
  for (const auto& w : windows) {
    if (w.layer != 0 || w.pid == 0 || w.pid == own_pid) continue;
    if (cx >= w.x && cx < w.x + w.width && cy >= w.y && cy < w.y + w.height) return DirectDelivery{w.pid, w.number};
  }
  return PointerDelivery{};
}

// E.g. height 800 at rate 1.5 gives 1200; height 100 gives 150, lifted to 300; without a source,
// 4000 is capped at 1800.
double capture_autoscroll_speed(double area_height, double rate, const std::optional<std::string>& source) {
  double speed = std::max(area_height * rate, 300.0);
  // A rate from the environment lifts the upper bound.
  if (!source) speed = std::min(speed, 1800.0);
  return speed;
}

// Keeps a glide to at most half the area per frame interval: height 800 and frames 0.5 s apart
// allow 800 points a second, so 1200 is held to 800; a non-positive interval counts as 0.3 s.
double held_glide_speed(double speed, double area_height, double frame_interval) {
  const double interval = frame_interval > 0 ? frame_interval : 0.3;
  return std::min(speed, std::max(300.0, area_height * 0.5 / interval));
}

// Exponential smoothing that weights the new gap 0.4, e.g. 0.2 and a gap of 0.5 give 0.32; a zero
// interval takes the gap as it is.
double smooth_frame_interval(double interval, double gap) {
  gap = std::max(gap, 0.0);
  return interval == 0 ? gap : 0.6 * interval + 0.4 * gap;
}

CaptureAutoScroll::CaptureAutoScroll(Environment env) : env_(std::move(env)) {}

CaptureAutoScroll::~CaptureAutoScroll() {
  end();
}

void CaptureAutoScroll::stop_glide() {
  glide_.reset();
}

void CaptureAutoScroll::switch_off(ScrollShared& shared) {
  shared.auto_on.store(0, std::memory_order_release);
  end();
}

// auto_on is left as it is, so a later pass with it still set starts over with a new guard.
void CaptureAutoScroll::end() {
  guard_.reset();
  guard_flag_.reset();
  guard_on_ = false;
  stop_glide();
}

double CaptureAutoScroll::glide_speed() const {
  return glide_ ? glide_->glide().speed : 0;
}

bool CaptureAutoScroll::pass(ScrollShared& shared) {
  if (guard_on_) {
    // The guard's flag is set by the user's own input, which switches Auto-Scroll off for good.
    if (guard_flag_ && guard_flag_->load()) {
      switch_off(shared);
      return false;
    }
    if (shared.auto_on.load(std::memory_order_acquire) == 0) {
      end();
      return false;
    }
  } else {
    // First pass after auto_on is set: everything is chosen afresh from the current area.
    if (shared.auto_on.load(std::memory_order_acquire) == 0) return false;
    guard_flag_ = std::make_shared<std::atomic<bool>>(false);
    if (env_.input) guard_ = guard_start(*env_.input, guard_flag_);
    guard_on_ = true;
    {
      std::lock_guard lock(shared.area_mutex);
      area_ = shared.area;
    }
    const auto [rate, source] = capture_scroll_speed();
    speed_ = capture_autoscroll_speed(area_ ? area_->height : 0, rate, source);
    moved_once_ = false;
    lost_count_ = 0;
    pause_until_.reset();
    delivery_ =
        choose_delivery(area_, area_ && env_.windows ? env_.windows() : std::vector<OnscreenWindow>{}, env_.own_pid);
    core::log_info(kCaptureTarget, "scroll capture: Auto-Scroll on, {} at {:.0f} points a second ({}× the area, {})",
                   delivery_text(*delivery_), speed_, rate, source ? *source : std::string("the default"));
  }
  const auto now = env_.pacer.now();
  // During the pause after a lost frame no frame proceeds.
  if (pause_until_ && now < *pause_until_) return false;
  // A glide restarts whenever none runs, such as after a lost frame or a switch to the pointer,
  // using the speed_ and delivery_ of that moment.
  if (!glide_ && area_ && delivery_) {
    const double speed = held_glide_speed(speed_, area_->height, frame_interval);
    if (speed < speed_) {
      core::log_info(kCaptureTarget, "scroll capture: glide held to {:.0f} points a second — frames {:.0f} ms apart",
                     speed, frame_interval * 1000);
    }
    auto glide = std::make_shared<Glide>();
    glide->area = *area_;
    glide->speed = speed;
    glide->delivery = *delivery_;
    glide_ = std::make_unique<GlideThread>(std::move(glide), env_.input, env_.pacer);
    glide_started_at_ = now;
    unchanged_since_.reset();
  }
  return true;
}

std::int64_t CaptureAutoScroll::moved() {
  // exchange(0) hands over the points moved since the last call and starts the count again.
  return glide_ ? glide_->glide().moved.exchange(0) : 0;
}

bool CaptureAutoScroll::away() const {
  return glide_ && glide_->glide().away.load();
}

std::string CaptureAutoScroll::react(ScrollShared& shared, Kind outcome, bool active, double& hint, bool& hint_unusable,
                                     double scale) {
  // When inactive, only Full has an effect: it switches off.
  if (!active) {
    switch (outcome) {
      case Kind::Started: return "started";
      case Kind::Added: return "added";
      case Kind::Unchanged: return "unchanged";
      case Kind::Lost: return "lost";
      case Kind::Full: switch_off(shared); return "full";
    }
  }
  const auto now = env_.pacer.now();
  switch (outcome) {
    case Kind::Started: return "started";
    case Kind::Added:
      moved_once_ = true;
      unchanged_since_.reset();
      lost_count_ = 0;
      return "added";
    case Kind::Unchanged: {
      // While the glide reports it is away, unchanged frames do not count toward the stall timer.
      if (glide_ && glide_->glide().away.load()) {
        unchanged_since_.reset();
        return "unchanged";
      }
      if (!unchanged_since_) unchanged_since_ = now;
      const double u = seconds(now - *unchanged_since_);
      const bool direct = delivery_ && std::holds_alternative<DirectDelivery>(*delivery_);
      if (direct && !moved_once_) {
        // With direct delivery and nothing added yet, it waits until the glide has run 0.4 s and
        // frames have stood still 0.2 s before switching to the pointer.
        if (!glide_started_at_ || seconds(now - *glide_started_at_) < 0.4 || u < 0.2) return "unchanged";
        // The window does not react to events addressed to it: go through the pointer instead.
        core::log_info(kCaptureTarget, "scroll capture: {} moved nothing; trying {}", delivery_text(*delivery_),
                       delivery_text(PointerDelivery{}));
        delivery_ = PointerDelivery{};
        stop_glide();
        hint = 0;
        hint_unusable = false;
        return "unchanged";
      }
      // Half a second without change, once something has moved or when delivering through the
      // pointer, ends Auto-Scroll.
      if (u >= 0.5) {
        switch_off(shared);
        return "end";
      }
      return "unchanged";
    }
    case Kind::Lost: {
      ++lost_count_;
      unchanged_since_.reset();
      if (lost_count_ >= 3) {
        core::log_info(kCaptureTarget, "scroll capture: Auto-Scroll lost its place {} times in a row; stopped",
                       lost_count_);
        switch_off(shared);
        return "lost";
      }
      // Each loss slows the glide, e.g. 1000, then 700, then 490, never below 300; the third loss
      // in a row has already stopped it above.
      speed_ = std::max(speed_ * 0.7, 300.0);
      pause_until_ = now + std::chrono::milliseconds(300);
      if (glide_) {
        // What the glide scrolled after the frame was taken counts toward the way back too.
        auto glide = glide_->shared();
        stop_glide();
        hint += scale * static_cast<double>(glide->moved.exchange(0));
      }
      // hint is in scaled units, so it is divided by scale: hint 200 at scale 2 backs up round(0.9
      // × 100) = 90 points, posted as a negative wheel amount.
      const double back = std::round(0.9 * hint / scale);
      core::log_debug(kCaptureTarget, "scroll frame: back {} points by {}", back,
                      delivery_ ? delivery_text(*delivery_) : std::string("None"));
      if (area_ && delivery_ && back >= 1 && env_.input) {
        post_wheel(*env_.input, static_cast<std::int32_t>(-std::min(back, 2147483647.0)), *area_, *delivery_);
      }
      hint = 0;
      hint_unusable = false;
      return "lost";
    }
    case Kind::Full: switch_off(shared); return "full";
  }
  // Reached only for a value outside the enumeration's cases.
  return "lost";
}

}  // namespace kestrovia::scroll
