/*
 * Builds the one command table the page dispatcher looks commands up in. It hands a fresh table to
 * each subsystem's registration function in turn, then returns it as a shared, read-only table.
 */
#include "shell/command_table.h"

#include "av/commands.h"
#include "av/transcription_jobs.h"
#include "av/voiceover_takes.h"
#include "ai_bridge/commands.h"
#include "capture/commands.h"
#include "capture/microphone.h"
#include "media/commands.h"
#include "media/edits.h"
#include "scroll/commands.h"
#include "notify/commands.h"
#include "oauth/commands.h"
#include "publish/commands.h"
#include "services/commands.h"
#include "shell/commands.h"
#include "shell/permissions.h"
#include "shortcuts/commands.h"

namespace kestrovia::shell {

std::shared_ptr<const CommandTable> build_command_table() {
  // The table can be changed only inside this function. Callers get a pointer to const, so no
  // command can be added after the build.
  auto table = std::make_shared<CommandTable>();
  // Each subsystem adds its commands here as it is built.
  register_commands(*table);
  services::register_commands(*table);
  services::register_update_commands(*table);
  services::register_catalogue_commands(*table);
  capture::register_commands(*table);
  capture::register_microphone_commands(*table);
  av::register_voice_over_commands(*table);
  av::register_transcription_commands(*table);
  media::register_commands(*table);
  media::register_edits_commands(*table);
  register_permission_commands(*table);
  av::register_commands(*table);
  shortcuts::register_commands(*table);
  scroll::register_commands(*table);
  notify::register_commands(*table);
  ai_bridge::register_commands(*table);
  publish::register_commands(*table);
  oauth::register_commands(*table);
  return table;
}

}  // namespace kestrovia::shell
