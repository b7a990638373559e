#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scroll/scroll_capture.h"
#include "scroll/stitch.h"
#include "scroll/wheel_input.h"
#include "scroll/window_list.h"

// Auto-Scroll inside a scrolling capture, the worker's side: once a pass it starts, keeps or stops the
// stop-on-input guard and the glide, and after each frame reacts to what the stitcher made of it. Runs on
// the worker's thread only.
namespace kestrovia::scroll {

class CaptureAutoScroll {
 public:
  using Clock = Pacer::Clock;

  // What the worker lends: the input facility (none: nothing is synthesised), the windows on screen now,
  // this process's id, and the clock (the glide runs on the same one).
  struct Environment {
    std::shared_ptr<platform::Input> input;
    std::function<std::vector<OnscreenWindow>()> windows;
    std::int32_t own_pid = 0;
    Pacer pacer = Pacer::real();
  };

  explicit CaptureAutoScroll(Environment env);
  ~CaptureAutoScroll();

  bool pass(ScrollShared& shared);
  std::int64_t moved();
  std::string react(ScrollShared& shared, FrameOutcome::Kind outcome, bool active, double& hint, bool& hint_unusable,
                    double scale);
  bool away() const;
  void end();

  // Smoothed time between frames while Auto-Scroll is active, in seconds; kept by the worker.
  double frame_interval = 0;

  // For tests and logs.
  double speed() const { return speed_; }
  const std::optional<WheelDelivery>& delivery() const { return delivery_; }
  double glide_speed() const;

 private:
  void switch_off(ScrollShared& shared);
  void stop_glide();

  Environment env_;
  TapThread guard_;
  std::shared_ptr<std::atomic<bool>> guard_flag_;
  bool guard_on_ = false;
  std::unique_ptr<GlideThread> glide_;
  std::optional<capture::Rect> area_;
  std::optional<WheelDelivery> delivery_;
  double speed_ = 0;
  bool moved_once_ = false;
  int lost_count_ = 0;
  std::optional<Clock::time_point> unchanged_since_;
  std::optional<Clock::time_point> glide_started_at_;
  std::optional<Clock::time_point> pause_until_;
};

// The delivery for an area: the first ordinary window of another process under its centre, else Pointer.
WheelDelivery choose_delivery(const std::optional<capture::Rect>& area, const std::vector<OnscreenWindow>& windows,
                              std::int32_t own_pid);
// The capture's speed for an area height and a rate with its source.
double capture_autoscroll_speed(double area_height, double rate, const std::optional<std::string>& source);
// The glide's speed, held so that it moves at most half an area between two frames.
double held_glide_speed(double speed, double area_height, double frame_interval);
// The smoothed time between frames after a new gap (seconds; a negative gap counts as 0): the first gap
// as it is, then 0.6 of the old value and 0.4 of the new gap.
double smooth_frame_interval(double interval, double gap);

}  // namespace kestrovia::scroll
