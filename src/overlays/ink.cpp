/*
 * Implements drawing over a recording. When a recording starts, ink_follow_recording opens one
 * drawing layer per display that overlaps the recorded surface and registers the while-recording
 * shortcuts. When it stops, the layers are disarmed and closed and the shortcuts unregistered.
 * ink_arm and ink_disarm switch the layers between catching and ignoring the mouse, tell each
 * layer's page, and bump a generation counter that ends watchers from earlier held arms.
 * Ink::mutex guards arming, layers and stroke timing, and worker_mutex_ guards the Escape worker
 * and the watcher threads; the workers never hold both at once. Strokes sent by a layer are moved
 * into global coordinates and kept in telemetry with the time of the last ink_stroke_begin.
 */
#include "overlays/ink.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "capture/telemetry.h"
#include "core/json_raw.h"
#include "core/log.h"
#include "core/runtime.h"
#include "services/store.h"
#include "page_api/display_frames.h"
#include "page_api/windows.h"
#include "shortcuts/escape.h"

namespace kestrovia::overlays {

namespace {

// Action ids whose shortcuts exist only while recording: follow_shortcuts registers them when a
// recording starts and unregisters them when it stops.
constexpr std::array<std::string_view, 4> kWhileRecording = {"auto_scroll", "draw_pen", "draw_ellipse", "draw_rect"};

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Sizes 1 to 5 map to increasing thicknesses. Anything else, including no size or 0, gives
// kDefaultInkThickness, which equals size 2's value of 0.006.
double thickness_of(std::optional<std::uint64_t> size) {
  switch (size.value_or(0)) {
    case 1: return 0.003;
    case 2: return 0.006;
    case 3: return 0.01;
    case 4: return 0.015;
    case 5: return 0.022;
    default: return kDefaultInkThickness;
  }
}

// The `liveInk` member of the stored preferences, strictly read: a repeated key, a size that is not a
// whole non-negative number or a colour that is not text makes the whole value unreadable.
std::optional<Pen> read_live_ink(std::string_view stored) {
  // The whole stored value must be an object without repeated keys. Otherwise the answer is none,
  // which pen_from_prefs turns into the default pen.
  auto outer = core::read_raw_object(stored, core::DuplicateMembers::Refuse);
  if (!outer) return std::nullopt;
  for (const auto& m : *outer) {
    // Only the capture-preferences member is read. The first one returns, so later members are
    // never looked at.
    if (m.key != kCapturePrefsKey) continue;
    auto prefs = core::read_raw_object(m.value, core::DuplicateMembers::Refuse);
    if (!prefs) return std::nullopt;
    std::optional<std::string_view> live;
    for (const auto& p : *prefs) {
      if (p.key == "liveInk") live = p.value;
    }
    // A missing liveInk, like a null one below, gives the default pen rather than an unreadable
    // value.
    if (!live) return Pen{};
    auto value = core::parse_json_strict(*live);
    if (!value) return std::nullopt;
    if (value->is_null()) return Pen{};
    if (!value->is_object()) return std::nullopt;
    // The raw text is read again so that a repeated key inside liveInk is refused too, not only
    // one at the top levels.
    if (!core::read_raw_object(*live, core::DuplicateMembers::Refuse)) return std::nullopt;
    Pen pen;
    std::optional<std::uint64_t> size;
    if (auto it = value->find("size"); it != value->end() && !it->is_null()) {
      // A negative or fractional size, such as 2.5, fails this test and makes the whole value
      // unreadable, so both colour and size fall back to defaults.
      if (!it->is_number_unsigned()) return std::nullopt;
      size = it->get<std::uint64_t>();
    }
    if (auto it = value->find("color"); it != value->end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      const auto& c = it->get_ref<const std::string&>();
      // A string that is not a valid colour, such as "red", keeps the default colour while the
      // size still applies. A non-string colour rejects everything.
      if (ink_color_ok(c)) pen.color = c;
    }
    pen.thickness = thickness_of(size);
    return pen;
  }
  // The stored object has no capture-preferences member, so the defaults apply.
  return Pen{};
}

// Read fresh on each arm. With no store or no stored value, the pen is the default.
Pen read_pen(host::App& app) {
  auto store = app.states.try_get<services::Store>();
  if (!store) return {};
  auto text = services::store_get_json(*store, std::vector<std::string>{std::string(kCapturePrefsKey)});
  if (!text) return {};
  return pen_from_prefs(*text);
}

// Callers take this snapshot under ink.mutex, so the windows can be signalled after the lock is
// released.
std::vector<std::string> layer_labels(Ink& ink) {
  std::vector<std::string> out;
  for (const auto& [label, frame] : ink.layers) out.push_back(label);
  return out;
}

}  // namespace

std::string_view ink_tool_text(InkTool tool) {
  switch (tool) {
    case InkTool::Pen: return "pen";
    case InkTool::Ellipse: return "ellipse";
    case InkTool::Rect: return "rect";
  }
  // Reached only for a value outside the three enumerators.
  return "pen";
}

// The inverse of ink_tool_text. The match is exact and case-sensitive, so "Pen" gives none.
std::optional<InkTool> ink_tool_from_text(std::string_view text) {
  for (auto t : {InkTool::Pen, InkTool::Ellipse, InkTool::Rect}) {
    if (ink_tool_text(t) == text) return t;
  }
  return std::nullopt;
}

std::string ink_tool_item(InkTool tool) {
  // For example, Ellipse gives "draw_ellipse", one of the ids in kWhileRecording.
  return "draw_" + std::string(ink_tool_text(tool));
}

bool ink_color_ok(std::string_view color) {
  // For example, "#fff" and "#ff000080" pass, while "#ffff" (4 digits) and "fff" (no #) fail.
  if (color.empty() || color[0] != '#') return false;
  auto digits = color.substr(1);
  if (digits.size() != 3 && digits.size() != 6 && digits.size() != 8) return false;
  return std::ranges::all_of(digits, hex_digit);
}

Pen pen_from_prefs(std::optional<std::string_view> stored) {
  if (!stored) return {};
  return read_live_ink(*stored).value_or(Pen{});
}

// The display frame is absolute, and the surface is given relative to the display's top-left
// corner. For example, a display at (1920, 0) and a surface at (2000, 100) give sx=80 and sy=100.
std::string ink_layer_query(const platform::CaptureRect& d, const platform::CaptureRect& s) {
  return fmt::format("x={}&y={}&w={}&h={}&sx={}&sy={}&sw={}&sh={}", query_number(d.x), query_number(d.y),
                     query_number(d.width), query_number(d.height), query_number(s.x - d.x), query_number(s.y - d.y),
                     query_number(s.width), query_number(s.height));
}

// ---- the state's workers -----------------------------------------------------------------------------

Ink::~Ink() {
  // Joins the Escape worker and the watchers, so no thread outlives this object.
  stop();
}

// Flags that the Escape claim must be re-applied, and starts the worker on the first change. The
// thread captures app by reference, so the app must outlive this object until stop. After stop,
// changes are ignored.
void Ink::escape_changed(host::App& app) {
  std::lock_guard lock(worker_mutex_);
  if (stopping_) return;
  escape_dirty_ = true;
  if (!escape_thread_.joinable()) {
    try {
      escape_thread_ = std::thread([this, &app] {
        core::set_thread_name("ink-escape");
        escape_loop(app);
      });
    } catch (const std::system_error& e) {
      core::log_warn(kInkLog, "ink: could not follow the Escape key: {}", e.what());
      // Without a worker, the flag is cleared so that it does not describe work nobody will do.
      escape_dirty_ = false;
      return;
    }
  }
  // Also wakes the watchers, whose predicate checks only stopping_, so they simply resume polling.
  worker_wake_.notify_all();
}

// Exits only when stopping with no change pending. A change flagged just before stop is still
// applied once more.
void Ink::escape_loop(host::App& app) {
  std::unique_lock lock(worker_mutex_);
  for (;;) {
    worker_wake_.wait(lock, [this] { return escape_dirty_ || stopping_; });
    if (!escape_dirty_) return;
    escape_dirty_ = false;
    // Released before taking Ink::mutex and calling the shortcut code, so the two locks are never
    // held together and escape_changed never waits on that work.
    lock.unlock();
    bool sticky;
    {
      std::lock_guard ink_lock(mutex);
      sticky = armed && armed->press == InkPress::Sticky;
    }
    // Applied one after another by this one thread: the last state read is the one that stays claimed.
    if (sticky) {
      shortcuts::escape_hold(app, shortcuts::kEscapeDrawing);
    } else {
      shortcuts::escape_release(app, shortcuts::kEscapeDrawing);
    }
    lock.lock();
  }
}

// Removes and joins finished watchers, then starts one that polls the modifier keys every
// watch_poll. The watcher ends on stop, when the generation moves on (a disarm or re-arm), or once
// the keys have stayed up for release_grace. In that last case it disarms if its arm is still
// current.
void Ink::watch_held(host::App& app, std::uint64_t own) {
  std::lock_guard lock(worker_mutex_);
  if (stopping_) return;
  std::erase_if(watches_, [](Watch& w) {
    if (!w.done->load()) return false;
    if (w.thread.joinable()) w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, &app, own, done] {
      core::set_thread_name("ink-watch");
      // When the modifier keys were first seen up, while `waiting`.
      std::chrono::steady_clock::time_point released{};
      bool waiting = false;
      for (;;) {
        {
          std::unique_lock wait(worker_mutex_);
          // wait_for is true only when stopping_ is set. Otherwise it serves as the poll interval.
          if (worker_wake_.wait_for(wait, hooks.watch_poll, [this] { return stopping_; })) break;
        }
        {
          std::lock_guard ink_lock(mutex);
          if (generation != own) break;
        }
        auto down = hooks.modifiers_down();
        auto now = hooks.now();
        // An unknown state or a key still down restarts the timing. With a 50 ms poll and a 250 ms
        // grace, drawing ends at the first poll at least 250 ms after the keys were first seen up.
        if (!down || *down) {
          waiting = false;
          continue;
        }
        if (!waiting) {
          released = now;
          waiting = true;
        }
        // now < released covers a replaced clock that steps backwards; it is treated as not yet
        // elapsed.
        if (now < released || now - released < hooks.release_grace) continue;
        bool still;
        {
          std::lock_guard ink_lock(mutex);
          // Checked again because a disarm or re-arm may have come during the grace period. The
          // lock is dropped before ink_disarm, which takes it itself.
          still = generation == own;
        }
        if (still) {
          core::log_info(kInkLog, "ink: the held key's release was missed; letting the mouse go");
          ink_disarm(app);
        }
        break;
      }
      // Lets the next watch_held join this thread and drop its entry.
      done->store(true);
    });
    watches_.push_back({std::move(thread), done});
  } catch (const std::system_error&) {
    // Left out: the key's release still ends drawing when it is reported.
  }
}

// The threads are swapped out under the lock and joined outside it, because the workers need
// worker_mutex_ to see stopping_. A second call finds nothing to join.
void Ink::stop() {
  std::thread escape;
  std::vector<Watch> watches;
  {
    std::lock_guard lock(worker_mutex_);
    stopping_ = true;
    escape.swap(escape_thread_);
    watches.swap(watches_);
  }
  worker_wake_.notify_all();
  if (escape.joinable()) escape.join();
  for (auto& w : watches) {
    if (w.thread.joinable()) w.thread.join();
  }
}

// ---- arming --------------------------------------------------------------------------------------------

void ink_arm(host::App& app, InkTool tool, InkPress press) {
  auto ink = app.states.try_get<Ink>();
  if (!ink) return;
  std::vector<std::string> labels;
  std::uint64_t generation;
  {
    std::lock_guard lock(ink->mutex);
    // Arming happens only during a recording with at least one layer open. Otherwise nothing
    // changes and nothing is sent.
    if (!ink->recording || ink->layers.empty()) return;
    ink->armed = InkArmed{tool, press};
    // The new generation makes any watcher of an earlier held arm end on its next poll.
    generation = ++ink->generation;
    labels = layer_labels(*ink);
  }
  auto pen = read_pen(app);
  Json payload = Json::object();
  payload["tool"] = ink_tool_text(tool);
  payload["color"] = pen.color;
  payload["thickness"] = pen.thickness;
  for (const auto& label : labels) {
    // Only layers whose window still exists are made to catch the mouse, though every label gets
    // the event. The result of set_ignore_mouse is ignored.
    if (app.host.window(label)) (void)app.host.set_ignore_mouse(label, false);
    app.host.emit_to(label, "ink://armed", payload);
  }
  capture::telemetry_set_ink_armed(true);
  ink->hooks.mark_menu(tool);
  ink->escape_changed(app);
  // Only a held arm gets a watcher for a missed key release. A sticky arm lasts until disarmed.
  if (press == InkPress::Held) ink->watch_held(app, generation);
}

void ink_disarm(host::App& app) {
  auto ink = app.states.try_get<Ink>();
  if (!ink) return;
  std::vector<std::string> labels;
  {
    std::lock_guard lock(ink->mutex);
    // Already disarmed: nothing is done, so the unconditional call in close_layers is harmless
    // when not drawing.
    if (!ink->armed) return;
    ink->armed.reset();
    // Bumping the generation ends any held-key watcher.
    ++ink->generation;
    labels = layer_labels(*ink);
  }
  for (const auto& label : labels) {
    if (app.host.window(label)) (void)app.host.set_ignore_mouse(label, true);
    app.host.emit_to(label, "ink://disarmed", Json(nullptr));
  }
  capture::telemetry_set_ink_armed(false);
  ink->hooks.mark_menu(std::nullopt);
  ink->escape_changed(app);
  // The arrow pointer is restored on the main thread, using a copy of the hook. If the event loop
  // cannot take the task, only a warning is logged.
  if (!app.main().post([arrow = ink->hooks.arrow_pointer] { arrow(); })) {
    core::log_warn(kInkLog, "ink: {}", "the pointer could not be put back: the event loop is not running");
  }
}

std::optional<InkArmed> ink_armed(host::App& app) {
  auto ink = app.states.try_get<Ink>();
  if (!ink) return std::nullopt;
  std::lock_guard lock(ink->mutex);
  return ink->armed;
}

std::optional<InkTool> ink_armed_tool(host::App& app) {
  // The armed state is copied under the lock by ink_armed, so the tool read here is already a
  // snapshot.
  auto armed = ink_armed(app);
  if (!armed) return std::nullopt;
  return armed->tool;
}

// ---- following the recording ---------------------------------------------------------------------------

namespace {

// Each display is intersected with the recorded surface, and displays with no positive overlap get
// no layer. For example, a surface at (1800, 0) sized 400×300 overlaps a display at (0, 0) sized
// 1920×1080 from x 1800 to 1920, so that display gets ink-0. Labels use the display's index, so
// skipped displays leave gaps. The layer keeps the whole display frame, not only the overlap.
void open_layers(host::App& app, Ink& ink) {
  auto surface = capture::telemetry_frame();
  if (!surface) {
    core::log_warn(kInkLog, "ink: no recorded surface known, so no drawing layer");
    return;
  }
  auto displays = page_api::display_frames(app);
  for (std::size_t n = 0; n < displays.size(); ++n) {
    const auto& d = displays[n];
    const auto& s = *surface;
    double left = std::max(d.x, s.x), right = std::min(d.x + d.width, s.x + s.width);
    double top = std::max(d.y, s.y), bottom = std::min(d.y + d.height, s.y + s.height);
    // Written with negation so that NaN bounds are skipped too.
    if (!(right > left) || !(bottom > top)) continue;
    std::string label = fmt::format("ink-{}", n);
    platform::CaptureRect display{d.x, d.y, d.width, d.height};
    auto opened = page_api::open_window(app, page_api::WindowKind::Ink, label, ink_layer_query(display, s));
    if (!opened) {
      core::log_error(kInkLog, "ink: could not open the drawing layer over {}: {}",
                      fmt::format("({}, {}, {}, {})", left, top, right - left, bottom - top), opened.error().message);
      continue;
    }
    std::lock_guard lock(ink.mutex);
    // Only layers that opened are recorded, so ink_arm and ink_stroke never see a failed one.
    ink.layers[label] = display;
  }
}

void close_layers(host::App& app, Ink& ink) {
  // Disarming first lets the pages hear "disarmed" and releases Escape before the windows go.
  ink_disarm(app);
  std::map<std::string, platform::CaptureRect> taken;
  {
    std::lock_guard lock(ink.mutex);
    // Swapped out under the lock, so a concurrent arm or stroke already sees no layers while the
    // windows close.
    taken.swap(ink.layers);
  }
  for (const auto& [label, frame] : taken) {
    if (app.host.window(label)) (void)app.host.close(label);
  }
}

// Stores the recording flag in the bindings and returns early when it has not changed, so a key is
// never registered twice. Works from a copy of the key map and skips actions with no key bound. A
// failed registration is logged and the rest continue.
void follow_shortcuts(host::App& app, bool recording) {
  auto bindings = app.states.try_get<shortcuts::Bindings>();
  if (!bindings) return;
  {
    std::lock_guard lock(bindings->live_mutex);
    if (bindings->recording == recording) return;
    bindings->recording = recording;
  }
  shortcuts::KeyMap keys;
  {
    std::lock_guard lock(bindings->keys_mutex);
    keys = bindings->keys;
  }
  for (auto id : kWhileRecording) {
    auto it = keys.find(std::string(id));
    if (it == keys.end() || !it->second) continue;
    if (recording) {
      if (auto failure = shortcuts::shortcut_register(app, *bindings, id, *it->second)) {
        core::log_warn(shortcuts::kLog, "shortcut {} not registered for the recording: {}", *it->second, *failure);
      }
    } else {
      shortcuts::shortcut_unregister(app, *it->second);
    }
  }
}

}  // namespace

void ink_follow_recording(host::App& app, bool recording) {
  auto ink = app.states.try_get<Ink>();
  // Auto-Scroll is stopped on every stop call, even when the Ink state was already not recording.
  if (!recording && ink) ink->hooks.autoscroll_stop(app);
  if (ink) {
    bool changed;
    {
      std::lock_guard lock(ink->mutex);
      changed = ink->recording != recording;
      ink->recording = recording;
    }
    // Layers open or close only on a real change. The shortcuts below follow the recording even
    // without an Ink state.
    if (changed) {
      if (recording) {
        open_layers(app, *ink);
      } else {
        close_layers(app, *ink);
      }
    }
  }
  follow_shortcuts(app, recording);
}

// ---- shapes --------------------------------------------------------------------------------------------

namespace {

// Uses the telemetry's own clock when one is set, otherwise the monotonic clock, so stroke start
// times line up with the kept shapes.
capture::Instant telemetry_clock_now(host::App& app) {
  if (auto timings = app.states.try_get<capture::TelemetryTimings>(); timings && timings->now) return timings->now();
  return capture::MonotonicClock::now();
}

}  // namespace

// Each call overwrites the start time, and the next ink_stroke takes and clears it.
void ink_stroke_begin(host::App& app) {
  auto now = capture::telemetry_now_ms(telemetry_clock_now(app));
  auto ink = app.states.try_get<Ink>();
  if (!ink) return;
  std::lock_guard lock(ink->mutex);
  ink->stroke_start = now;
}

core::Result<Json> ink_stroke(host::App& app, const std::string& label, const InkStroke& stroke) {
  auto ink = app.states.try_get<Ink>();
  if (!ink) return core::fail(core::AppError::invalid("no drawing layer"));
  platform::CaptureRect layer;
  std::optional<std::uint64_t> start;
  {
    std::lock_guard lock(ink->mutex);
    auto it = ink->layers.find(label);
    if (it == ink->layers.end()) return core::fail(core::AppError::invalid("only a drawing layer sends shapes"));
    layer = it->second;
    // The start time is consumed even if the stroke is then refused below.
    start = std::exchange(ink->stroke_start, std::nullopt);
  }
  // At most kMaxStrokePoints (4000) points, at least one, and a valid colour. Thickness is not
  // checked.
  if (stroke.points.empty() || stroke.points.size() > kMaxStrokePoints || !ink_color_ok(stroke.color)) {
    return core::fail(core::AppError::invalid("not a shape"));
  }
  capture::DrawnShape shape;
  shape.tool = ink_tool_text(stroke.tool);
  shape.color = stroke.color;
  shape.thickness = stroke.thickness;
  shape.start_ms = start;
  shape.points.reserve(stroke.points.size());
  // Layer-relative points become global. For example, (10, 20) in a layer over a display at (1920,
  // 0) is kept as (1930, 20).
  for (const auto& p : stroke.points) shape.points.push_back({p[0] + layer.x, p[1] + layer.y});
  (void)capture::telemetry_keep_shape(telemetry_clock_now(app), shape);
  return Json(nullptr);
}

// ---- set-up --------------------------------------------------------------------------------------------

core::VoidResult ink_setup(host::App& app) {
  // The Ink state starts with the default hooks, not recording, with no layers and nothing armed.
  return app.states.manage(std::make_shared<Ink>());
}

void ink_teardown(host::App& app) {
  // Joins the workers at shutdown. With no Ink state registered, it does nothing.
  if (auto ink = app.states.try_get<Ink>()) ink->stop();
}

}  // namespace kestrovia::overlays
