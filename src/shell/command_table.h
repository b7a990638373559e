#pragma once

#include <memory>

#include "shell/command.h"

namespace kestrovia::shell {

// Every page command of the application, assembled from the subsystems.
std::shared_ptr<const CommandTable> build_command_table();

}  // namespace kestrovia::shell
