#include "media/commands.h"

#include <sys/stat.h>

#include "common/text.h"
#include "media/media_dir.h"

namespace kestrovia::media {

namespace {

using shell::AppHandle;
using shell::Arg;
using shell::State;

namespace fs = std::filesystem;

core::Result<Json> media_folder_use(host::App& app, const std::string& path, MediaDir& dir) {
  if (path.empty() || path.front() != '/') {
    return core::fail(core::AppError::invalid(fmt::format("not a full path: {}", common::quoted(path))));
  }
  // Nothing there is fine (preparing creates it); a file or other non-folder is the user's mistake.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return core::fail(core::AppError::invalid(fmt::format("not a folder: {}", common::quoted(path))));
  }
  const fs::path folder(path);
  if (auto prepared = media_folder_prepare(folder); !prepared) return core::fail(prepared.error());
  if (auto tested = folder_write_test(folder); !tested) return core::fail(tested.error());
  media_scope_allow(app, folder);

  // Only here does MediaDir change, so every refusal above leaves the captures where they were.
  auto before = media_dir_current(dir);
  media_dir_set_current(dir, folder);
  auto after = media_dir_current(dir);
  // Choosing the folder already in use must not keep an older folder as a fallback for look-ups.
  if (same_path(before, after)) {
    media_dir_set_previous(dir, std::nullopt);
  } else {
    media_dir_set_previous(dir, std::move(before));
  }
  return media_folder_info(dir).to_json();
}

}  // namespace

void register_commands(shell::CommandTable& table) {
  table.add(shell::sync_command("media_folder_use", media_folder_use, AppHandle{}, Arg<std::string>{"path"},
                                State<MediaDir>{}));
}

}  // namespace kestrovia::media
