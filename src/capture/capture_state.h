#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/request.h"
#include "core/app_error.h"
#include "core/json.h"
#include "core/json_decode.h"
#include "host/app.h"

namespace kestrovia::page_api {
class CommandTable;
}

// The recording state that the rest of the application asks about: whether a recording is starting
// (counting down), running (recording or paused) or still being saved, and the running recording's
// session. One managed state object, created empty at start-up and living until the process ends.
namespace kestrovia::capture {

inline constexpr std::string_view kRecordingStateEvent = "recording://state";

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;
using Span = std::chrono::nanoseconds;

// Whole milliseconds of a span, rounded down; a negative span counts as zero.
std::uint64_t whole_ms(Span span);

// ---- the slots --------------------------------------------------------------------------------------

// One slot of the state behind its own mutex. Whoever holds it must not take another slot's lock and
// must not wait for anything slow: `recording_status` takes these locks on the main thread. A thread
// that fails while holding the lock leaves the content as it was; the next user simply goes on.
template <class T>
class Slot {
 public:
  // Runs `fn` with the slot's content (std::optional<T>&) under the lock and answers what it answers.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

  bool occupied() {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  // Empties the slot, answering what it held.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

  // Fills the slot, replacing what it held.
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

// ---- records ----------------------------------------------------------------------------------------

// A start that is counting down. The cancel flag is shared with the countdown, which ends the start when
// it sees it set (Escape, or a stop request from elsewhere).
struct PendingStart {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool camera = false;  // the target's kind is camera
};

// What is captured, as the recording's result reports it. Written to JSON in this member order.
struct RecordingGeometry {
  std::optional<bool> cursor_embedded;  // whether the pointer is drawn into the video; none leaves the key out
  std::string surface;                  // "monitor", "window" or "camera"
  std::uint32_t frame_width = 0;        // pixels
  std::uint32_t frame_height = 0;
  std::optional<Rect> region;  // the area of the display actually captured, display-local points

  bool operator==(const RecordingGeometry&) const = default;
};

Json recording_geometry_json(const RecordingGeometry& geometry);

// What was actually written: started by the first segment that reports it began writing, paused when a
// segment's output is detached, resumed by the next segment's start. Shared by the session, the
// recording delegate and the pointer telemetry; its lock is only ever taken briefly, and may be taken
// while the running slot's lock is held, never the other way round.
class RecordingClock {
 public:
  struct Reading {
    std::optional<Instant> start;
    std::optional<Instant> paused_at;
    Span paused_total{0};
  };

  // A segment began writing at `now`: the first one starts the clock, a later one ends the pause before it.
  void segment_started(Instant now);
  // A segment's output was detached at `now`: the pause begins, unless the clock never started or is
  // already paused.
  void pause(Instant now);
  Reading read() const;
  // Milliseconds written, pauses excluded: from the clock's start to its pause (or to `end`), less the
  // paused total; from `started` to `end` when no segment ever began.
  std::uint64_t recorded_ms(Instant started, Instant end) const;

 private:
  mutable std::mutex mutex_;
  Reading reading_;
};

// The first failure that the stream or one of its outputs reported while no stop was under way, with the
// instant it arrived. Set once; later failures are dropped.
class StreamStopReport {
 public:
  struct Failure {
    std::string text;
    Instant at;
  };

  // Answers whether this was the first report (only the first one asks for a stop).
  bool record(std::string text, Instant at);
  std::optional<Failure> read() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Failure> failure_;
};

// The channel on which each segment reports its end: none when it was written completely, else the
// failure text. Senders (the recording delegate, on the system's queues) never wait; the receiver (the
// save) waits for each message with a deadline. The channel closes when the last sender is gone.
class SegmentSender;
class SegmentReceiver;
std::pair<SegmentSender, SegmentReceiver> segment_channel();

namespace detail {
struct SegmentChannelCore {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::optional<std::string>> messages;
  int senders = 0;
};
}  // namespace detail

class SegmentSender {
 public:
  SegmentSender(const SegmentSender& other);
  SegmentSender& operator=(const SegmentSender& other);
  SegmentSender(SegmentSender&& other) noexcept = default;
  SegmentSender& operator=(SegmentSender&& other) noexcept;
  ~SegmentSender();

  // A finished segment (nullopt) or a failed one (its text).
  void send(std::optional<std::string> failure);

 private:
  friend std::pair<SegmentSender, SegmentReceiver> segment_channel();
  explicit SegmentSender(std::shared_ptr<detail::SegmentChannelCore> core);
  void drop();
  std::shared_ptr<detail::SegmentChannelCore> core_;
};

class SegmentReceiver {
 public:
  enum class Failure { TimedOut, Closed };

  // Not connected to any sender: every receive answers Closed.
  SegmentReceiver() = default;

  // The next message, waiting until `deadline` at most. Messages sent before the last sender went away
  // are still delivered; after them the channel answers Closed.
  std::expected<std::optional<std::string>, Failure> receive_until(Instant deadline);

 private:
  friend std::pair<SegmentSender, SegmentReceiver> segment_channel();
  explicit SegmentReceiver(std::shared_ptr<detail::SegmentChannelCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SegmentChannelCore> core_;
};

// The native side of a screen recording, defined with the recording engine: the capture stream, its
// configuration, the recording outputs (one per segment, in order, the last one the current segment's)
// and the recording delegate handed to each of them.
struct RecordingStream;
// The pointer-telemetry thread of a screen recording, defined with the telemetry.
struct TelemetryHandle;

// A screen recording's session: owned by the running recording, handed to the save when it stops.
struct RecordingSession {
  RecordingGeometry geometry;
  Rect frame;  // what is recorded, global points
  SegmentReceiver completions;
  // The display target to rebuild the content filter from when the application opens a new window;
  // only for a display target that keeps the application's own windows in the picture.
  std::optional<TargetRef> own_window_target;
  // One per segment, in order: "{id}.mp4", then "{id}.part{k}.mp4" for k from 2. Grows together with the
  // stream's outputs.
  std::vector<std::filesystem::path> segment_paths;
  std::shared_ptr<RecordingStream> stream;
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  std::shared_ptr<StreamStopReport> stop_report = std::make_shared<StreamStopReport>();
  // Set when the stop begins, so that the delegate tells a requested stop from a stream that ended by
  // itself.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TelemetryHandle> telemetry;  // none when telemetry is off or could not start
  bool output_attached = false;                // false while paused
  bool has_audio = false;                      // the microphone or the system sound is recorded
  bool microphone = false;
};

// A recording that runs, recording or paused. Its status clock (counting since, paused since, paused
// total) drives elapsedMs; it is separate from the session's RecordingClock, which measures what was
// actually written.
struct RunningRecording {
  std::string id;
  Instant started;  // fixed for the recording's life
  std::optional<Instant> counting_since;
  std::optional<Instant> paused_since;
  Span paused_total{0};
  std::unique_ptr<RecordingSession> session;  // none for a camera recording, which has no stream

  bool paused() const { return paused_since.has_value(); }
  bool camera() const { return session == nullptr; }
  // Milliseconds recorded by the status clock at `now`, pauses excluded; it stands still while paused.
  std::uint64_t elapsed_ms(Instant now) const;
  // The status clock stops at `now` (nothing changes when it never started or is already paused).
  void pause_clock(Instant now);
  // The status clock goes on at `now`: the pause is added to the paused total; a clock that never
  // started starts now.
  void resume_clock(Instant now);
};

// A recording whose save is under way.
struct SavingRecording {
  std::string id;
  std::uint64_t elapsed_ms = 0;  // the status clock's value when the stop began
  bool camera = false;           // the stopped recording had no session
};

// ---- the status -------------------------------------------------------------------------------------

enum class RecordingPhase { Idle, Recording, Paused, Stopping };

inline constexpr std::array<std::string_view, 4> kRecordingPhaseNames{"idle", "recording", "paused", "stopping"};

struct RecordingStatus {
  RecordingPhase state = RecordingPhase::Idle;
  std::optional<std::string> id;
  std::uint64_t elapsed_ms = 0;
  bool camera = false;

  bool operator==(const RecordingStatus&) const = default;
};

// {"state", "id", "elapsedMs"} and "camera": true only for a camera recording: the command's answer and
// the event's payload alike.
Json recording_status_json(const RecordingStatus& status);

// ---- the state --------------------------------------------------------------------------------------

// One start at a time. A start claims the gate before its refusals and holds it until its recording is
// stored in the running slot or the start has failed. The start's long waits (the countdown, the
// stream's start of up to 10 seconds) happen while only the gate is held, never a slot's lock, so the
// status and the queries, which run on the main thread, never wait for them.
class StartGate {
 public:
  bool try_claim();
  void release();
  bool claimed() const;
  // Waits until no start holds the gate, `timeout` at most; answers whether it is free. Never on the
  // main thread.
  bool wait_released(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool claimed_ = false;
};

class CaptureState {
 public:
  using Now = std::function<Instant()>;

  CaptureState();
  // Tests pass a clock of their own.
  explicit CaptureState(Now now);
  CaptureState(const CaptureState&) = delete;
  CaptureState& operator=(const CaptureState&) = delete;

  Instant now() const { return now_(); }

  // Locked independently; no code holds two of them at once.
  Slot<PendingStart> pending;
  Slot<RunningRecording> running;
  Slot<SavingRecording> saving;
  StartGate start_gate;

 private:
  Now now_;
};

// The claim of the one start under way; released when it goes out of scope unless committed.
class StartClaim {
 public:
  explicit StartClaim(CaptureState& state) : state_(&state) {}
  StartClaim(StartClaim&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  StartClaim& operator=(StartClaim&&) = delete;
  StartClaim(const StartClaim&) = delete;
  ~StartClaim() { release(); }

  // The start's recording is running: it goes into the running slot, then the gate opens, so that there
  // is no moment in which the state looks idle.
  void commit(RunningRecording recording);
  void release();

 private:
  CaptureState* state_;
};

// The refusals of a new start, each slot looked at under its own lock: Invalid "a recording is already
// running" while another start is under way or a recording runs, Invalid "the last recording is still
// being saved" while one is saving. On success the caller holds the only start.
core::Result<StartClaim> capture_claim_start(CaptureState& state);

// The status of a running recording at `now`; the caller holds the running slot's lock.
RecordingStatus running_status(const RunningRecording& recording, Instant now);

// The running recording's status, else the saving one's ("stopping"), else idle. A start that is still
// under way reads as idle.
RecordingStatus recording_status(CaptureState& state);

// Sends the status as "recording://state" to every window; a failed delivery is dropped.
void emit_recording_state(host::App& app, const RecordingStatus& status);

// A recording is starting, running or still saving. False when no CaptureState is registered.
bool capture_busy(CaptureState& state);
bool capture_busy(host::App& app);

// Whether the pending, running or saving recording is a camera recording.
bool capture_camera_in_use(CaptureState& state);

// The running recording's id; none while starting, saving or idle.
std::optional<std::string> capture_recording_owner(CaptureState& state);

// Sets the cancel flag of a start that is counting down; answers whether there was one.
bool capture_cancel_pending_start(CaptureState& state);

// `recording_status`.
void register_state_commands(page_api::CommandTable& table);

}  // namespace kestrovia::capture

template <>
struct kestrovia::core::EnumNames<kestrovia::capture::RecordingPhase> {
  static constexpr const auto& names = kestrovia::capture::kRecordingPhaseNames;
};
