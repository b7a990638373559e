/*
 * Registers the four page commands that start, stop, pause and resume a screen recording. Each
 * handler takes the app, the capture state and, where it needs it, the media folder from the
 * command table. It then hands the work to the capture pool, whose result goes back to the page
 * through the responder. Start, pause and resume answer with the recording status as JSON, and
 * stop answers with the JSON of its own result.
 */
#include "capture/recording_commands.h"

#include "capture/capture_pool.h"
#include "capture/recording_pause.h"
#include "capture/recording_start.h"
#include "capture/recording_stop.h"
#include "media/media_dir.h"

namespace kestrovia::capture {

namespace {

using host::App;
using page_api::AppHandle;
using page_api::Arg;
using page_api::Deferred;
using page_api::Respond;
using page_api::State;

// Passes a failure through unchanged, so the page sees the original error; otherwise it turns the
// status into the JSON answer.
core::Result<Json> status_json(const core::Result<RecordingStatus>& status) {
  if (!status) return core::fail(status.error());
  return recording_status_json(*status);
}

}  // namespace

void register_recording_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command(
      "recording_start",
      [](App& app, RecordingRequest request, CaptureState& state, media::MediaDir& dir,
         host::Responder& respond) -> Deferred {
        // The request is moved into the task, which runs after this handler has returned; the app,
        // state and folder are captured by reference.
        return on_capture_pool(app, respond, [&app, &state, &dir, request = std::move(request)]() mutable {
          return status_json(capture_start_recording(app, state, dir, std::move(request)));
        });
      },
      AppHandle{}, Arg<RecordingRequest>{"request"}, State<CaptureState>{}, State<media::MediaDir>{}, Respond{}));

  table.add(page_api::async_command(
      "recording_stop",
      [](App& app, CaptureState& state, media::MediaDir& dir, host::Responder& respond) -> Deferred {
        return on_capture_pool(app, respond, [&app, &state, &dir]() -> core::Result<Json> {
          auto result = capture_stop_recording(app, state, dir);
          if (!result) return core::fail(result.error());
          return result->to_json();
        });
      },
      AppHandle{}, State<CaptureState>{}, State<media::MediaDir>{}, Respond{}));

  table.add(page_api::async_command(
      "recording_pause",
      [](App& app, CaptureState& state, host::Responder& respond) -> Deferred {
        return on_capture_pool(app, respond, [&app, &state] { return status_json(capture_pause(app, state)); });
      },
      AppHandle{}, State<CaptureState>{}, Respond{}));

  table.add(page_api::async_command(
      "recording_resume",
      [](App& app, CaptureState& state, media::MediaDir& dir, host::Responder& respond) -> Deferred {
        return on_capture_pool(app, respond,
                               [&app, &state, &dir] { return status_json(capture_resume(app, state, dir)); });
      },
      AppHandle{}, State<CaptureState>{}, State<media::MediaDir>{}, Respond{}));
}

}  // namespace kestrovia::capture
