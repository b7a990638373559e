/*
 * Fills one command table with every library and media page command by calling each area's
 * registration function in turn.
 */
#include "media/commands.h"

#include "media/capture_files.h"
#include "media/downloads.h"
#include "media/files.h"
#include "media/library.h"
#include "media/share.h"
#include "media/subject.h"
#include "media/folder_commands.h"
#include "media/thumbs.h"

namespace kestrovia::media {

void register_commands(page_api::CommandTable& table) {
  register_folder_commands(table);
  register_capture_file_commands(table);
  register_thumb_commands(table);
  register_library_commands(table);
  register_file_commands(table);
  register_download_commands(table);
  register_share_commands(table);
  register_subject_commands(table);
}

}  // namespace kestrovia::media
