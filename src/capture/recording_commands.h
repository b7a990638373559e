#pragma once

#include "page_api/command.h"

namespace kestrovia::capture {

// The page commands of recordings: `recording_start`, `recording_stop`, `recording_pause` and
// `recording_resume` (`recording_status` is registered with the capture state).
void register_recording_commands(page_api::CommandTable& table);

}  // namespace kestrovia::capture
