#pragma once

#include <string>

#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"
#include "overlays/window_places.h"

// The teleprompter's native half: opening and closing its window, and keeping its frame per display.
namespace kestrovia::overlays {

inline constexpr std::string_view kTeleprompterLog = "kestrovia_lib::teleprompter";

// Opens the window (an open one is left where it is) and tells every window it is open.
core::Result<Json> teleprompter_open(host::App& app);
core::Result<Json> teleprompter_close(host::App& app);

// Keeps `frame` as the teleprompter's frame on the display `display`, the other displays' entries
// unchanged. Fails when the store is not open or cannot write.
core::VoidResult teleprompter_store_frame(host::App& app, const std::string& display, const SavedFrame& frame);

}  // namespace kestrovia::overlays
