#pragma once

#include "page_api/command.h"

namespace kestrovia::media {

// Every page command of the library and media files.
void register_commands(page_api::CommandTable& table);

}  // namespace kestrovia::media
