/*
 * Backs the page commands that store, delete and check thumbnails in the folder held by ThumbDir.
 * Every name goes through thumb_path, so only media file names ending in ".jpg" reach the disk. A
 * write lands in a partial file first and is then renamed over the final name.
 */
#include "media/thumbs.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "config/file_scope.h"
#include "core/log.h"
#include "media/capture_files.h"
#include "media/file_copy.h"
#include "media/media_dir.h"

namespace kestrovia::media {

namespace {

namespace fs = std::filesystem;

using page_api::Arg;
using page_api::Raw;
using page_api::RawRequest;
using page_api::State;

core::Result<Json> thumb_write(const ThumbDir& dir, const RawRequest& request) {
  // The name travels in the "x-name" header because the body is taken raw as the picture's bytes.
  auto name = request.visible_header("x-name");
  if (!name) return core::fail(core::AppError::invalid("x-name header missing"));
  auto path = thumb_path(dir, *name);
  if (!path) return core::fail(path.error());
  // Any JSON body, null too: only captures are ever written empty from a null body.
  const auto* bytes = request.bytes();
  if (!bytes) return core::fail(core::AppError::invalid("thumb_write takes a raw body"));

  auto partial = partial_path(*path);
  // Written beside the final name and renamed, so a page loading the thumbnail sees either the old
  // picture or the new one, never a partial one.
  if (auto written = write_whole_file(partial, *bytes); !written) return core::fail(written.error());
  if (::rename(partial.c_str(), path->c_str()) != 0) return core::fail(core::AppError::io_errno(errno));
  // The answer is the stored path, converted to UTF-8 with invalid bytes replaced, for the page to
  // load.
  return Json(common::utf8_lossy(path->native()));
}

core::Result<Json> thumb_delete(const ThumbDir& dir, const std::vector<std::string>& names) {
  // Each name is mapped through thumb_path, so only valid thumbnail names in the folder can be
  // removed.
  auto removed = remove_named(names, [&](std::string_view name) { return thumb_path(dir, name); });
  if (!removed) return core::fail(removed.error());
  return Json(*removed);
}

core::Result<Json> thumb_missing(const ThumbDir& dir, const std::vector<std::string>& names) {
  Json missing = Json::array();
  for (const auto& name : names) {
    auto path = thumb_path(dir, name);
    // One invalid name fails the whole request, even when earlier names were already checked.
    if (!path) return core::fail(path.error());
    // Only a regular file (through links) can be shown; a folder or a dangling link needs a new picture.
    struct stat st {};
    // Names come back in the order given: for ["a.jpg", "b.jpg"] with only a.jpg present, the
    // answer is ["b.jpg"].
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) missing.push_back(name);
  }
  return missing;
}

}  // namespace

core::Result<fs::path> thumb_path(const ThumbDir& dir, std::string_view name) {
  if (!is_media_file_name(name))
    return core::fail(core::AppError::invalid(fmt::format("not a media file name: {}", name)));
  // Because of this check order, "x.png" passes the first check and fails this one with "not a
  // thumbnail name".
  if (!name.ends_with(".jpg"))
    return core::fail(core::AppError::invalid(fmt::format("not a thumbnail name: {}", name)));
  return dir.folder() / name;
}

core::Result<std::shared_ptr<ThumbDir>> thumbs_init(host::App& app) {
  if (app.paths.cache_dir.empty()) return core::fail(core::AppError::shell("the application cache folder is unknown"));
  auto folder = app.paths.cache_dir / "thumbs";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::AppError::io(ec));

  if (auto allowed = config::allow_folder_for_pages(app.states, folder); !allowed) {
    core::log_error(kThumbsTarget, "thumbnail folder {}: cards will show icons: {}", common::utf8_lossy(folder.native()),
                    allowed.error().message);
  }
  return std::make_shared<ThumbDir>(std::move(folder));
}

void register_thumb_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command(
      "thumb_write", [](ThumbDir& dir, const RawRequest& request) { return thumb_write(dir, request); },
      State<ThumbDir>{}, Raw{}));

  table.add(page_api::async_command(
      "thumb_delete",
      [](ThumbDir& dir, const std::vector<std::string>& names) { return thumb_delete(dir, names); },
      State<ThumbDir>{}, Arg<std::vector<std::string>>{"names"}));

  table.add(page_api::async_command(
      "thumb_missing",
      [](ThumbDir& dir, const std::vector<std::string>& names) { return thumb_missing(dir, names); },
      State<ThumbDir>{}, Arg<std::vector<std::string>>{"names"}));
}

}  // namespace kestrovia::media
