#pragma once

#include <memory>

#include "page_api/command.h"

namespace kestrovia::shell {

using namespace page_api;

// Every page command of the application, assembled from the subsystems.
std::shared_ptr<const CommandTable> build_command_table();

}  // namespace kestrovia::shell
