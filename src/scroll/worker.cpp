/*
 * Runs the scroll-capture thread. It resolves the target, opens the strip writer, builds a
 * StitchState, then loops: it takes a still frame, estimates how many rows scrolled by from
 * Auto-Scroll's posted points and the user's wheel, stitches the frame, refreshes the preview and
 * emits progress. The shared stop byte steers the loop: 0 keeps running, 1 takes one last frame
 * without Auto-Scroll and ends, and 2 ends before the next frame. Every run ends with one message
 * on the result channel, either the state or an error. finish_scroll_capture receives that message
 * and turns the strip into a PNG at the final path.
 */
#include "scroll/worker.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "capture/recording_start.h"
#include "capture/still_image.h"
#include "capture/targets.h"
#include "core/log.h"
#include "scroll/capture_autoscroll.h"
#include "scroll/strip_png.h"
#include "scroll/window_list.h"

namespace kestrovia::scroll {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = FrameOutcome::Kind;

void emit_progress(host::App& app, const ScrollProgress& progress) {
  app.events().emit("scroll://progress", progress.to_json());
}

// The worker's pauses end early when the capture is told to stop, so that stopping never waits for them.
void pause(const std::atomic<std::uint8_t>& stop, std::chrono::milliseconds length) {
  // Sleeps in slices of at most 5 ms and checks the stop byte between them, so a 150 ms idle pause
  // ends within about 5 ms of a stop request.
  const auto until = Clock::now() + length;
  while (Clock::now() < until) {
    if (stop.load(std::memory_order_acquire) != 0) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), until - Clock::now()));
  }
}

}  // namespace

// `error` is written as JSON null when there is none, so the payload always has the same keys.
Json ScrollProgress::to_json() const {
  Json j = Json::object();
  j["height"] = height;
  j["limit"] = limit;
  j["status"] = status;
  j["error"] = error ? Json(*error) : Json(nullptr);
  j["auto"] = auto_on;
  j["away"] = away;
  return j;
}

void scroll_worker(WorkerInputs in) {
  host::App& app = *in.app;
  auto& stop = *in.stop;
  // Every early failure reports a "lost" progress with height 0 and then sends the error, so the
  // receiver always gets exactly one message.
  auto end_with = [&](const core::AppError& error) {
    ScrollProgress lost{0, in.limit, "lost", error.message, false, false};
    emit_progress(app, lost);
    in.result->send(core::fail(error));
  };

  auto resolved = capture::capture_resolve_target(app, in.target);
  if (!resolved) return end_with(resolved.error());
  auto config = capture::capture_stream_config(*resolved);
  // The cursor is kept out of the frames; a cursor drawn into them would differ from frame to
  // frame and upset the stitching.
  config.shows_cursor = false;

  auto writer = StripWriter::create(in.strip_path);
  if (!writer) return end_with(writer.error());
  PreviewSink sink = [shared = in.shared](const PreviewFeed& feed) {
    if (const auto* rows = std::get_if<PreviewRows>(&feed)) {
      shared->preview.append(rows->rows, rows->width, rows->bytes);
    } else if (const auto* patch = std::get_if<PreviewPatch>(&feed)) {
      shared->preview.patch(patch->strip_row, patch->x, patch->bytes);
    }
  };
  // The row limit is clamped to 1..kMaxRows; a limit of 0 becomes 1.
  auto state = std::make_unique<StitchState>(in.strip_path, std::move(*writer), std::clamp(in.limit, 1u, kMaxRows),
                                             std::move(sink));

  // The user's own wheel movement lines frames up; without a meter the picture alone does.
  std::function<WheelReading()> read_wheel = in.hooks.read_wheel;
  TapThread meter_tap;
  // A read_wheel hook from `hooks` takes precedence. The meter tap starts only when there is no
  // hook and the platform has input. If the tap fails, read_wheel stays empty and no wheel hint is
  // used.
  if (!read_wheel && app.platform.input) {
    auto meter = std::make_shared<ScrollMeter>();
    meter_tap = meter_start(*app.platform.input, meter);
    if (meter_tap) {
      // Reading and resetting happen under one lock, so each reading covers exactly the movement
      // since the previous one and no event falls between read and reset.
      read_wheel = [meter] {
        std::lock_guard lock(meter->mutex);
        WheelReading r{meter->points, meter->notched, meter->seen};
        meter->points = 0;
        meter->notched = false;
        meter->seen = false;
        return r;
      };
    }
  }
  CaptureAutoScroll::Environment env;
  env.input = app.platform.input;
  env.windows = [&app] { return list_onscreen_windows(app); };
  env.own_pid = app.platform.capture ? app.platform.capture->own_pid() : 0;
  CaptureAutoScroll autoscroll(std::move(env));
  // Auto-Scroll's threads and the meter are stopped before the result goes out.
  auto fail = [&](const core::AppError& error) {
    autoscroll.end();
    meter_tap.reset();
    end_with(error);
  };
  std::optional<Clock::time_point> last_frame_at;

  // `scale` is frame rows per point of scrolling. `hint` is the rows expected to have passed since
  // the last stitched frame. `hint_unusable` marks a hint spoiled by notched wheel movement, whose
  // size in points is unknown.
  double scale = 1.0;
  double hint = 0;
  bool hint_unusable = false;
  std::array<std::uint32_t, 5> counters{};
  std::optional<Clock::time_point> last_sent;
  std::string last_status;
  bool last_auto = false, last_away = false;

  while (true) {
    const std::uint8_t stop_value = stop.load(std::memory_order_acquire);
    if (stop_value == 2) break;
    // A stop value of 1 or a full strip turns Auto-Scroll off for this pass, and so does pass()
    // answering false.
    const bool active = stop_value == 0 && !state->full && autoscroll.pass(*in.shared);
    bool seen = false;
    if (active) hint += scale * static_cast<double>(autoscroll.moved());
    if (read_wheel) {
      const WheelReading wheel = read_wheel();
      // One notched event spoils the whole pending hint; it stays unusable until a Started or
      // Added frame, or an Unchanged frame while Auto-Scroll is inactive, clears it.
      if (wheel.notched)
        hint_unusable = true;
      else
        hint += scale * wheel.points;
      seen = wheel.seen;
    }

    if (!state->full) {
      auto picture = capture::capture_still_image(app, resolved->filter, config);
      if (!picture) return fail(picture.error());
      auto image = capture::image_rgba_pixels(*picture);
      // The captured image's data is dropped once the RGBA pixels are in hand.
      picture->data.reset();
      if (!image) return fail(image.error());
      // The frame's time is when it was taken: how long the stitching takes is no part of the frame rate
      // that holds Auto-Scroll's glide back.
      const auto frame_at = Clock::now();
      // The interval is smoothed only while Auto-Scroll is active and a previous frame exists; the
      // first frame has nothing to measure against.
      if (active && last_frame_at) {
        autoscroll.frame_interval = smooth_frame_interval(
            autoscroll.frame_interval, std::chrono::duration<double>(frame_at - *last_frame_at).count());
      }

      // Set only before the first stitched frame and only for a region target. A 400-point region
      // captured as 800 pixel rows gives a scale of 2.0.
      if (!state->previous && in.target.region && in.target.region->height > 0) {
        scale = static_cast<double>(image->height) / in.target.region->height;
      }
      if (auto ok = check_frame(*state, image->width, image->height, image->pixels.size()); !ok) {
        return fail(ok.error());
      }
      auto summary = summarize_frame(image->pixels.data(), image->width, image->height);
      std::optional<std::uint32_t> passed;
      // A hint below one row, or one spoiled by notches, is not passed. A hint of 37.6 becomes 38,
      // capped at twice kMaxRows.
      if (hint >= 1.0 && !hint_unusable) {
        passed = static_cast<std::uint32_t>(std::min(std::round(hint), static_cast<double>(kMaxRows) * 2));
      }
      auto outcome = stitch_frame(*state, std::move(image->pixels), std::move(summary), passed);
      if (!outcome) return fail(outcome.error());
      core::log_debug(kCaptureTarget, "scroll frame: {} hint {} pixels {:.0f} rows/unit Some({}) {}",
                      outcome_text(*outcome), hint_text(passed), hint, scale, state->note);
      // Rows that were added use up that much of the hint. With a hint of 38 and 30 rows added, 8
      // remain; with 45 rows added, it falls to 0. While Auto-Scroll is inactive, an unchanged
      // frame means nothing moved, so the hint is cleared.
      switch (outcome->kind) {
        case Kind::Started:
          hint = 0;
          hint_unusable = false;
          break;
        case Kind::Added:
          hint = std::max(hint - outcome->rows, 0.0);
          hint_unusable = false;
          break;
        case Kind::Unchanged:
          if (!active) {
            hint = 0;
            hint_unusable = false;
          }
          break;
        case Kind::Lost:
        case Kind::Full: break;
      }
      ++counters[static_cast<std::size_t>(outcome->kind)];

      // Rows of the last frame from the band's end onward are not committed yet; the preview shows
      // them as pending. With height 1000 and band end 600, 400 rows are shown, starting 600 rows
      // into the pixels.
      if (state->previous) {
        const std::uint32_t from = state->band ? state->band->end : 0;
        const std::size_t row_bytes = static_cast<std::size_t>(state->width) * 4;
        const auto& px = state->previous->pixels;
        in.shared->preview.set_pending(state->width,
                                       std::string_view(reinterpret_cast<const char*>(px.data()) + from * row_bytes,
                                                        (state->height - from) * row_bytes),
                                       state->height - from);
      }
      const std::string status = autoscroll.react(*in.shared, outcome->kind, active, hint, hint_unusable, scale);
      const bool auto_on = in.shared->auto_on.load(std::memory_order_acquire) != 0;
      const bool away = auto_on && autoscroll.away();
      last_frame_at = frame_at;
      const auto now = Clock::now();
      // Progress goes out at most every 100 ms unless the status, the Auto-Scroll switch or `away`
      // has changed, and those changes are sent at once.
      if (!last_sent || now - *last_sent >= std::chrono::milliseconds(100) || status != last_status ||
          auto_on != last_auto || away != last_away) {
        // Reported height counts committed rows plus the rows still pending.
        emit_progress(app, {state->committed + state->pending_rows(), in.limit, status, std::nullopt, auto_on, away});
        last_sent = now;
        last_status = status;
        last_auto = auto_on;
        last_away = away;
      }
    }
    if (stop_value == 1) break;
    // The short busy pause (20 ms by default) applies while something moves or a usable hint is
    // waiting; otherwise the idle pause (150 ms) applies.
    const bool moving = active || seen || (hint >= 1.0 && !hint_unusable);
    pause(stop, moving ? in.busy_pause : in.idle_pause);
  }

  // The same teardown as `fail`, done before the state is sent.
  autoscroll.end();
  meter_tap.reset();
  std::uint32_t total = 0;
  for (auto c : counters) total += c;
  core::log_info(kCaptureTarget, "scroll capture: {} frames — {} added, {} unchanged, {} lost, {} full; {} rows", total,
                 counters[static_cast<std::size_t>(Kind::Added)], counters[static_cast<std::size_t>(Kind::Unchanged)],
                 counters[static_cast<std::size_t>(Kind::Lost)], counters[static_cast<std::size_t>(Kind::Full)],
                 state->committed);
  // The strip's state goes out as the single success message; finish_scroll_capture takes it from
  // there.
  in.result->send(std::move(state));
}

namespace {

// Moves the finished picture into place unless a file of that name exists by then.
core::VoidResult move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                        const std::string& name) {
  // RENAME_NOREPLACE fails with EEXIST instead of overwriting a file that appeared at the final
  // name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err == EEXIST) return core::fail(capture::capture_name_taken(name));
  // EINVAL or ENOSYS mean the rename flag is not supported; any other error is final.
  if (err != EINVAL && err != ENOSYS) return core::fail(core::AppError::io_errno(err));
  // A file system without the no-replace rename: a hard link fails the same way on a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int link_err = errno;
    if (link_err == EEXIST) return core::fail(capture::capture_name_taken(name));
    return core::fail(core::AppError::io_errno(link_err));
  }
  ::unlink(from.c_str());
  return {};
}

}  // namespace

// The result channel carries either the worker's state or its error. The PNG is written under a
// partial name first and moved into place only if the final name is still free.
core::Result<std::optional<capture::SavedCapture>> finish_scroll_capture(
    const std::shared_ptr<ResultChannel>& result, const std::optional<std::string>& name,
    const std::optional<std::filesystem::path>& final_path, std::chrono::milliseconds wait) {
  std::optional<Clock::time_point> deadline;
  // With a wait so long that now + wait would overflow the clock, there is no deadline and receive
  // waits without limit.
  if (Clock::time_point::max() - Clock::now() > wait) deadline = Clock::now() + wait;
  auto message = result->receive(deadline);
  if (!message) {
    // When no message arrives in time, the receiving side is given up and the capture is reported
    // as not stopped.
    result->drop_receiver();
    return core::fail(core::AppError::capture("the scrolling capture did not stop"));
  }
  if (!*message) return core::fail(message->error());
  std::unique_ptr<StitchState> state = std::move(**message);
  // Cancelled (no name or no path): the state is dropped and the answer is none.
  if (!name || !final_path) return std::optional<capture::SavedCapture>();
  // A run that never stitched a frame has nothing to write.
  if (!state->previous) return core::fail(core::AppError::invalid("nothing was captured"));
  // The footer is appended to the strip before the PNG is read from it.
  if (auto footer = append_footer(*state); !footer) return core::fail(footer.error());

  // A name of its own for every finish: "a.png" and "a.jpg" finishing together never share a file.
  const auto partial = capture::partial_path_for(*final_path);
  if (auto written = write_strip_png(state->strip_path, state->width, state->committed, partial); !written) {
    return core::fail(written.error());
  }
  // If the move fails, the partial file is removed, ignoring any error from that, and the move's
  // error is returned.
  if (auto moved = move_without_replacing(partial, *final_path, *name); !moved) {
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    return core::fail(moved.error());
  }
  return std::optional<capture::SavedCapture>(capture::SavedCapture{*name, state->width, state->committed});
}

}  // namespace kestrovia::scroll
