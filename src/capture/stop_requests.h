#pragma once

#include "host/app.h"

namespace kestrovia::capture {

// Passes a request to stop the recording to the page that drives it, or cancels a start that is still
// counting down. Callable from any thread.
void request_recording_stop(host::App& app);

}  // namespace kestrovia::capture
