/*
 * Pauses and resumes a running recording by detaching the current segment's output from the stream
 * and attaching a fresh one for the next segment, so one recording becomes a series of segment
 * files. Both changes happen while the running slot's lock is held, and the new status is
 * announced after it is released. recording_toggle_pause chooses between the two from the current
 * paused flag and runs on the blocking pool.
 */
#include "capture/recording_pause.h"

#include <sys/stat.h>

#include "capture/recording_delegate.h"
#include "capture/recording_engine.h"
#include "capture/recording_start.h"
#include "capture/segments_join.h"
#include "capture/watchdog.h"
#include "core/log.h"

namespace kestrovia::capture {

namespace {

struct Changed {
  RecordingStatus status;
  bool paused = false;
};

core::AppError nothing_running() { return core::AppError::invalid("no recording is running to pause or resume"); }
core::AppError nothing_recorded() { return core::AppError::invalid("nothing is being recorded"); }

// Entered once the running slot's lock is released: the event, the menu-bar menu and the drawing layers.
RecordingStatus announce(host::App& app, const Changed& changed) {
  auto& neighbours = recording_engine(app).neighbours;
  emit_recording_state(app, changed.status);
  neighbours.tray_show_recording_state(app, changed.paused ? TrayRecordingState::Paused : TrayRecordingState::Recording);
  neighbours.ink_follow_recording(app, !changed.paused);
  return changed.status;
}

}  // namespace

core::Result<RecordingStatus> capture_pause(host::App& app, CaptureState& state) {
  auto changed = state.running.with([&](std::optional<RunningRecording>& r) -> core::Result<Changed> {
    if (!r) return core::fail(nothing_running());
    const Instant now = state.now();
    // When there is no native session, or its output is already detached, only the recording's own
    // clock is paused.
    if (r->session && r->session->output_attached) {
      auto* native = r->session->stream.get();
      if (!native || native->outputs.empty()) return core::fail(nothing_recorded());
      // Only the last output is the one being written. If the stream refuses, the error is
      // returned and the session is left unchanged.
      if (auto refused = native->stream->remove_recording_output(native->outputs.back())) {
        return core::fail(capture_error_from_text(*refused));
      }
      // The detached output stays in the session: the save waits for its file to be finished.
      r->session->clock->pause(now);
      r->session->output_attached = false;
    }
    r->pause_clock(now);
    return Changed{running_status(*r, now), r->paused()};
  });
  if (!changed) return core::fail(changed.error());
  return announce(app, *changed);
}

core::Result<RecordingStatus> capture_resume(host::App& app, CaptureState& state, media::MediaDir& dir) {
  // The captures folder is checked before the lock is taken, so a folder that cannot be resolved
  // fails the resume without touching the recording.
  if (auto folder = media::resolve_captures_folder(dir); !folder) return core::fail(folder.error());
  const auto folder = media::media_dir_current(dir);
  auto changed = state.running.with([&](std::optional<RunningRecording>& r) -> core::Result<Changed> {
    if (!r) return core::fail(nothing_running());
    if (r->session && !r->session->output_attached) {
      auto& session = *r->session;
      auto* native = session.stream.get();
      if (!native) return core::fail(nothing_recorded());
      // Segments are numbered from 1 by their count: with two segment paths already kept, the new
      // file is segment 3.
      auto name = segment_file_name(r->id, session.segment_paths.size() + 1);
      auto path = folder / name;
      // A file of that name would be taken into the recording and removed by the join.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) return core::fail(capture_name_taken(name));
      auto output = capture_recording_output(app, path, native->delegate);
      if (!output) return core::fail(output.error());
      // The output and its path are stored only after the stream accepts the output, so a refusal
      // leaves the session detached and a later resume can try again.
      if (auto refused = native->stream->add_recording_output(*output)) {
        return core::fail(capture_error_from_text(*refused));
      }
      // The clock's pause ends when the new segment reports that it started writing.
      native->outputs.push_back(std::move(*output));
      session.segment_paths.push_back(std::move(path));
      session.output_attached = true;
    }
    const Instant now = state.now();
    r->resume_clock(now);
    return Changed{running_status(*r, now), r->paused()};
  });
  if (!changed) return core::fail(changed.error());
  return announce(app, *changed);
}

void recording_toggle_pause(host::App& app) {
  auto state = app.states.try_get<CaptureState>();
  // Nothing is spawned when no recording occupies the slot. The task still checks again, because
  // the recording may end before the task runs.
  if (!state || !state->running.occupied()) return;
  app.runtime.spawn_blocking([&app, state] {
    auto paused = state->running.with([](std::optional<RunningRecording>& r) -> std::optional<bool> {
      return r ? std::optional(r->paused()) : std::nullopt;
    });
    if (!paused) return;
    auto dir = app.states.try_get<media::MediaDir>();
    // Resuming needs the media folder while pausing does not, so a missing folder only stops a
    // resume.
    if (*paused && !dir) return;
    auto done = *paused ? capture_resume(app, *state, *dir) : capture_pause(app, *state);
    if (!done) core::log_error(kCaptureTarget, "capture: could not pause or resume: {}", done.error().message);
  });
}

}  // namespace kestrovia::capture
