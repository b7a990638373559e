/*
 * Ends a recording and saves what it wrote. capture_stop_recording takes the entry out of the
 * running slot, parks it in the saving slot and tells the pages and tray, then either describes a
 * camera recording or calls capture_stop_and_save, and always returns to idle.
 * capture_stop_and_save stops the telemetry, detaches the last segment, waits for one completion
 * per segment output, turns the microphone off, stops the stream, then joins the segments or
 * finishes the single file and measures it. A FirstFailure keeps the first failure met: it becomes
 * `interrupted` when a file was still written, and the error when none was.
 * capture_finalise_on_exit runs the same save on its own thread at exit, or moves a camera page's
 * partial file into place.
 */
#include "capture/recording_stop.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "capture/recording_delegate.h"
#include "capture/recording_engine.h"
#include "capture/segments_join.h"
#include "capture/watchdog.h"
#include "core/log.h"
#include "core/runtime.h"

namespace kestrovia::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The save's end: the telemetry file's outcome says whether its name is reported.
std::optional<std::string> stop_telemetry(RecordingNeighbours& neighbours, RecordingSession& session,
                                          std::string_view id) {
  // A session without a telemetry writer reports no telemetry name.
  if (!session.telemetry) return std::nullopt;
  core::VoidResult written;
  // An exception from the telemetry thread is turned into a failure here so that the rest of the
  // save still runs.
  try {
    written = neighbours.telemetry_stop(*session.telemetry);
  } catch (const std::exception&) {
    written = core::fail(core::AppError::capture("pointer telemetry thread panicked"));
  }
  // A telemetry file that was not written never fails the recording; only its name is left out of
  // the result.
  if (!written) {
    core::log_warn(kCaptureSystemTarget, "capture: telemetry not saved: {}", written.error().message);
    return std::nullopt;
  }
  return telemetry_file_name(id);
}

// A failure text kept once: the first one met wins.
struct FirstFailure {
  std::optional<std::string> text;
  // Later notes are dropped, so the order of the calls decides which text wins: segment
  // completions first, then the stream's stop report, then the join.
  void note(std::string t) {
    if (!text) text = std::move(t);
  }
};

// The camera page wrote the file itself, so only the id and the elapsed time are known here: bytes
// stay 0, there is no telemetry or audio, and the surface is "camera".
core::Result<RecordingResult> camera_result(const std::string& id, std::uint64_t elapsed_ms) {
  RecordingResult result;
  result.id = id;
  result.name = recording_file_name(id);
  result.duration_ms = elapsed_ms;
  result.geometry.surface = "camera";
  return result;
}

}  // namespace

Json RecordingResult::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  // telemetryName is always sent, as null when absent, while "interrupted" is left out entirely
  // when there is none.
  j["telemetryName"] = telemetry_name ? Json(*telemetry_name) : Json(nullptr);
  j["bytes"] = bytes;
  j["durationMs"] = duration_ms;
  j["geometry"] = recording_geometry_json(geometry);
  j["hasAudio"] = has_audio;
  if (interrupted) j["interrupted"] = *interrupted;
  return j;
}

// Worked example: 90 s recorded gives 30 s + 45 s = 75 s; 20 minutes gives 630 s, capped to 600 s;
// a negative span counts as zero, giving 30 s.
std::chrono::milliseconds save_timeout(Span recorded) {
  auto half = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(recorded, Span::zero()) / 2);
  return std::min<std::chrono::milliseconds>(30s + half, 600s);
}

core::Result<RecordingResult> capture_stop_and_save(host::App& app, std::unique_ptr<RecordingSession> session,
                                                    const std::string& id, const fs::path& folder, Instant started) {
  auto& engine = recording_engine(app);
  auto& s = *session;
  // From here on the delegate only logs the failures it hears of.
  s.stopping->store(true);
  // Telemetry is stopped before the stream, while its name is still tied to this id.
  auto telemetry_name = stop_telemetry(engine.neighbours, s, id);

  const Instant stop_at = engine_now(app);
  // A save time-out set in the engine's timings replaces the one computed from the span between
  // the start and this stop.
  const auto timeout = engine.timings.save_timeout.value_or(save_timeout(stop_at - started));
  RecordingStream* native = s.stream.get();
  // A stream that ended by itself has ended its outputs too. One whose earlier segment failed still runs:
  // its current segment is detached like any other, or it would never end and the save would wait in vain.
  auto stream_ended = [&] { return native && native->delegate && native->delegate->stream_ended(); };

  // Only the last output is removed here; a refusal is logged and the wait below still runs.
  if (native && s.output_attached && !stream_ended() && !native->outputs.empty()) {
    if (auto refused = native->stream->remove_recording_output(native->outputs.back())) {
      core::log_warn(kCaptureSystemTarget, "capture: the last segment was not detached: {}", *refused);
    }
  }

  FirstFailure failure;
  // One completion is expected for each output the stream ever had; `got` is empty on a time-out,
  // and its inner value, when set, is that segment's failure text.
  const std::size_t segments = native ? native->outputs.size() : 0;
  for (std::size_t i = 0; i < segments; ++i) {
    // The deadline is taken afresh for each segment, so the whole wait can reach `segments` times
    // the time-out.
    auto got = s.completions.receive_until(MonotonicClock::now() + timeout);
    if (!got) {
      // The capture must not go on recording once nobody saves it; the stop is not waited for, as the
      // facility that lost a segment may not answer either.
      native->stream->stop([](std::optional<std::string>) {});
      // This return leaves the outputs and segment files as they are; nothing is joined.
      return core::fail(core::AppError::capture("the recording took too long to finish saving"));
    }
    if (*got) failure.note(**got);
  }

  // The microphone is switched off through a configuration update before the stream stops, and the
  // code then waits the engine's microphone_settle time; a refused update is only logged.
  if (native && s.microphone && !stream_ended()) {
    native->config.captures_microphone = false;
    ErrorChannel answered;
    native->stream->update_configuration(native->config, capture_done(answered));
    if (auto off = capture_wait_answer(answered, "turning the microphone off"); off) {
      std::this_thread::sleep_for(engine.timings.microphone_settle);
    } else {
      core::log_warn(kCaptureSystemTarget, "capture: the microphone was not turned off first: {}", off.error().message);
    }
  }
  if (native) {
    ErrorChannel answered;
    native->stream->stop(capture_done(answered));
    // A stream that did not stop cleanly is only logged; the save goes on with whatever segments
    // exist.
    if (auto stopped = capture_wait_answer(answered, "stopping the recording"); !stopped) {
      core::log_warn(kCaptureSystemTarget, "capture: the stream did not stop cleanly: {}", stopped.error().message);
    }
  }

  Instant end = stop_at;
  // When the stream reported its own stop, that time ends the duration and its text is noted after
  // any segment failure.
  if (auto report = s.stop_report->read()) {
    end = report->at;
    failure.note(report->text);
  }
  if (native) native->outputs.clear();

  auto tools = SegmentJoinTools::standard();
  // The join's background work runs on the application's blocking pool.
  tools.spawn = [&app](std::function<void()> work) { app.runtime.spawn_blocking(std::move(work)); };
  // Two or more segment files are joined into "{id}.mp4"; the single-file path's outcome is not
  // checked here, since the size test below decides.
  if (s.segment_paths.size() >= 2) {
    if (auto failed = join_segments(s.segment_paths, id, folder, timeout, tools)) failure.note(*failed);
  } else {
    // The one segment was written in fragments so that a crash would not cost it; the saved recording
    // is a plain MP4 like a joined one.
    finish_recording_file(id, folder, timeout, tools);
  }

  std::error_code ec;
  // An unreadable or missing final file counts as 0 bytes.
  auto size = fs::file_size(folder / recording_file_name(id), ec);
  const std::uint64_t bytes = ec ? 0 : size;
  // A failure is fatal only when no bytes were saved: for example, one of three segments failed
  // but the join still wrote 5 MB, so the result succeeds and carries the failure as
  // `interrupted`.
  if (failure.text && bytes == 0) {
    return core::fail(core::AppError::capture(fmt::format("the recording could not be saved: {}", *failure.text)));
  }

  RecordingResult result;
  result.id = id;
  result.name = recording_file_name(id);
  result.telemetry_name = std::move(telemetry_name);
  result.bytes = bytes;
  result.duration_ms = s.clock->recorded_ms(started, end);
  result.geometry = s.geometry;
  result.has_audio = s.has_audio;
  result.interrupted = std::move(failure.text);
  return result;
}

core::Result<RecordingResult> capture_stop_recording(host::App& app, CaptureState& state, media::MediaDir& dir) {
  auto& neighbours = recording_engine(app).neighbours;
  // take() empties the running slot, so a second stop gets "nothing is recording".
  auto running = state.running.take();
  if (!running) return core::fail(core::AppError::invalid("nothing is recording"));
  const std::uint64_t elapsed = running->elapsed_ms(state.now());
  const bool camera = running->camera();
  // The saving slot and the Stopping event carry the same id, elapsed time and camera flag for the
  // length of the save.
  state.saving.put(SavingRecording{running->id, elapsed, camera});
  emit_recording_state(app, RecordingStatus{RecordingPhase::Stopping, running->id, elapsed, camera});
  neighbours.tray_show_recording_state(app, TrayRecordingState::Saving);
  neighbours.ink_follow_recording(app, false);
  const auto folder = media::media_dir_current(dir);

  core::Result<RecordingResult> outcome = core::fail(core::AppError::capture("the task was cancelled"));
  if (camera) {
    outcome = camera_result(running->id, elapsed);
  } else {
    // Exceptions are caught so that the return to idle below runs on every path.
    try {
      outcome = capture_stop_and_save(app, std::move(running->session), running->id, folder, running->started);
    } catch (const std::exception& e) {
      outcome = core::fail(core::AppError::capture(fmt::format("the task failed: {}", e.what())));
    }
  }

  // Idle again whatever the save answered.
  state.saving.take();
  emit_recording_state(app, RecordingStatus{});
  neighbours.tray_show_recording_state(app, TrayRecordingState::Idle);
  neighbours.bubble_put_back(app);
  neighbours.bubble_refresh(app);
  neighbours.updates_after_recording(app);
  return outcome;
}

void capture_finalise_on_exit(host::App& app) {
  // Nothing happens when either state was never registered or nothing is recording.
  auto state = app.states.try_get<CaptureState>();
  auto dir = app.states.try_get<media::MediaDir>();
  if (!state || !dir) return;
  auto entry = state->running.take();
  if (!entry) return;
  const auto folder = media::media_dir_current(*dir);

  core::VoidResult outcome;
  if (entry->session) {
    // The save runs on its own named thread and is joined at once, so this call blocks for the
    // whole save and the reference captures stay valid.
    std::thread saver([&] {
      core::set_thread_name("capture-exit");
      try {
        auto saved = capture_stop_and_save(app, std::move(entry->session), entry->id, folder, entry->started);
        if (!saved) outcome = core::fail(saved.error());
      } catch (const std::exception& e) {
        outcome = core::fail(core::AppError::capture(fmt::format("the task failed: {}", e.what())));
      }
    });
    saver.join();
  } else {
    // A camera recording's page writes its file; what it left half-written is moved into place.
    const auto final_path = folder / recording_file_name(entry->id);
    auto partial = final_path;
    partial += media::kPartialSuffix;
    struct stat st {};
    // No partial file means nothing to finalise; lstat counts a symbolic link as present.
    if (::lstat(partial.c_str(), &st) != 0) return;
    // The partial file is moved without replacing an existing final file, and durations are
    // repaired only after the move succeeded.
    outcome = move_into_place(partial, final_path, /*may_replace=*/false);
    if (outcome) outcome = recording_engine(app).neighbours.fmp4_repair_durations(final_path);
  }
  // Failures at exit are only logged.
  if (!outcome) {
    core::log_error(kCaptureTarget, "capture: could not finalise the recording on exit: {}", outcome.error().message);
  }
}

}  // namespace kestrovia::capture
