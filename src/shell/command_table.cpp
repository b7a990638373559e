#include "shell/command_table.h"

#include "av/commands.h"
#include "capture/commands.h"
#include "media/commands.h"
#include "media/edits.h"
#include "publish/commands.h"
#include "services/commands.h"
#include "shell/commands.h"
#include "shell/permissions.h"

namespace kestrovia::shell {

std::shared_ptr<const CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  // Each subsystem adds its commands here as it is built.
  register_commands(*table);
  services::register_commands(*table);
  capture::register_commands(*table);
  media::register_commands(*table);
  media::register_edits_commands(*table);
  register_permission_commands(*table);
  av::register_commands(*table);
  publish::register_commands(*table);
  return table;
}

}  // namespace kestrovia::shell
