#include "capture/recording_start.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "capture/own_windows.h"
#include "capture/recording_engine.h"
#include "capture/segments_join.h"
#include "capture/watchdog.h"
#include "common/text.h"
#include "core/log.h"
#include "page_api/windows.h"
#include "platform/desktop_words.h"
#include "platform/media/av_util.h"

namespace kestrovia::capture {

namespace fs = std::filesystem;

namespace {

// One side at one pixel per point: rounded half away from zero, at least 2, made even.
std::uint64_t standard_side(std::uint64_t pixels, double scale) {
  double points = std::max(2.0, std::round(static_cast<double>(pixels) / scale));
  auto side = static_cast<std::uint64_t>(points) & ~std::uint64_t{1};
  return std::max<std::uint64_t>(side, 2);
}

bool taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "{id}.part{k}.mp4" for some k.
bool is_part_file_of(std::string_view name, std::string_view id) {
  std::string prefix = fmt::format("{}.part", id);
  if (!name.starts_with(prefix) || !name.ends_with(".mp4")) return false;
  auto digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Undoes a start that fails once its stream is being built: late reports of the abandoned stream are
// only logged, the telemetry thread ends (writing what it has), and a stream that may yet start is asked
// to stop.
class StreamStartUndo {
 public:
  StreamStartUndo(host::App& app, RecordingSession& session, RecordingStream& stream)
      : app_(app), session_(session), stream_(stream) {}
  ~StreamStartUndo() {
    if (done_) return;
    session_.stopping->store(true);
    if (session_.telemetry) (void)recording_engine(app_).neighbours.telemetry_stop(*session_.telemetry);
    if (started_ && stream_.stream) stream_.stream->stop([](std::optional<std::string>) {});
  }
  void asked_to_start() { started_ = true; }
  void dismiss() { done_ = true; }

 private:
  host::App& app_;
  RecordingSession& session_;
  RecordingStream& stream_;
  bool started_ = false;
  bool done_ = false;
};

// The recording controls are one more window on the screen, and a desktop that cannot leave windows out
// of a running picture would record them: where they sit over what is recorded, they move to another
// display or to free room beside the recorded area.
void place_panel_outside(host::App& app, const Rect& recorded) {
  auto panel = app.host.window("panel");
  if (!panel || !panel->position) return;
  const auto& p = *panel->position;
  const bool over = p.x < recorded.x + recorded.width && recorded.x < p.x + panel->size.width &&
                    p.y < recorded.y + recorded.height && recorded.y < p.y + panel->size.height;
  if (!over) return;
  const std::vector<page_api::Frame> avoid{{recorded.x, recorded.y, recorded.width, recorded.height}};
  if (auto place = page_api::place_clear_of(avoid, panel->size, page_api::display_frames(app))) {
    (void)app.host.set_position("panel", *place);
  }
}

// A stream made and started while the countdown runs, with no file attached: what it captures goes
// nowhere until the recording's file is attached as the countdown ends. A desktop may take seconds to
// start a stream (a portal session, its PipeWire stream), which would otherwise be missing from the
// start of the recording.
struct ArmedStream {
  std::unique_ptr<RecordingSession> session;
  ResolvedTarget resolved;
  double scale = 1;
};

core::Result<ArmedStream> arm_stream(host::App& app, const RecordingRequest& request) {
  auto capture = app.platform.capture;
  if (!capture || !capture->can_record()) {
    return core::fail(core::AppError::unsupported(std::string(platform::desktop_words().recording_unsupported)));
  }
  auto resolved = capture_resolve_target(app, request.target);
  if (!resolved) return core::fail(resolved.error());
  auto [config, scale] = recording_config(*resolved, request);
  // While the pointer is recorded as telemetry it is not drawn into the video.
  if (request.telemetry) config.shows_cursor = false;

  auto session = std::make_unique<RecordingSession>();
  // Until the recording begins, a stream that ends by itself is only logged; the start then fails.
  session->stopping->store(true);
  auto [sender, receiver] = segment_channel();
  auto delegate = std::make_shared<RecordingDelegate>(
      std::move(sender), session->clock, session->stop_report, session->stopping,
      [&app](const std::string& failure) { capture_stream_ended(app, failure); }, [&app] { return engine_now(app); });
  session->completions = std::move(receiver);
  auto stream = std::make_shared<RecordingStream>();
  stream->delegate = delegate;
  stream->config = config;
  stream->stream = capture->create_stream(resolved->filter, config, delegate);
  if (!stream->stream) return core::fail(core::AppError::capture("the capture stream could not be made"));
  session->stream = stream;
  StreamStartUndo undo(app, *session, *stream);
  ErrorChannel started;
  undo.asked_to_start();
  stream->stream->start(capture_done(started));
  if (auto ok = capture_wait_answer(started, "starting the recording"); !ok) return core::fail(ok.error());
  undo.dismiss();
  return ArmedStream{std::move(session), std::move(*resolved), scale};
}

// The countdown has ended: the recording's file is attached to the armed stream, and its first frame is
// the first one after this moment.
core::Result<std::unique_ptr<RecordingSession>> attach_stream(host::App& app, media::MediaDir& dir,
                                                              const RecordingRequest& request, ArmedStream armed) {
  auto& neighbours = recording_engine(app).neighbours;
  auto session = std::move(armed.session);
  auto& stream = *session->stream;
  StreamStartUndo undo(app, *session, stream);
  undo.asked_to_start();
  if (stream.delegate->stream_ended()) {
    return core::fail(core::AppError::capture("the capture stream ended before the recording started"));
  }
  auto path = media::media_path(dir, recording_file_name(request.id));
  if (!path) return core::fail(path.error());
  // Looked at again: the countdown gave three seconds for a file of that name to appear.
  if (auto free = recording_names_free(path->parent_path(), request); !free) return core::fail(free.error());

  auto output = capture_recording_output(app, *path, stream.delegate);
  if (!output) return core::fail(output.error());

  if (request.telemetry) {
    auto telemetry_path = media::media_path(dir, telemetry_file_name(request.id));
    if (!telemetry_path) return core::fail(telemetry_path.error());
    auto telemetry = neighbours.telemetry_start(app, to_capture_rect(armed.resolved.frame), session->clock,
                                                *telemetry_path, request.keyboard_timing, armed.scale);
    if (telemetry) {
      session->telemetry = std::move(*telemetry);
    } else {
      core::log_warn(kCaptureTarget, "capture: pointer telemetry unavailable: {}", telemetry.error().message);
    }
  }
  // Without telemetry after all, the pointer is drawn into the video as the request asks.
  if (request.telemetry && !session->telemetry && request.shows_cursor) {
    stream.config.shows_cursor = true;
    ErrorChannel answered;
    stream.stream->update_configuration(stream.config, capture_done(answered));
    if (auto ok = capture_wait_answer(answered, "drawing the pointer"); !ok) {
      core::log_warn(kCaptureTarget, "capture: the pointer is not drawn into the video: {}", ok.error().message);
      stream.config.shows_cursor = false;
    }
  }

  if (auto refused = stream.stream->add_recording_output(*output)) {
    return core::fail(capture_error_from_text(*refused));
  }
  stream.outputs.push_back(*output);
  session->stopping->store(false);

  session->geometry = RecordingGeometry{
      .cursor_embedded = stream.config.shows_cursor,
      .surface = armed.resolved.surface,
      .frame_width = static_cast<std::uint32_t>(stream.config.width),
      .frame_height = static_cast<std::uint32_t>(stream.config.height),
      .region = armed.resolved.region,
  };
  session->frame = armed.resolved.frame;
  if (request.target.kind == TargetKind::Display && request.target.include_own_windows) {
    session->own_window_target = request.target;
  }
  session->segment_paths.push_back(*path);
  session->output_attached = true;
  session->has_audio = request.microphone || request.system_audio;
  session->microphone = request.microphone;
  undo.dismiss();
  return session;
}

// The arming runs on the blocking pool beside the countdown; whoever comes second (the start after the
// countdown, or the arming after a start that gave up) owns what it made.
struct ArmHandoff {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<core::Result<ArmedStream>> armed;
  bool abandoned = false;

  // Hands the arming's outcome over, or stops what it made when the start gave up meanwhile.
  void hand_over(core::Result<ArmedStream> outcome);
};

// Goes with the arming task: a task the pool drops unrun (the application quitting) still answers the
// start that waits for it.
struct ArmTicket {
  std::shared_ptr<ArmHandoff> handoff;
  ~ArmTicket() {
    {
      std::lock_guard lock(handoff->mutex);
      if (handoff->armed || handoff->abandoned) return;
    }
    handoff->hand_over(core::fail(core::AppError::capture("the recording could not start")));
  }
};

// A start that gave up stops the stream it armed; nobody waits for the answer.
void abandon_armed(core::Result<ArmedStream>& armed) {
  if (!armed || !armed->session || !armed->session->stream || !armed->session->stream->stream) return;
  armed->session->stream->stream->stop([](std::optional<std::string>) {});
}

void ArmHandoff::hand_over(core::Result<ArmedStream> outcome) {
  std::unique_lock lock(mutex);
  if (abandoned) {
    lock.unlock();
    abandon_armed(outcome);
    return;
  }
  armed = std::move(outcome);
  lock.unlock();
  done.notify_all();
}

}  // namespace

core::Result<std::shared_ptr<platform::RecordingOutput>> capture_recording_output(
    host::App& app, const fs::path& path, const std::shared_ptr<RecordingDelegate>& delegate) {
  if (!common::valid_utf8(path.native())) return core::fail(core::AppError::invalid("media path is not UTF-8"));
  std::shared_ptr<platform::RecordingOutput> output;
  if (app.platform.capture) output = app.platform.capture->create_recording_output(path, delegate);
  if (!output)
    return core::fail(core::AppError::unsupported(std::string(platform::desktop_words().recording_unsupported)));
  return output;
}

RecordingConfig recording_config(const ResolvedTarget& resolved, const RecordingRequest& request) {
  RecordingConfig out{capture_stream_config(resolved), resolved.scale};
  if (request.standard && resolved.scale > 1) {
    auto width = standard_side(resolved.pixel_width, resolved.scale);
    auto height = standard_side(resolved.pixel_height, resolved.scale);
    out.scale = 1;
    out.config.width = width;
    out.config.height = height;
    out.config.scales_to_fit = true;
  }
  out.config.minimum_frame_interval = 1.0 / effective_fps(request.fps);
  out.config.shows_cursor = request.shows_cursor;
  out.config.captures_audio = request.system_audio;
  out.config.excludes_current_process_audio = !request.target.include_own_windows;
  if (request.microphone) {
    out.config.captures_microphone = true;
    out.config.microphone_id = request.microphone_id;
  }
  return out;
}

core::AppError capture_name_taken(std::string_view name) {
  return core::AppError::invalid(fmt::format("a capture with that name already exists: {}", name));
}

core::VoidResult recording_names_free(const fs::path& folder, const RecordingRequest& request) {
  const auto& id = request.id;
  std::vector<std::string> names{recording_file_name(id), joined_file_name(id)};
  if (request.telemetry) names.push_back(telemetry_file_name(id));
  for (const auto& name : names) {
    if (taken(folder / name)) return core::fail(capture_name_taken(name));
  }
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().native();
    if (is_part_file_of(name, id)) return core::fail(capture_name_taken(name));
  }
  return {};
}

core::Result<RecordingStatus> capture_start_recording(host::App& app, CaptureState& state, media::MediaDir& dir,
                                                      RecordingRequest request) {
  auto& neighbours = recording_engine(app).neighbours;
  // Held until the recording is stored or the start has failed; the long waits below hold nothing else.
  auto claim = capture_claim_start(state);
  if (!claim) return core::fail(claim.error());
  if (auto folder = media::resolve_captures_folder(dir); !folder) return core::fail(folder.error());
  const bool camera = request.target.kind == TargetKind::Camera;
  // A screen recording writes its files itself: one that would replace a capture is refused before the
  // user sits through the countdown. (A name that breaks the file-name rule is refused after it, where
  // the file is named.)
  if (!camera && media::is_media_file_name(recording_file_name(request.id))) {
    if (auto free = recording_names_free(media::media_dir_current(dir), request); !free) {
      return core::fail(free.error());
    }
  }

  PendingStart pending;
  pending.camera = camera;
  auto cancel = pending.cancel;
  state.pending.put(std::move(pending));
  neighbours.updates_recording_started(app);
  neighbours.bubble_refresh(app);
  // The encoder's libraries load while the countdown runs, not when the first frame is due.
  app.runtime.spawn_blocking([] { platform::media::load_ffmpeg(); });
  if (!camera) {
    app.runtime.spawn_blocking([&app, kind = request.target.kind, id = request.target.id] {
      recording_engine(app).neighbours.bubble_to_recorded_display(app, kind, id);
    });
  }
  // The stream starts while the counts run, so that the recording begins the moment they end.
  std::shared_ptr<ArmHandoff> handoff;
  if (!camera) {
    handoff = std::make_shared<ArmHandoff>();
    auto ticket = std::make_shared<ArmTicket>(handoff);
    app.runtime.spawn_blocking([&app, ticket, request] {
      core::Result<ArmedStream> armed = core::fail(core::AppError::capture("the capture stream could not be made"));
      try {
        armed = arm_stream(app, request);
      } catch (const std::exception& e) {
        armed = core::fail(core::AppError::capture(e.what()));
      }
      ticket->handoff->hand_over(std::move(armed));
    });
  }
  bool completed = false;
  try {
    completed = neighbours.countdown(app, request.target, cancel);
  } catch (const std::exception& e) {
    core::log_warn(kCaptureTarget, "countdown: {}", e.what());
  }
  state.pending.take();

  auto give_back = [&] {
    neighbours.bubble_put_back(app);
    neighbours.bubble_refresh(app);
    neighbours.updates_after_recording(app);
  };
  if (!completed || cancel->load()) {
    if (handoff) {
      std::optional<core::Result<ArmedStream>> armed;
      {
        std::lock_guard lock(handoff->mutex);
        handoff->abandoned = true;
        armed = std::move(handoff->armed);
      }
      if (armed) abandon_armed(*armed);
    }
    give_back();
    return core::fail(core::AppError::invalid("the recording was cancelled before it started"));
  }

  std::unique_ptr<RecordingSession> session;
  std::optional<Rect> recorded;
  if (!camera) {
    std::unique_lock lock(handoff->mutex);
    handoff->done.wait(lock, [&] { return handoff->armed.has_value(); });
    auto armed = std::move(*handoff->armed);
    lock.unlock();
    if (!armed) {
      give_back();
      return core::fail(armed.error());
    }
    auto made = attach_stream(app, dir, request, std::move(*armed));
    if (!made) {
      give_back();
      return core::fail(made.error());
    }
    session = std::move(*made);
    recorded = session->frame;
  }

  const Instant now = state.now();
  RunningRecording recording;
  recording.id = request.id;
  recording.started = now;
  recording.counting_since = now;
  recording.session = std::move(session);
  claim->commit(std::move(recording));

  RecordingStatus status{RecordingPhase::Recording, request.id, 0, camera};
  emit_recording_state(app, status);
  neighbours.tray_show_recording_state(app, TrayRecordingState::Recording);
  neighbours.ink_follow_recording(app, true);
  if (!camera) {
    if (auto panel = page_api::open_window(app, page_api::WindowKind::Panel, "panel", std::nullopt); !panel) {
      core::log_error(kCaptureTarget, "could not open the recording panel: {}", panel.error().message);
    } else if (recorded) {
      place_panel_outside(app, *recorded);
    }
  }
  return status;
}

void recording_let_own_windows_in(host::App& app) {
  auto state = app.states.try_get<CaptureState>();
  if (!state) return;
  std::optional<TargetRef> target;
  std::shared_ptr<platform::CaptureStream> stream;
  state->running.with([&](std::optional<RunningRecording>& r) {
    if (!r || !r->session || !r->session->own_window_target || !r->session->stream) return;
    target = r->session->own_window_target;
    stream = r->session->stream->stream;
  });
  if (!target || !stream) return;
  (void)own_windows_let_into_stream(
      app, *target, [stream](const platform::ContentFilter& filter, platform::CaptureCompletion<std::monostate> done) {
        stream->update_filter(filter, [done](std::optional<std::string> error) {
          if (error) {
            done(std::nullopt, std::move(error));
          } else {
            done(std::monostate{}, std::nullopt);
          }
        });
      });
}

}  // namespace kestrovia::capture
