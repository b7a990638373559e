/*
 * Runs a recording's pointer telemetry on its own thread and keeps the process-wide store where
 * other subsystems add strokes and pointer hints. telemetry_start opens the store under a new
 * generation, starts the thread and waits on a promise until the thread has an input tap or has
 * given up. The tap's callback posts stamped events into the handle's run loop, and the thread
 * alternates between sampling the pointer position and draining that loop for one round.
 * telemetry_stop sets the stop flag, wakes the loop and joins. The thread then drains what the tap
 * delivered, takes its generation's strokes and hints, completes the events, writes the file and
 * leaves the outcome in the shared result.
 */
#include "capture/telemetry.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "core/runtime.h"

namespace kestrovia::capture {

namespace {

constexpr std::string_view kLog = "kestrovia_lib::capture";
// Used both by the thread's own failure and by telemetry_start, so both report the same Permission
// message.
constexpr std::string_view kNotFollowed = "the pointer could not be followed";

// The one store of the process. Each start makes a new generation, so a thread that ends late never takes
// what a newer recording's store holds.
struct StoreSlot {
  std::mutex mutex;
  std::optional<TelemetryStore> store;
  std::uint64_t generation = 0;
};

// A function-local static: the slot is built on its first use instead of depending on the order in
// which static objects across files are initialised.
StoreSlot& slot() {
  static StoreSlot s;
  return s;
}

// Kept outside the store's mutex: the tap callback reads it on the input thread for every event,
// and the thread clears it both when it ends normally and when it throws.
std::atomic<bool> g_ink_armed{false};

// Replaces any earlier store outright, dropping its strokes and hints. The pre-increment means the
// first recording gets generation 1, never the initial 0, and the returned number is what the
// thread must present to close this store.
std::uint64_t store_open(platform::CaptureRect frame, std::shared_ptr<RecordingClock> clock) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.store = TelemetryStore{{}, {}, std::move(clock), frame};
  return ++s.generation;
}

// Takes the strokes and hints out and removes the store, when it is still this thread's.
std::pair<std::vector<Stroke>, std::vector<PointerHint>> store_close(std::uint64_t generation) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // A mismatched generation means a later start has already replaced the store, so a late thread
  // gets empty lists and leaves the newer store alone; a second close with the right generation
  // also yields empty lists.
  if (s.generation != generation || !s.store) return {};
  auto out = std::pair{std::move(s.store->strokes), std::move(s.store->hints)};
  s.store.reset();
  return out;
}

// Half-open: for a frame at x 0 with width 100, x 0 and 99.9 are inside but x 100 is not.
bool inside(const platform::CaptureRect& f, platform::PointF p) {
  return f.x <= p.x && p.x < f.x + f.width && f.y <= p.y && p.y < f.y + f.height;
}

}  // namespace

// The thread's run loop: the tap's callback (on the input facility's thread) hands events in, stamped as
// they arrive (the clock may pause, or drawing be disarmed, before the thread gets to them); the thread
// handles them for one round at a time.
class TelemetryRunLoop {
 public:
  // What the event was at its moment: its recording time and whether drawing was armed.
  struct Arrival {
    platform::InputEvent event;
    // None when the recording clock had no time at arrival (not started, or paused); the recorder
    // then drops the event.
    std::optional<std::uint64_t> t;
    bool ink_armed = false;
  };

  void post(Arrival arrival) {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(arrival));
    // Wakes a run_for that is waiting for the next event or its deadline.
    changed_.notify_all();
  }

  void stop() {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a run_for between its check and its wait cannot miss it.
    stopped_ = true;
    changed_.notify_all();
  }

  // Hands every event that arrives to `handle` until `round` has passed or the loop is stopped.
  template <class F>
  void run_for(std::chrono::milliseconds round, F&& handle) {
    // The deadline is fixed on entry, so one call lasts at most one round even while events keep
    // arriving.
    auto deadline = std::chrono::steady_clock::now() + round;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!inbox_.empty()) {
        // The arrival is copied out and the lock released while it is handled, so the tap can keep
        // posting meanwhile.
        auto a = inbox_.front();
        inbox_.pop_front();
        lock.unlock();
        handle(a);
        lock.lock();
      }
      // Checked only after the inbox is drained, so events posted before the stop are still
      // handled in this call.
      if (stopped_) return;
      // wait_until returns false at the deadline with nothing new, ending the round; spurious
      // wakeups are absorbed by the predicate.
      if (!changed_.wait_until(lock, deadline, [&] { return stopped_ || !inbox_.empty(); })) return;
    }
  }

  // What arrived and was not handled yet.
  std::deque<Arrival> take() {
    // Meant for after the tap is reset, when nothing more can be posted.
    std::lock_guard lock(mutex_);
    return std::exchange(inbox_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Arrival> inbox_;
  bool stopped_ = false;
};

namespace {

// Moved into the thread by value; stop, run_loop and result are shared with the handle, which is
// how the stop request and the file's outcome cross between the two threads.
struct ThreadContext {
  std::shared_ptr<platform::Input> input;
  platform::CaptureRect frame;
  std::shared_ptr<RecordingClock> clock;
  std::filesystem::path path;
  bool keyboard_timing = false;
  double scale = 1;
  std::uint64_t generation = 0;
  std::function<Instant()> now;
  std::chrono::milliseconds round{20};
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<TelemetryRunLoop> run_loop;
  std::shared_ptr<core::VoidResult> result;
};

// A press of any button becomes a click carrying the arrival's arming state, a wheel becomes a
// scroll never marked as ink, a key press counts only when key timing is on and it is not a
// repeat, and every other event type becomes a move.
void handle_event(EventRecorder& recorder, bool keys, const TelemetryRunLoop::Arrival& a) {
  using Type = platform::InputEvent::Type;
  const auto& e = a.event;
  // The application's own synthesised wheel and mouse events are not the user's.
  if (e.user_data == platform::kSyntheticInputMarker) return;
  switch (e.type) {
    case Type::LeftDown:
    case Type::RightDown:
    case Type::OtherDown: recorder.record(PointerKind::Click, a.t, e.location, a.ink_armed); break;
    case Type::ScrollWheel: recorder.record(PointerKind::Scroll, a.t, e.location, false); break;
    case Type::KeyDown:
      if (keys && !e.autorepeat) recorder.record_key(a.t);
      break;
    default: recorder.record(PointerKind::Move, a.t, e.location, false); break;
  }
}

void telemetry_run(ThreadContext& ctx, std::promise<bool>& ready) {
  EventRecorder recorder(ctx.frame);
  // Key timing needs both the caller's request and the input-monitoring permission; otherwise the
  // tap is asked for pointer events only.
  bool keys = ctx.keyboard_timing && ctx.input && ctx.input->input_monitoring_granted();

  auto listen = [&](bool with_keys) -> core::Result<std::unique_ptr<platform::EventTap>> {
    if (!ctx.input) return core::fail(core::AppError::permission("no input facility"));
    return ctx.input->listen(with_keys,
                             [loop = ctx.run_loop, now = ctx.now, clock = ctx.clock](const platform::InputEvent& e) {
                               loop->post({e, recording_time(clock->read(), now()), telemetry_ink_armed()});
                             });
  };
  auto tap = listen(keys);
  // A tap refused with keys is retried once without them, and the file then says keyboardCaptured
  // false.
  if (!tap && keys) {
    core::log_warn(kLog, "capture: keyboard timing unavailable; retaining pointer telemetry");
    keys = false;
    tap = listen(false);
  }
  if (!tap) {
    // Without a tap this thread closes the store telemetry_start opened, and ready reports false
    // so the start joins this thread and fails.
    store_close(ctx.generation);
    *ctx.result = core::fail(core::AppError::permission(std::string(kNotFollowed)));
    ready.set_value(false);
    return;
  }
  // Signalled only once a tap exists, so telemetry_start returns a handle only for a running tap.
  ready.set_value(true);

  auto handle = [&](const TelemetryRunLoop::Arrival& a) { handle_event(recorder, keys, a); };
  // Each pass samples the pointer once, then handles tap events for up to one round; with the
  // default 20 ms round that is about fifty samples a second.
  while (!ctx.stop->load()) {
    auto t = recording_time(ctx.clock->read(), ctx.now());
    // ctx.input is non-null here, since listen fails without it.
    recorder.poll(t, ctx.input->pointer_location());
    ctx.run_loop->run_for(ctx.round, handle);
  }
  // No event comes after the tap is gone; what it delivered before the stop still counts.
  tap->reset();
  // Events the tap posted between the last round and its reset.
  for (const auto& a : ctx.run_loop->take()) handle(a);

  // Closed after the final drain; from here on, strokes and hints go nowhere until another start.
  auto [strokes, hints] = store_close(ctx.generation);
  telemetry_set_ink_armed(false);

  TelemetryFile file;
  file.keyboard_captured = keys;
  // Hints are merged here, with the frame's size in points deciding which observed events lie
  // inside it.
  file.events = complete_events(recorder.take(), hints, ctx.frame.width, ctx.frame.height);
  file.scale = ctx.scale;
  file.width = ctx.frame.width;
  file.height = ctx.frame.height;
  file.marks = std::move(strokes);
  *ctx.result = write_telemetry_file(ctx.path, file);
}

void telemetry_thread(ThreadContext ctx, std::promise<bool> ready) {
  // Set first, so the thread carries its name for everything it logs.
  core::set_thread_name(kTelemetryThreadName);
  try {
    telemetry_run(ctx, ready);
  } catch (const std::exception& e) {
    // Nothing may leave the thread; a start still waiting hears of it through the dropped promise.
    store_close(ctx.generation);
    telemetry_set_ink_armed(false);
    *ctx.result = core::fail(core::AppError::io(fmt::format("the telemetry thread failed: {}", e.what())));
  }
}

}  // namespace

// ---- the store --------------------------------------------------------------------------------------

void telemetry_add_stroke(Stroke stroke) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // Dropped silently when no store exists.
  if (s.store) s.store->strokes.push_back(std::move(stroke));
}

std::optional<std::uint64_t> telemetry_now_ms(Instant now) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.store || !s.store->clock) return std::nullopt;
  return recording_time(s.store->clock->read(), now);
}

bool telemetry_keep_shape(Instant now, const DrawnShape& shape) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.store || !s.store->clock) return false;
  auto end = recording_time(s.store->clock->read(), now);
  if (!end) return false;
  const auto& frame = s.store->frame;
  // A shape entirely outside the frame is dropped; one partly inside keeps all its points, those
  // outside being pinned to the frame's edge below.
  if (std::ranges::none_of(shape.points, [&](const platform::PointF& p) { return inside(frame, p); })) return false;
  Stroke kept;
  kept.tool = shape.tool;
  kept.color = shape.color;
  // For example, a thickness of 0.2 becomes 0.05 and 0 becomes 0.001.
  kept.thickness = std::clamp(shape.thickness, 0.001, 0.05);
  kept.points.reserve(shape.points.size());
  for (const auto& p : shape.points) {
    // Points become frame-relative and clamped to the frame: with the frame at x 100 and width
    // 800, x 50 becomes 0 and x 950 becomes 800.
    kept.points.push_back({static_cast<float>(std::clamp(p.x - frame.x, 0.0, frame.width)),
                           static_cast<float>(std::clamp(p.y - frame.y, 0.0, frame.height))});
  }
  // A shape with no start time starts at its end; the end is raised to the start so end_ms is
  // never below start_ms.
  kept.start_ms = shape.start_ms.value_or(*end);
  kept.end_ms = std::max(*end, kept.start_ms);
  s.store->strokes.push_back(std::move(kept));
  return true;
}

HintOutcome telemetry_add_pointer_hint(platform::PointF where, bool click) {
  return telemetry_add_pointer_hint_at(MonotonicClock::now(), where, click);
}

HintOutcome telemetry_add_pointer_hint_at(Instant now, platform::PointF where, bool click) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.store) return HintOutcome::NotRecording;
  auto t = recording_time(s.store->clock->read(), now);
  if (!t) return HintOutcome::NotRecording;
  const auto& frame = s.store->frame;
  if (!inside(frame, where)) return HintOutcome::Outside;
  auto& hints = s.store->hints;
  // Spacing applies only between two non-click hints: a click is always kept, and so is a move
  // right after a click.
  if (!click && !hints.empty() && !hints.back().click && *t < hints.back().t + kHintSpacingMs) {
    return HintOutcome::TooSoon;
  }
  // Stored relative to the frame, like the recorder's events, so completion can compare the two
  // directly.
  hints.push_back(PointerHint{*t, static_cast<float>(where.x - frame.x), static_cast<float>(where.y - frame.y), click});
  return HintOutcome::Kept;
}

std::optional<platform::CaptureRect> telemetry_frame() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.store) return std::nullopt;
  return s.store->frame;
}

void telemetry_set_ink_armed(bool armed) {
  g_ink_armed.store(armed);
}

bool telemetry_ink_armed() {
  return g_ink_armed.load();
}

// ---- the thread -------------------------------------------------------------------------------------

TelemetryHandle::TelemetryHandle()
    : run_loop(std::make_shared<TelemetryRunLoop>()),
      result(std::make_shared<core::VoidResult>(core::fail(core::AppError::io("the telemetry never ran")))) {}

// Stops and joins, so destroying a handle never leaves a joinable std::thread behind (whose
// destruction would terminate the process); the file's outcome is discarded.
TelemetryHandle::~TelemetryHandle() {
  (void)telemetry_stop(*this);
}

core::Result<std::shared_ptr<TelemetryHandle>> telemetry_start(host::App& app, platform::CaptureRect frame,
                                                               std::shared_ptr<RecordingClock> clock,
                                                               std::filesystem::path path, bool keyboard_timing,
                                                               double scale) {
  // A registered TelemetryTimings overrides the round even when it sets no clock; without one, the
  // monotonic clock and 20 ms are used.
  auto timings = app.states.try_get<TelemetryTimings>();
  auto handle = std::make_shared<TelemetryHandle>();
  ThreadContext ctx;
  ctx.input = app.platform.input;
  ctx.frame = frame;
  ctx.clock = clock;
  ctx.path = std::move(path);
  ctx.keyboard_timing = keyboard_timing;
  ctx.scale = scale;
  // Opened before the thread starts, so strokes and hints added while the tap is being set up are
  // kept.
  auto generation = store_open(frame, std::move(clock));
  ctx.generation = generation;
  ctx.now = timings && timings->now ? timings->now : [] { return MonotonicClock::now(); };
  ctx.round = timings ? timings->round : std::chrono::milliseconds(20);
  ctx.stop = handle->stop;
  ctx.run_loop = handle->run_loop;
  ctx.result = handle->result;

  std::promise<bool> ready;
  auto readiness = ready.get_future();
  try {
    handle->thread = std::thread(telemetry_thread, std::move(ctx), std::move(ready));
  } catch (const std::system_error& e) {
    // No thread ran, so this start closes its own store.
    store_close(generation);
    return core::fail(core::AppError::io(e.code()));
  }
  bool running = false;
  try {
    // Blocks until the thread reports; a future_error means the promise was destroyed unset, as
    // when the thread threw before setting it.
    running = readiness.get();
  } catch (const std::future_error&) {
    running = false;  // the thread ended without a word
  }
  if (!running) {
    // The thread is ending on its own; joining here leaves the handle's destructor nothing to wait
    // for.
    handle->thread.join();
    return core::fail(core::AppError::permission(std::string(kNotFollowed)));
  }
  return handle;
}

core::VoidResult telemetry_stop(TelemetryHandle& handle) {
  // The flag is set before the loop is stopped, so a thread woken from run_for sees it and leaves
  // its loop instead of waiting out another round.
  handle.stop->store(true);
  handle.run_loop->stop();
  // A second call finds the thread no longer joinable and returns the same stored result.
  if (handle.thread.joinable()) handle.thread.join();
  return *handle.result;
}

}  // namespace kestrovia::capture
