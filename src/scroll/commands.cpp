/*
 * Backs the four page commands of the scrolling capture. Start fills the single slot in
 * ScrollCapture under its mutex with a new result channel, stop flag and shared state, launches
 * the worker, then moves the controls clear of the captured frame. Stop empties the slot, tells
 * the worker whether to save or cancel, and waits for the result. scroll_auto writes the
 * Auto-Scroll area and switch into the shared state the worker also holds, and scroll_preview
 * returns the preview buffer's bytes from a given row.
 */
#include "scroll/commands.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "capture/recording_start.h"
#include "capture/request.h"
#include "capture/targets.h"
#include "core/log.h"
#include "media/media_dir.h"
#include "scroll/scroll_capture.h"
#include "scroll/worker.h"
#include "page_api/blocking.h"
#include "page_api/windows.h"

namespace kestrovia::scroll {

namespace {

using host::App;
using page_api::AppHandle;
using page_api::Arg;
using page_api::Deferred;
using page_api::OptionalArg;
using page_api::Respond;
using page_api::State;

// The controls, and the preview when it is open already, go beside what is captured: never over the part
// being captured, so that they are never in its picture.
void place_beside_capture(App& app, const capture::TargetRef& target, ScrollShared& shared) {
  auto resolved = capture::capture_resolve_target(app, target);
  // If resolving fails, no window is moved.
  if (!resolved) return;  // the worker reports the failure
  {
    std::lock_guard lock(shared.area_mutex);
    // Written under area_mutex because the worker thread holds the same ScrollShared.
    shared.captured = resolved->frame;
  }
  const auto displays = page_api::display_frames(app);
  // The captured frame is the first thing to avoid. Each window placed is added to the list, so
  // the preview is kept clear of both the frame and the controls.
  std::vector<page_api::Frame> avoid{
      {resolved->frame.x, resolved->frame.y, resolved->frame.width, resolved->frame.height}};
  for (const char* label : {"scroll", "scroll-preview"}) {
    // A window that is not open is skipped. A window with no clear spot stays where it is.
    auto window = app.host.window(label);
    if (!window) continue;
    if (auto place = page_api::place_clear_of(avoid, window->size, displays)) {
      (void)app.host.set_position(label, *place);
      avoid.push_back({place->x, place->y, window->size.width, window->size.height});
    }
  }
}

core::Result<Json> start_capture(App& app, const capture::TargetRef& target, std::optional<std::uint32_t> max_height,
                                 const media::MediaDir& dir, ScrollCapture& capture) {
  const std::uint32_t limit = row_limit(max_height);
  std::shared_ptr<ScrollShared> shared;
  // Checked before the lock is taken, so a missing folder fails without touching the slot.
  if (auto ready = media::resolve_captures_folder(dir); !ready) return core::fail(ready.error());
  {
    std::lock_guard lock(capture.mutex);
    // Only one capture runs at a time; a filled slot marks it.
    if (capture.slot) return core::fail(core::AppError::invalid("a scrolling capture is already running"));
    std::error_code ec;
    std::filesystem::create_directories(app.paths.cache_dir, ec);
    if (ec) return core::fail(core::AppError::io(ec));
    // The stop flag starts at 0. stop_capture later sets it to 1 to save or 2 to cancel.
    RunningCapture running{std::make_shared<ResultChannel>(), std::make_shared<std::atomic<std::uint8_t>>(0),
                           std::make_shared<ScrollShared>(limit)};
    // The worker gets its own copies of the shared pointers and hooks. The slot keeps the rest, so
    // stop_capture can still reach the channel and the flag once the worker runs.
    WorkerInputs inputs{&app,
                        target,
                        running.result,
                        strip_path_in(app.paths.cache_dir),
                        running.stop,
                        running.shared,
                        limit,
                        capture.hooks,
                        capture.busy_pause,
                        capture.idle_pause};
    // If the worker cannot start, the slot stays empty and a later start can try again.
    if (auto started = capture.start_worker([inputs] { scroll_worker(inputs); }, running.stop); !started) {
      return core::fail(started.error());
    }
    capture.slot = std::move(running);
    // Copied out so that the windows are placed after the lock is released.
    shared = capture.slot->shared;
  }
  place_beside_capture(app, target, *shared);
  if (capture.hooks.escape_hold) capture.hooks.escape_hold(kEscapeHolder);
  core::log_info(kCaptureTarget, "scroll capture: started, at most {} rows", limit);
  return Json(nullptr);
}

core::Result<Json> stop_capture(App& app, const std::optional<std::string>& name, const media::MediaDir& dir,
                                ScrollCapture& capture) {
  // Logging, the ended event and the Escape release come before the slot is checked, so they
  // happen even when no capture is running.
  core::log_info(kCaptureTarget, "scroll capture: {}", name ? "done" : "cancelled");
  app.events().emit("scroll://ended", Json(nullptr));
  if (capture.hooks.escape_release) capture.hooks.escape_release(kEscapeHolder);
  std::optional<RunningCapture> running;
  {
    std::lock_guard lock(capture.mutex);
    // The slot is emptied under the lock. From here on, a second stop or a start sees no capture.
    running = std::move(capture.slot);
    capture.slot.reset();
  }
  if (!running) return core::fail(core::AppError::invalid("no scrolling capture is running"));
  running->stop->store(name ? 1 : 2);

  std::optional<std::filesystem::path> final_path;
  if (name) {
    auto path = media::media_path(dir, *name);
    if (!path) {
      // Each early return after the stop flag is set drops the result receiver instead of waiting
      // in finish_scroll_capture.
      running->result->drop_receiver();
      return core::fail(path.error());
    }
    // A capture never replaces another: refused now rather than after the picture has been encoded.
    struct stat st {};
    // lstat does not follow links, so a dangling link with this name also counts as taken.
    if (::lstat(path->c_str(), &st) == 0) {
      running->result->drop_receiver();
      return core::fail(capture::capture_name_taken(*name));
    }
    final_path = std::move(*path);
  }
  auto saved = finish_scroll_capture(running->result, name, final_path, capture.finish_wait);
  if (!saved) return core::fail(saved.error());
  // An empty result answers null. Otherwise the page gets the capture's JSON description.
  if (!*saved) return Json(nullptr);
  return (*saved)->to_json();
}

core::Result<Json> switch_auto(App& app, bool on, const std::optional<capture::Rect>& area, ScrollCapture& capture) {
  auto shared = running_capture(capture);
  if (!shared) return core::fail(shared.error());
  if (on) {
    // Rejects NaN, infinite and zero or negative sizes before any state changes.
    const bool usable = area && std::isfinite(area->x) && std::isfinite(area->y) && std::isfinite(area->width) &&
                        std::isfinite(area->height) && area->width > 0 && area->height > 0;
    if (!usable) return core::fail(core::AppError::invalid("Auto-Scroll needs the area it scrolls"));
    if (!app.platform.permissions || !app.platform.permissions->accessibility_trusted()) {
      return core::fail(core::AppError::permission("Auto-Scroll needs Accessibility."));
    }
    {
      // The area is stored before auto_on, so when the switch reads on, the new area is already in
      // place.
      std::lock_guard lock((*shared)->area_mutex);
      (*shared)->area = *area;
    }
    // exchange moves the pointer only on the first switch-on of a capture; later switch-ons leave
    // the pointer alone.
    if ((*shared)->pointer_moved.exchange(1) == 0 && capture.hooks.move_pointer_to_centre) {
      capture.hooks.move_pointer_to_centre(*area);
    }
  }
  (*shared)->auto_on.store(on ? 1 : 0, std::memory_order_release);
  return Json(nullptr);
}

}  // namespace

void register_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command(
      "scroll_start",
      [](App& app, capture::TargetRef target, std::optional<std::uint32_t> max_height, media::MediaDir& dir,
         ScrollCapture& capture, host::Responder& respond) -> Deferred {
        // Start and stop touch files and threads, so they run on the blocking pool. target and
        // name are copied into the task, while app, dir and capture are held by reference.
        return page_api::on_blocking_pool(
            app, respond, "{}",
            [&app, target, max_height, &dir, &capture] { return start_capture(app, target, max_height, dir, capture); },
            core::ErrorKind::Capture);
      },
      AppHandle{}, Arg<capture::TargetRef>{"target"}, OptionalArg<std::uint32_t>{"maxHeight"}, State<media::MediaDir>{},
      State<ScrollCapture>{}, Respond{}));

  table.add(page_api::async_command(
      "scroll_stop",
      [](App& app, std::optional<std::string> name, media::MediaDir& dir, ScrollCapture& capture,
         host::Responder& respond) -> Deferred {
        return page_api::on_blocking_pool(
            app, respond, "{}", [&app, name, &dir, &capture] { return stop_capture(app, name, dir, capture); },
            core::ErrorKind::Capture);
      },
      AppHandle{}, OptionalArg<std::string>{"name"}, State<media::MediaDir>{}, State<ScrollCapture>{}, Respond{}));

  table.add(page_api::async_command(
      "scroll_auto",
      [](App& app, bool on, std::optional<capture::Rect> area, ScrollCapture& capture) {
        // Switching Auto-Scroll only stores values, so it runs without the pool.
        return switch_auto(app, on, area, capture);
      },
      AppHandle{}, Arg<bool>{"on"}, OptionalArg<capture::Rect>{"area"}, State<ScrollCapture>{}));

  table.add(page_api::sync_command(
      "scroll_preview",
      [](std::uint32_t from, ScrollCapture& capture) -> core::Result<host::Reply> {
        auto shared = running_capture(capture);
        if (!shared) return core::fail(shared.error());
        // from is the first preview row the page lacks. The answer may start earlier when rows
        // already sent were patched.
        return host::Reply::bytes((*shared)->preview.answer(from));
      },
      Arg<std::uint32_t>{"from"}, State<ScrollCapture>{}));
}

}  // namespace kestrovia::scroll
