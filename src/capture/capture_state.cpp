/*
 * Holds the shared state of screen recordings and the time counting for them. CaptureState has the
 * pending, running and saving slots plus a StartGate. capture_claim_start takes the gate before
 * checking the slots, and a StartClaim stores the running recording before reopening the gate.
 * RecordingClock and RunningRecording count elapsed time without pauses. StreamStopReport keeps
 * the first stop failure, and the segment channel is a queue with counted senders, so the receiver
 * can tell when it is closed. The status functions turn whichever slot is occupied into the JSON
 * for the recording_status command and the state event.
 */
#include "capture/capture_state.h"

#include <algorithm>

#include "page_api/command.h"

namespace kestrovia::capture {

// Truncates: 1999.9 ms gives 1999, and zero or negative spans give 0.
std::uint64_t whole_ms(Span span) {
  if (span <= Span::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

namespace {

// `to - from`, or zero when the clock went backwards.
Span span_between(Instant from, Instant to) {
  return to > from ? Span(to - from) : Span::zero();
}

// `span - less`, or zero when less is larger.
Span without(Span span, Span less) {
  return span > less ? span - less : Span::zero();
}

}  // namespace

Json recording_geometry_json(const RecordingGeometry& geometry) {
  Json j = Json::object();
  // cursorEmbedded and region are written only when set.
  if (geometry.cursor_embedded) j["cursorEmbedded"] = *geometry.cursor_embedded;
  j["surface"] = geometry.surface;
  j["frameWidth"] = geometry.frame_width;
  j["frameHeight"] = geometry.frame_height;
  if (geometry.region) j["region"] = rect_json(*geometry.region);
  return j;
}

// ---- RecordingClock ---------------------------------------------------------------------------------

void RecordingClock::segment_started(Instant now) {
  std::lock_guard lock(mutex_);
  // The first call fixes the start. A later call after a pause adds the paused gap, and any other
  // call changes nothing.
  if (!reading_.start) {
    reading_.start = now;
  } else if (reading_.paused_at) {
    reading_.paused_total += span_between(*reading_.paused_at, now);
  }
  reading_.paused_at.reset();
}

void RecordingClock::pause(Instant now) {
  std::lock_guard lock(mutex_);
  // A pause before the first segment is ignored, and a repeated pause keeps the first instant.
  if (reading_.start && !reading_.paused_at) reading_.paused_at = now;
}

RecordingClock::Reading RecordingClock::read() const {
  std::lock_guard lock(mutex_);
  return reading_;
}

// Start 0 s, paused_total 3 s and end 10 s give 7000; paused at 8 s instead, it gives 5000. With
// no start, the whole span from started to end is used.
std::uint64_t RecordingClock::recorded_ms(Instant started, Instant end) const {
  auto r = read();
  if (!r.start) return whole_ms(span_between(started, end));
  return whole_ms(without(span_between(*r.start, r.paused_at.value_or(end)), r.paused_total));
}

// ---- StreamStopReport -------------------------------------------------------------------------------

bool StreamStopReport::record(std::string text, Instant at) {
  std::lock_guard lock(mutex_);
  // The first failure wins; later reports return false and are dropped.
  if (failure_) return false;
  failure_ = Failure{std::move(text), at};
  return true;
}

std::optional<StreamStopReport::Failure> StreamStopReport::read() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

// ---- the segment channel ----------------------------------------------------------------------------

std::pair<SegmentSender, SegmentReceiver> segment_channel() {
  auto core = std::make_shared<detail::SegmentChannelCore>();
  return {SegmentSender(core), SegmentReceiver(core)};
}

SegmentSender::SegmentSender(std::shared_ptr<detail::SegmentChannelCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

SegmentSender::SegmentSender(const SegmentSender& other) : core_(other.core_) {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

SegmentSender& SegmentSender::operator=(const SegmentSender& other) {
  // Copies through a temporary, so the copy adds a sender and the move assignment drops the old
  // core.
  if (this != &other) *this = SegmentSender(other);
  return *this;
}

SegmentSender& SegmentSender::operator=(SegmentSender&& other) noexcept {
  if (this != &other) {
    drop();
    // The moved-from sender is left empty, so its destructor does not lower the count a second
    // time.
    core_ = std::move(other.core_);
  }
  return *this;
}

SegmentSender::~SegmentSender() {
  drop();
}

void SegmentSender::drop() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    --core_->senders;
  }
  // Notifies so that a receiver waiting on an empty queue sees the count reach zero.
  core_->changed.notify_all();
  core_.reset();
}

void SegmentSender::send(std::optional<std::string> failure) {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->messages.push_back(std::move(failure));
  }
  core_->changed.notify_all();
}

std::expected<std::optional<std::string>, SegmentReceiver::Failure> SegmentReceiver::receive_until(Instant deadline) {
  if (!core_) return std::unexpected(Failure::Closed);
  std::unique_lock lock(core_->mutex);
  // Queued messages come out before a close is reported: with two queued and the last sender gone,
  // two receives succeed and the third gives Closed. Reaching the deadline with an empty queue
  // gives TimedOut.
  bool ready =
      core_->changed.wait_until(lock, deadline, [&] { return !core_->messages.empty() || core_->senders == 0; });
  if (!core_->messages.empty()) {
    auto message = std::move(core_->messages.front());
    core_->messages.pop_front();
    return message;
  }
  return std::unexpected(ready ? Failure::Closed : Failure::TimedOut);
}

// ---- RunningRecording -------------------------------------------------------------------------------

std::uint64_t RunningRecording::elapsed_ms(Instant now) const {
  // Same arithmetic as RecordingClock::recorded_ms, but 0 until counting has begun.
  if (!counting_since) return 0;
  Instant end = paused_since.value_or(now);
  return whole_ms(without(span_between(*counting_since, end), paused_total));
}

void RunningRecording::pause_clock(Instant now) {
  if (counting_since && !paused_since) paused_since = now;
}

// The first resume starts the count. Counting from 0, paused at 5 s and resumed at 7 s, reading at
// 10 s gives 8000.
void RunningRecording::resume_clock(Instant now) {
  auto since = std::exchange(paused_since, std::nullopt);
  if (!counting_since) {
    counting_since = now;
  } else if (since) {
    paused_total += span_between(*since, now);
  }
}

// ---- status -----------------------------------------------------------------------------------------

Json recording_status_json(const RecordingStatus& status) {
  Json j = Json::object();
  j["state"] = core::enum_name(status.state);
  j["id"] = status.id ? Json(*status.id) : Json(nullptr);
  j["elapsedMs"] = status.elapsed_ms;
  if (status.camera) j["camera"] = true;
  return j;
}

RecordingStatus running_status(const RunningRecording& recording, Instant now) {
  return RecordingStatus{
      .state = recording.paused() ? RecordingPhase::Paused : RecordingPhase::Recording,
      .id = recording.id,
      .elapsed_ms = recording.elapsed_ms(now),
      .camera = recording.camera(),
  };
}

// A running recording takes precedence over a saving one; with neither, a default status is
// returned.
RecordingStatus recording_status(CaptureState& state) {
  auto running = state.running.with([&](std::optional<RunningRecording>& r) -> std::optional<RecordingStatus> {
    if (!r) return std::nullopt;
    return running_status(*r, state.now());
  });
  if (running) return *running;
  auto saving = state.saving.with([](std::optional<SavingRecording>& s) -> std::optional<RecordingStatus> {
    if (!s) return std::nullopt;
    return RecordingStatus{RecordingPhase::Stopping, s->id, s->elapsed_ms, s->camera};
  });
  if (saving) return *saving;
  return RecordingStatus{};
}

void emit_recording_state(host::App& app, const RecordingStatus& status) {
  app.events().emit(kRecordingStateEvent, recording_status_json(status));
}

// ---- the state --------------------------------------------------------------------------------------

bool StartGate::try_claim() {
  std::lock_guard lock(mutex_);
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

void StartGate::release() {
  {
    std::lock_guard lock(mutex_);
    claimed_ = false;
  }
  released_.notify_all();
}

bool StartGate::claimed() const {
  std::lock_guard lock(mutex_);
  return claimed_;
}

// True when the gate opened within the timeout.
bool StartGate::wait_released(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return released_.wait_for(lock, timeout, [&] { return !claimed_; });
}

CaptureState::CaptureState() : CaptureState([] { return MonotonicClock::now(); }) {}

CaptureState::CaptureState(Now now) : now_(std::move(now)) {}

void StartClaim::commit(RunningRecording recording) {
  if (!state_) return;
  // The recording is stored before the gate opens, which the order of checks in capture_busy
  // relies on. A claim with no state does nothing.
  state_->running.put(std::move(recording));
  release();
}

void StartClaim::release() {
  // Clearing state_ makes a second release do nothing.
  if (auto* state = std::exchange(state_, nullptr)) state->start_gate.release();
}

core::Result<StartClaim> capture_claim_start(CaptureState& state) {
  auto already = [] { return core::fail(core::AppError::invalid("a recording is already running")); };
  // The gate is claimed before the slots are checked, so two starts cannot both pass the checks.
  if (!state.start_gate.try_claim()) return already();
  StartClaim claim(state);
  if (state.running.occupied() || state.pending.occupied()) return already();
  if (state.saving.occupied()) return core::fail(core::AppError::invalid("the last recording is still being saved"));
  return claim;
}

bool capture_busy(CaptureState& state) {
  // The gate first: a start stores its recording before it opens the gate, so a start never slips
  // between the two looks.
  if (state.start_gate.claimed()) return true;
  return state.pending.occupied() || state.running.occupied() || state.saving.occupied();
}

bool capture_busy(host::App& app) {
  auto state = app.states.try_get<CaptureState>();
  return state && capture_busy(*state);
}

bool capture_camera_in_use(CaptureState& state) {
  // The first occupied slot answers, in the order pending, running, saving.
  if (auto pending = state.pending.with([](std::optional<PendingStart>& p) -> std::optional<bool> {
        return p ? std::optional(p->camera) : std::nullopt;
      })) {
    return *pending;
  }
  if (auto running = state.running.with([](std::optional<RunningRecording>& r) -> std::optional<bool> {
        return r ? std::optional(r->camera()) : std::nullopt;
      })) {
    return *running;
  }
  return state.saving.with([](std::optional<SavingRecording>& s) { return s && s->camera; });
}

std::optional<std::string> capture_recording_owner(CaptureState& state) {
  return state.running.with([](std::optional<RunningRecording>& r) -> std::optional<std::string> {
    return r ? std::optional(r->id) : std::nullopt;
  });
}

bool capture_cancel_pending_start(CaptureState& state) {
  return state.pending.with([](std::optional<PendingStart>& p) {
    if (!p) return false;
    // Only raises the pending start's cancel flag and leaves the slot occupied; true when there
    // was one.
    p->cancel->store(true);
    return true;
  });
}

void register_state_commands(page_api::CommandTable& table) {
  table.add(page_api::sync_command(
      "recording_status", [](CaptureState& state) { return recording_status_json(recording_status(state)); },
      page_api::State<CaptureState>{}));
}

}  // namespace kestrovia::capture
