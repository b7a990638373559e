/*
 * Turns raw input into the telemetry file's events and writes that file. EventRecorder stores
 * samples and tap events relative to the recorded frame, thinning moves and dropping clicks and
 * scrolls outside it. complete_events then removes out-of-frame observed moves, keeps only the
 * hints the pointer itself does not account for, and leads into each kept hint with eased moves
 * before sorting everything by time. format_telemetry writes the JSON through either an in-memory
 * sink or a buffered file sink, and write_telemetry_file writes to a partial file, syncs it and
 * renames it into place.
 */
#include "capture/telemetry_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "core/fs.h"

namespace kestrovia::capture {

namespace {

// Both tests are half-open, so a point on the right or bottom edge counts as outside.
bool inside_global(const platform::CaptureRect& frame, platform::PointF p) {
  return frame.x <= p.x && p.x < frame.x + frame.width && frame.y <= p.y && p.y < frame.y + frame.height;
}

bool inside_local(const PointerEvent& e, double width, double height) {
  return 0 <= e.x && e.x < width && 0 <= e.y && e.y < height;
}

// Absolute difference of unsigned values without wrapping below zero.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

// e = 4p³ for the first half, 1 − (2 − 2p)³ / 2 for the second: slow out, fast through, slow in.
float ease(float p) {
  // ease(0.25) = 4 × 0.015625 = 0.0625, ease(0.5) = 0.5, and ease(0.75) = 1 − 0.125 / 2 = 0.9375.
  if (p < 0.5f) return 4 * p * p * p;
  float q = 2 - 2 * p;
  return 1 - q * q * q / 2;
}

// ---- output -----------------------------------------------------------------------------------------

struct StringSink {
  // Shares FileSink's append interface, so format_telemetry is one template serving both
  // telemetry_text and the file.
  std::string text;
  void append(std::string_view s) { text += s; }
};

// Appends go through one 64 KiB buffer; the first failed write is kept and everything after it skipped.
class FileSink {
 public:
  static constexpr std::size_t kBuffer = 64 * 1024;

  explicit FileSink(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }

  void append(std::string_view s) {
    while (!s.empty() && !error_) {
      // Long strings span several fills: with 60 KiB buffered, a 10 KiB append fills the remaining
      // 4 KiB, flushes, then buffers the other 6 KiB.
      std::size_t n = std::min(s.size(), kBuffer - buffer_.size());
      buffer_.append(s.substr(0, n));
      s.remove_prefix(n);
      if (buffer_.size() == kBuffer) flush();
    }
  }

  void flush() {
    std::size_t done = 0;
    // Loops over partial writes and retries on EINTR; after a failure the unwritten rest is
    // dropped by the clear, and error_ stops every later append.
    while (done < buffer_.size() && !error_) {
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        error_ = errno;
      else
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

  int error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  int error_ = 0;
};

// A JSON text; bytes that are not UTF-8 become U+FFFD rather than breaking the file.
std::string json_text(const std::string& s) {
  return core::dump_json(Json(s));
}

// The shortest decimal that reads back as the value; null for what JSON cannot hold.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  return fmt::format("{}", v);
}

std::string one_decimal(float v) {
  if (!std::isfinite(v)) return "null";
  // For example, 12.345 is written as 12.3.
  return fmt::format("{:.1f}", v);
}

// Rounded to one decimal as a 32-bit float, then written as the 64-bit number of that float.
std::string mark_coordinate(float v) {
  if (!std::isfinite(v)) return "null";
  // Because the float is widened to a double before printing, the text may show the float's
  // representation error instead of a short 12.3.
  float r = std::round(v * 10.0f) / 10.0f;
  return number(static_cast<double>(r));
}

constexpr std::string_view kind_text(PointerKind k) {
  switch (k) {
    case PointerKind::Move: return "move";
    case PointerKind::Click: return "click";
    case PointerKind::Scroll: return "scroll";
    case PointerKind::Key: return "key";
  }
  // Reached only for a value outside the listed enumerators.
  return "move";
}

template <class Sink>
void format_telemetry(const TelemetryFile& f, Sink& out) {
  out.append(f.keyboard_captured ? R"({"keyboardCaptured":true,"events":[)"
                                 : R"({"keyboardCaptured":false,"events":[)");
  bool first = true;
  for (const auto& e : f.events) {
    if (!first) out.append(",");
    first = false;
    if (e.kind == PointerKind::Key) {
      // Key events carry only their time; pointer events add coordinates to one decimal and the
      // hint and ink flags only when true.
      out.append(fmt::format(R"({{"kind":"key","t":{}}})", e.t));
      continue;
    }
    out.append(fmt::format(R"({{"kind":"{}","t":{},"x":{},"y":{})", kind_text(e.kind), e.t, one_decimal(e.x),
                           one_decimal(e.y)));
    if (e.origin == PointerOrigin::Hint) out.append(R"(,"hint":true)");
    if (e.ink) out.append(R"(,"ink":true)");
    out.append("}");
  }
  // A single viewport entry at t 0 stands for the whole recording: the scale as devicePixelRatio
  // and the frame's size in points.
  out.append(fmt::format(
      R"(],"viewports":[{{"t":0,"devicePixelRatio":{},"innerWidth":{},"innerHeight":{},"visualScale":1,"scrollX":0,"scrollY":0}}],"marks":[)",
      number(f.scale), number(f.width), number(f.height)));
  first = true;
  for (const auto& m : f.marks) {
    if (!first) out.append(",");
    first = false;
    // Color and tool are free text and go through the JSON encoder; the mark's keys are written in
    // alphabetical order.
    out.append(fmt::format(R"({{"color":{},"endMs":{},"points":[)", json_text(m.color), m.end_ms));
    for (std::size_t i = 0; i < m.points.size(); ++i) {
      if (i) out.append(",");
      out.append(fmt::format("[{},{}]", mark_coordinate(m.points[i][0]), mark_coordinate(m.points[i][1])));
    }
    out.append(fmt::format(R"(],"startMs":{},"thickness":{},"tool":{}}})", m.start_ms, number(m.thickness),
                           json_text(m.tool)));
  }
  out.append("]}");
}

}  // namespace

std::optional<std::uint64_t> recording_time(const RecordingClock::Reading& clock, Instant at) {
  // Time before the start counts as zero, and a pause total above the elapsed time gives zero
  // rather than wrapping: start at 10 s, 3 s paused, at 15 s gives 2 s, so 2000.
  if (!clock.start || clock.paused_at) return std::nullopt;
  Span since = at > *clock.start ? Span(at - *clock.start) : Span::zero();
  Span recorded = since > clock.paused_total ? since - clock.paused_total : Span::zero();
  return whole_ms(recorded);
}

// ---- recording --------------------------------------------------------------------------------------

EventRecorder::EventRecorder(platform::CaptureRect frame) : frame_(frame) {
  events_.reserve(kTelemetryRoom);
}

void EventRecorder::record(PointerKind kind, std::optional<std::uint64_t> t, platform::PointF location,
                           bool ink_armed) {
  record_at(kind, t, location, ink_armed, PointerOrigin::Observed);
}

void EventRecorder::record_key(std::optional<std::uint64_t> t) {
  // Key events keep no position; one without a time is dropped.
  if (!t) return;
  events_.push_back(PointerEvent{*t, 0, 0, PointerKind::Key, PointerOrigin::Observed, false});
}

void EventRecorder::poll(std::optional<std::uint64_t> t, std::optional<platform::PointF> pointer) {
  if (!pointer) return;
  std::array<float, 2> here{static_cast<float>(pointer->x - frame_.x), static_cast<float>(pointer->y - frame_.y)};
  // Only a changed position is recorded; the very first sample is marked First, which completion
  // does not count as seeing the pointer.
  if (last_position_ && *last_position_ == here) return;
  record_at(PointerKind::Move, t, *pointer, false, last_position_ ? PointerOrigin::Observed : PointerOrigin::First);
}

void EventRecorder::record_at(PointerKind kind, std::optional<std::uint64_t> t, platform::PointF location,
                              bool ink_armed, PointerOrigin origin) {
  if (!t) return;
  if (kind == PointerKind::Move) {
    // Sampled and tapped moves alike are thinned to one per kMoveSpacingMs; a thinned move leaves
    // last_position_ unchanged, so the next poll at the same spot still records it.
    if (last_move_t_ && *t < *last_move_t_ + kMoveSpacingMs) return;
    last_move_t_ = *t;
  }
  std::array<float, 2> here{static_cast<float>(location.x - frame_.x), static_cast<float>(location.y - frame_.y)};
  // Updated before the frame test, so a click outside the frame still becomes the last known
  // position for poll.
  last_position_ = here;
  // Out-of-frame moves are kept here; complete_events removes them when there are hints.
  if ((kind == PointerKind::Click || kind == PointerKind::Scroll) && !inside_global(frame_, location)) return;
  bool ink = kind == PointerKind::Click && ink_armed;
  events_.push_back(PointerEvent{*t, here[0], here[1], kind, origin, ink});
}

// ---- completion -------------------------------------------------------------------------------------

std::vector<PointerEvent> complete_events(std::vector<PointerEvent> events, const std::vector<PointerHint>& hints,
                                          double frame_width, double frame_height) {
  // Without hints the events are returned untouched, out-of-frame moves included.
  if (hints.empty()) return events;
  auto observed_pointer = [](const PointerEvent& e) {
    return e.origin == PointerOrigin::Observed && e.kind != PointerKind::Key;
  };

  // A hint stands only where the pointer itself was not seen in the frame within a second.
  std::vector<std::uint64_t> seen;
  for (const auto& e : events) {
    if (observed_pointer(e) && inside_local(e, frame_width, frame_height)) seen.push_back(e.t);
  }
  std::vector<PointerHint> kept;
  for (const auto& h : hints) {
    // A hint is dropped when any observed in-frame event lies less than kHintQuietMs from it,
    // before or after.
    bool near = std::any_of(seen.begin(), seen.end(), [&](auto t) { return distance(t, h.t) < kHintQuietMs; });
    if (!near) kept.push_back(h);
  }

  // Removed before anchors are chosen, so an out-of-frame move never starts an interpolation.
  std::erase_if(events, [&](const PointerEvent& e) {
    return observed_pointer(e) && e.kind == PointerKind::Move && !inside_local(e, frame_width, frame_height);
  });

  std::uint64_t previous = 0;
  for (const auto& h : kept) {
    std::optional<PointerEvent> anchor;
    for (const auto& e : events) {
      // The anchor is the latest non-key event at or before the hint; on equal times the one later
      // in the vector wins, which may be a move or click added for an earlier hint.
      if (e.kind == PointerKind::Key || e.t > h.t) continue;
      if (!anchor || e.t >= anchor->t) anchor = e;
    }
    if (anchor && (anchor->x != h.x || anchor->y != h.y)) {
      // Interpolation begins at the latest of the previous hint, the anchor and kHintLeadMs before
      // the hint, so a distant anchor is approached only within the lead window.
      std::uint64_t lead = h.t >= kHintLeadMs ? h.t - kHintLeadMs : 0;
      std::uint64_t start = std::max({previous, anchor->t, lead});
      // Steps lie strictly between start and the hint: with start 1000, hint 1100 and a step of
      // 25, moves go at 1025, 1050 and 1075 at eased fractions 0.0625, 0.5 and 0.9375.
      for (std::uint64_t s = start + kHintStepMs; s < h.t; s += kHintStepMs) {
        float p = static_cast<float>(s - start) / static_cast<float>(h.t - start);
        float e = ease(p);
        events.push_back(PointerEvent{s, anchor->x + (h.x - anchor->x) * e, anchor->y + (h.y - anchor->y) * e,
                                      PointerKind::Move, PointerOrigin::Hint, false});
      }
    }
    // Every kept hint becomes a move, plus a click at the same time when it was one.
    events.push_back(PointerEvent{h.t, h.x, h.y, PointerKind::Move, PointerOrigin::Hint, false});
    if (h.click) events.push_back(PointerEvent{h.t, h.x, h.y, PointerKind::Click, PointerOrigin::Hint, false});
    previous = h.t;
  }
  // Stable, so events with equal times keep their order, a hint's move staying before its click.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
  return events;
}

// ---- the file ---------------------------------------------------------------------------------------

std::string telemetry_text(const TelemetryFile& file) {
  StringSink sink;
  format_telemetry(file, sink);
  return std::move(sink.text);
}

core::VoidResult write_telemetry_file(const std::filesystem::path& path, const TelemetryFile& file) {
  // Everything goes to path plus .partial and is renamed only after a complete write, fsync and
  // close, so the target path is never left half-written.
  std::filesystem::path partial = path;
  partial += ".partial";
  auto created = core::create_fresh_file(partial, 0666);
  if (!created) return core::fail(created.error());
  int fd = *created;
  FileSink sink(fd);
  format_telemetry(file, sink);
  sink.flush();
  int error = sink.error();
  // fsync is skipped after a write error, and a close error is reported only when nothing failed
  // before it.
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (error) return core::fail(core::AppError::io_errno(error));
  // rename replaces any existing file at path.
  if (::rename(partial.c_str(), path.c_str()) != 0) return core::fail(core::AppError::io_errno(errno));
  return {};
}

}  // namespace kestrovia::capture
