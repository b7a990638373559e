#include "shell/command_table.h"

#include "shell/commands.h"

namespace kestrovia::shell {

std::shared_ptr<const CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  // Each subsystem adds its commands here as it is built.
  register_commands(*table);
  return table;
}

}  // namespace kestrovia::shell
