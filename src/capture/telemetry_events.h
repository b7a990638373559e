#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "core/app_error.h"
#include "platform/input.h"
#include "platform/screen.h"

// The pointer telemetry's records and their rules, free of threads and taps: what one observation becomes,
// how assistant hints fill in the pointer's path after the recording, and the file beside the recording.
namespace kestrovia::capture {

inline constexpr std::size_t kTelemetryRoom = 4096;  // events made room for up front
inline constexpr std::uint64_t kMoveSpacingMs = 16;  // moves are kept at most once per this
inline constexpr std::uint64_t kHintQuietMs = 1000;  // a hint this near an observed event is dropped
inline constexpr std::uint64_t kHintLeadMs = 600;    // eased moves begin at most this long before a hint
inline constexpr std::uint64_t kHintStepMs = 16;     // between two eased moves
inline constexpr std::uint64_t kHintSpacingMs = 50;  // between two hints that are not clicks

enum class PointerKind { Move, Click, Scroll, Key };
enum class PointerOrigin {
  Observed,  // by the event tap or the poll
  First,     // the poll's first position of the recording
  Hint,      // made from an assistant's pointer hint
};

// One observation, in recording milliseconds and points relative to the recorded frame's top-left corner.
struct PointerEvent {
  std::uint64_t t = 0;
  float x = 0;
  float y = 0;
  PointerKind kind = PointerKind::Move;
  PointerOrigin origin = PointerOrigin::Observed;
  bool ink = false;  // a click made while drawing was armed

  bool operator==(const PointerEvent&) const = default;
};

// A stroke drawn over the recording.
struct Stroke {
  std::string tool;
  std::vector<std::array<float, 2>> points;  // relative to the recorded frame, in points
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string color;
  double thickness = 0;
};

// Where an assistant says the pointer was, relative to the recorded frame.
struct PointerHint {
  std::uint64_t t = 0;
  float x = 0;
  float y = 0;
  bool click = false;
};

// Recording milliseconds of an instant: none before the clock started or while it is paused; otherwise
// the time since the start less the pauses, each step stopping at zero.
std::optional<std::uint64_t> recording_time(const RecordingClock::Reading& clock, Instant at);

// Turns the tap's events and the poll's positions into pointer events, on one thread. Each observation
// comes with its recording time (recording_time of its instant; none drops it), taken as it happened.
class EventRecorder {
 public:
  explicit EventRecorder(platform::CaptureRect frame);

  // A move, click or scroll at a global location. Moves closer than 16 ms to the last kept move are
  // dropped; clicks and scrolls outside the frame are dropped, yet still count as the last position. A
  // click carries the ink-armed flag of its moment.
  void record(PointerKind kind, std::optional<std::uint64_t> t, platform::PointF location, bool ink_armed);
  void record_key(std::optional<std::uint64_t> t);
  // The pointer as the poll finds it: a move when it is somewhere new ("first" the first time).
  void poll(std::optional<std::uint64_t> t, std::optional<platform::PointF> pointer);

  const std::vector<PointerEvent>& events() const { return events_; }
  std::vector<PointerEvent> take() { return std::move(events_); }

 private:
  void record_at(PointerKind kind, std::optional<std::uint64_t> t, platform::PointF location, bool ink_armed,
                 PointerOrigin origin);

  platform::CaptureRect frame_;
  std::vector<PointerEvent> events_;
  std::optional<std::uint64_t> last_move_t_;
  std::optional<std::array<float, 2>> last_position_;
};

// The events as written: without hints, unchanged; with hints, the hints that no observed event inside the
// frame comes within a second of, each reached by eased moves from the event before it, and observed
// moves outside the frame left out; sorted by time, equal times in their order.
std::vector<PointerEvent> complete_events(std::vector<PointerEvent> events, const std::vector<PointerHint>& hints,
                                          double frame_width, double frame_height);

struct TelemetryFile {
  bool keyboard_captured = false;
  std::vector<PointerEvent> events;  // completed
  double scale = 1;                  // pixels per point
  double width = 0;                  // the recorded frame, in points
  double height = 0;
  std::vector<Stroke> marks;
};

// The file's text: one JSON object on one line.
std::string telemetry_text(const TelemetryFile& file);

// Writes the file under "<path>.partial" through a 64 KiB buffer, flushes it to the disk and renames it
// over `path`. The first failure ends the writing; the partial file then stays.
core::VoidResult write_telemetry_file(const std::filesystem::path& path, const TelemetryFile& file);

}  // namespace kestrovia::capture
