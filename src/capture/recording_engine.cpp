/*
 * Wires the built neighbours to their implementations, and finds the engine and the current
 * instant, falling back to defaults when the managed state is not registered.
 */
#include "capture/recording_engine.h"

#include "capture/countdown.h"
#include "capture/telemetry.h"
#include "notify/notify.h"
#include "capture/stop_requests.h"

namespace kestrovia::capture {

RecordingNeighbours::RecordingNeighbours()
    : countdown(capture_countdown),
      telemetry_start(capture::telemetry_start),
      telemetry_stop(capture::telemetry_stop),
      notify_show(notify::notify_show),
      request_recording_stop(capture::request_recording_stop) {}

RecordingEngine& recording_engine(host::App& app) {
  if (auto engine = app.states.try_get<RecordingEngine>()) return *engine;
  // One static default serves whenever no engine is registered, so its no-op neighbours and
  // default timings apply.
  static RecordingEngine defaults;
  return defaults;
}

Instant engine_now(host::App& app) {
  if (auto state = app.states.try_get<CaptureState>()) return state->now();
  return MonotonicClock::now();
}

}  // namespace kestrovia::capture
