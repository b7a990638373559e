#include "media/commands.h"

#include "media/capture_files.h"
#include "media/folder_commands.h"
#include "media/thumbs.h"

namespace kestrovia::media {

void register_commands(shell::CommandTable& table) {
  register_folder_commands(table);
  register_capture_file_commands(table);
  register_thumb_commands(table);
}

}  // namespace kestrovia::media
