/*
 * Answers the page's subject_mask command. The media file is resolved and checked on the calling
 * thread, then make_mask runs on the blocking pool. It looks up a cached answer keyed by the
 * file's name, size and modification time, and otherwise runs find_subject and stores the result.
 * A found subject is stored as a PNG written beside its final name and renamed into place, while
 * "no subject" is stored as an empty ".none" marker. Before either is stored, every older cache
 * file of that capture is deleted, so the folder keeps at most one answer per capture.
 */
#include "media/subject.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <png.h>

#include "common/text.h"
#include "config/file_scope.h"
#include "core/log.h"
#include "media/library.h"
#include "media/media_dir.h"
#include "page_api/blocking.h"

namespace kestrovia::media {

namespace fs = std::filesystem;

using page_api::AppHandle;
using page_api::Arg;
using page_api::Respond;
using page_api::State;

namespace {

// One lock for all mask making in the process: a mask is made once, and two requests never write the same
// files at once. Requests for masks that exist are answered without it.
std::mutex& mask_lock() {
  static std::mutex lock;
  return lock;
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

core::AppError not_media_name(std::string_view name) {
  return core::AppError::invalid(fmt::format("not a media file name: {}", name));
}

// The cached answer for this version of the capture: the mask's path, null for "no subject", or nothing yet.
std::optional<Json> cached(const fs::path& png, const fs::path& none) {
  // A PNG wins over a marker when both exist, and anything that is not a regular file counts as
  // absent.
  if (regular_file(png)) return Json(path_text(png));
  if (regular_file(none)) return Json(nullptr);
  return std::nullopt;
}

core::Result<Json> make_mask(const std::string& file, const fs::path& path, const fs::path& masks) {
  if (!is_media_file_name(file)) return core::fail(not_media_name(file));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fail(core::AppError::io_errno(errno));
  // For "shot.png" of 2048 bytes modified at 5000 ms the key is "shot.png-2048-5000", giving
  // "shot.png-2048-5000.png" and "shot.png-2048-5000.none". Any change of size or time gives a new
  // key, so an edited capture is never answered from its old mask.
  std::string key = subject_cache_key(file, static_cast<std::uint64_t>(st.st_size), modified_ms(st.st_mtim));
  fs::path png = masks / (key + ".png");
  fs::path none = masks / (key + ".none");
  // Checked first without the lock, so requests whose answer exists never wait behind a mask being
  // made.
  if (auto answer = cached(png, none)) return *answer;

  std::lock_guard lock(mask_lock());
  // Checked again under the lock, because another request for the same version may have made the
  // answer while this one waited.
  if (auto answer = cached(png, none)) return *answer;
  auto found = find_subject(path);
  if (!found) return core::fail(found.error());
  if (auto removed = subject_masks_remove(masks, file); !removed) return core::fail(removed.error());
  if (!*found) {
    // The "e" in the mode is glibc's close-on-exec flag. Only the marker's existence is ever
    // checked, never its content.
    FILE* marker = std::fopen(none.c_str(), "wbe");
    if (!marker) return core::fail(core::AppError::io_errno(errno));
    std::fclose(marker);
    return Json(nullptr);
  }
  fs::path partial = masks / (key + ".png.partial");
  if (auto written = write_mask_png(partial, **found); !written) return core::fail(written.error());
  // The rename puts the whole PNG in place at once, so cached() never takes a half-written mask
  // for an answer.
  if (::rename(partial.c_str(), png.c_str()) != 0) return core::fail(core::AppError::io_errno(errno));
  return Json(path_text(png));
}

// Failures found here are answered at once and no work is queued. The lambda captures the name and
// both paths by value, so the pooled work holds no reference to the request or to MaskDir.
page_api::Deferred subject_mask(host::App& app, MediaDir& dir, MaskDir& masks, const std::string& file,
                             const host::Responder& respond) {
  auto path = media_resolve(dir, file);
  if (!path) {
    respond.err(path.error().to_json());
    return {};
  }
  if (!regular_file(*path)) {
    respond.err(core::AppError::invalid(fmt::format("no such file: {}", file)).to_json());
    return {};
  }
  return page_api::on_blocking_pool(
      app, respond, "{}", [file, path = *path, folder = masks.folder()] { return make_mask(file, path, folder); });
}

// Owns the file and the libpng structures, so every return from write_mask_png frees them,
// including the one after libpng's jump back. error holds the message of the failure that caused
// the jump.
struct PngWriter {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string error;
  ~PngWriter() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    if (file) std::fclose(file);
  }
};

// libpng's error callback stores the message and jumps back to the setjmp in write_mask_png, which
// then returns Invalid with that message; it must not return normally.
void png_error_handler(png_structp png, png_const_charp message) {
  auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
  writer->error = message ? message : "PNG error";
  png_longjmp(png, 1);
}

// Warnings are dropped, so they never stop a write.
void png_warning_handler(png_structp, png_const_charp) {}

}  // namespace

std::string subject_cache_key(std::string_view name, std::uint64_t bytes, std::uint64_t modified) {
  return fmt::format("{}-{}-{}", name, bytes, modified);
}

core::Result<std::shared_ptr<MaskDir>> subject_init(host::App& app) {
  if (app.paths.cache_dir.empty()) return core::fail(core::AppError::shell("unknown path"));
  auto folder = app.paths.cache_dir / "subject-masks";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::AppError::io(ec));
  if (auto allowed = config::allow_folder_for_pages(app.states, folder); !allowed) {
    core::log_error(kSubjectTarget, "subject mask folder {}: Behind subject will find nothing: {}", path_text(folder),
                    allowed.error().message);
  }
  return std::make_shared<MaskDir>(std::move(folder));
}

core::VoidResult subject_masks_remove(const fs::path& masks, std::string_view file) {
  if (!is_media_file_name(file)) return core::fail(not_media_name(file));
  DIR* dir = ::opendir(masks.c_str());
  if (!dir) {
    if (errno == ENOENT) return {};
    return core::fail(core::AppError::io_errno(errno));
  }
  // For "shot.png" the prefix is "shot.png-", which matches its .png, .none and .png.partial files
  // of every version.
  std::string prefix = std::string(file) + "-";
  std::vector<std::string> doomed;
  // Names are collected first and deleted only after the folder is closed, so the listing is never
  // read while entries are removed from it.
  while (auto* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.starts_with(prefix)) doomed.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : doomed) {
    // ENOENT means the file is already gone, which counts as done. Any other failure stops the
    // loop and leaves the remaining files in place.
    if (::unlink((masks / name).c_str()) != 0 && errno != ENOENT) return core::fail(core::AppError::io_errno(errno));
  }
  return {};
}

void subject_masks_remove_many(const fs::path& masks, const std::vector<std::string>& files) {
  for (const auto& file : files) {
    if (auto removed = subject_masks_remove(masks, file); !removed) {
      core::log_warn(kSubjectTarget, "subject mask for {}: not removed: {}", file, removed.error().message);
    }
  }
}

core::VoidResult write_mask_png(const fs::path& path, const SubjectMask& mask) {
  PngWriter w;
  w.file = std::fopen(path.c_str(), "wbe");
  if (!w.file) return core::fail(core::AppError::io_errno(errno));
  // Full buffering suits the row-by-row writes, and the fflush below reports a write error the
  // buffer would otherwise hold back.
  std::setvbuf(w.file, nullptr, _IOFBF, 8192);
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_error_handler, png_warning_handler);
  if (!w.png) return core::fail(core::AppError::invalid("the PNG encoder could not start"));
  w.info = png_create_info_struct(w.png);
  if (!w.info) return core::fail(core::AppError::invalid("the PNG encoder could not start"));
  // Two bytes per pixel, grey then alpha; a width of 3 gives six bytes: 255, a0, 255, a1, 255, a2.
  // The row is made before setjmp, so the jump back crosses no object's creation.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(mask.width) * 2);
  // A libpng failure in any call below lands here, with w.error already set by png_error_handler.
  if (setjmp(png_jmpbuf(w.png))) return core::fail(core::AppError::invalid(w.error));
  png_init_io(w.png, w.file);
  png_set_IHDR(w.png, w.info, mask.width, mask.height, 8, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  for (std::uint32_t y = 0; y < mask.height; ++y) {
    // mask.alpha must hold width × height bytes, stored row after row.
    const std::uint8_t* alpha = mask.alpha.data() + static_cast<std::size_t>(y) * mask.width;
    for (std::uint32_t x = 0; x < mask.width; ++x) {
      row[2 * x] = 255;
      row[2 * x + 1] = alpha[x];
    }
    png_write_row(w.png, row.data());
  }
  png_write_end(w.png, w.info);
  if (std::fflush(w.file) != 0) return core::fail(core::AppError::io_errno(errno));
  return {};
}

void register_subject_commands(page_api::CommandTable& table) {
  // The command takes the app, both managed folders, the "file" argument and a responder, and
  // answers through the responder.
  table.add(page_api::async_command(
      "subject_mask",
      [](host::App& app, MediaDir& dir, MaskDir& masks, const std::string& file, const host::Responder& r) {
        return subject_mask(app, dir, masks, file, r);
      },
      AppHandle{}, State<MediaDir>{}, State<MaskDir>{}, Arg<std::string>{"file"}, Respond{}));
}

}  // namespace kestrovia::media
