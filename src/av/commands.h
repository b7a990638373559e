#pragma once

#include <string>

#include "core/app_error.h"
#include "host/app.h"
#include "page_api/command.h"

namespace kestrovia::av {

// Every page command of the audio and video processing built so far: the video encoder sessions, the
// AAC sessions and the fragment repair.
void register_commands(page_api::CommandTable& table);

// Run function: the video encoder sessions' state, and the fragment repair lent to the recording engine.
core::VoidResult av_setup(host::App& app);
// Setup hook: the AAC encoder table, then the AAC decoder table.
core::VoidResult register_audio_sessions(host::App& app);
// A window is gone: its video encoder sessions go with it.
void av_window_destroyed(host::App& app, const std::string& label);

}  // namespace kestrovia::av
