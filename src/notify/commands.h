#pragma once

#include "page_api/command.h"

namespace kestrovia::notify {

// notify_post, notify_request, notify_permission and notify_open_settings.
void register_commands(page_api::CommandTable& table);

}  // namespace kestrovia::notify
