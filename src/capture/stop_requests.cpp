#include "capture/stop_requests.h"

#include "capture/capture_state.h"
#include "core/log.h"
#include "page_api/windows.h"

namespace kestrovia::capture {

namespace {
constexpr const char* kTarget = "kestrovia_lib::tray";
}

void request_recording_stop(host::App& app) {
  // A start still counting down is cancelled and nothing else happens; a recording that uses the camera
  // while the camera window is open is told through "recording://stop-requested" to that window alone.
  auto& host = app.host;
  if (auto capture = app.states.try_get<CaptureState>()) {
    if (capture_cancel_pending_start(*capture)) return;
    if (capture_camera_in_use(*capture) && host.window("camera")) {
      host.emit_to("camera", "recording://stop-requested", nullptr);
      return;
    }
  }
  if (host.window("panel") || host.window("studio") || host.window("recorder")) {
    host.emit("recording://stop-requested", nullptr);
    return;
  }
  if (auto opened = page_api::open_window(app, page_api::WindowKind::Studio, "studio", std::string("stopRecording=1")); !opened) {
    core::log_error(kTarget, "could not open the studio to stop the recording: {}", opened.error().message);
  }
}

}  // namespace kestrovia::capture
