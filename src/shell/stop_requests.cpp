#include "shell/stop_requests.h"

#include "core/log.h"
#include "shell/windows.h"

namespace kestrovia::shell {

namespace {
constexpr const char* kTarget = "kestrovia_lib::tray";
}

void request_recording_stop(host::App& app) {
  // Before the windows, once the recording engine exists: a pending start (the countdown) has its cancel
  // flag set and nothing else happens; a recording that uses the camera while the camera window is open
  // is told through "recording://stop-requested" to that window alone.
  auto& host = app.host;
  if (host.window("panel") || host.window("studio") || host.window("recorder")) {
    host.emit("recording://stop-requested", nullptr);
    return;
  }
  if (auto opened = open_window(app, WindowKind::Studio, "studio", std::string("stopRecording=1")); !opened) {
    core::log_error(kTarget, "could not open the studio to stop the recording: {}", opened.error().message);
  }
}

}  // namespace kestrovia::shell
