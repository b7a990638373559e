#pragma once

#include "shell/command.h"

namespace kestrovia::notify {

// notify_post, notify_request, notify_permission and notify_open_settings.
void register_commands(shell::CommandTable& table);

}  // namespace kestrovia::notify
