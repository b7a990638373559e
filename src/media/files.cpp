/*
 * Lets pages bring in files from outside the captures folder and then import them. file_pick shows
 * an open panel and turns each chosen item into a local path. picked_register gives each regular
 * file a "pick-N" token stored in Picked and answers a record. file_import later resolves such a
 * token, copies the file under a partial name and renames it into the captures folder without
 * replacing anything. Files the system asks the application to open are registered the same way
 * and wait in Opened until a page takes them.
 */
#include "media/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/text.h"
#include "config/file_scope.h"
#include "core/json_decode.h"
#include "host/url.h"
#include "media/downloads.h"
#include "media/file_copy.h"
#include "media/media_dir.h"
#include "page_api/blocking.h"

namespace kestrovia::media {

enum class PickKind { Image, Audio, Video, Media, Subtitles };

}  // namespace kestrovia::media

namespace kestrovia::core {

template <>
struct EnumNames<media::PickKind> {
  // Written in the same order as the PickKind enumerators; pages send these lowercase names.
  static constexpr std::array<std::string_view, 5> names = {"image", "audio", "video", "media", "subtitles"};
};

// A kind is its name as a string, or an object whose one member is the name with the value null.
template <>
struct JsonDecode<media::PickKind> {
  // Accepts "video" or {"video": null}; {"video": 1} fails as not a unit variant, and {} or an
  // object with two members fails the size check.
  static std::expected<media::PickKind, std::string> decode(const Json& v) {
    if (v.is_string()) {
      const auto& name = v.get_ref<const std::string&>();
      if (auto kind = enum_from_name<media::PickKind>(name)) return *kind;
      return std::unexpected(unknown_variant<media::PickKind>(name));
    }
    if (v.is_object()) {
      if (v.size() != 1) return std::unexpected(std::string("expected a map with exactly one member"));
      auto it = v.begin();
      auto kind = enum_from_name<media::PickKind>(it.key());
      if (!kind) return std::unexpected(unknown_variant<media::PickKind>(it.key()));
      if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
      return *kind;
    }
    return std::unexpected(invalid_type(v, "a string or a map"));
  }
};

}  // namespace kestrovia::core

namespace kestrovia::media {

namespace fs = std::filesystem;

using page_api::AppHandle;
using page_api::Arg;
using page_api::OptionalArg;
using page_api::Respond;
using page_api::State;

namespace {

struct KindPanel {
  const char* title;
  const char* filter;
  std::vector<std::string> extensions;
};

// Each kind gives the panel's title, filter label and allowed extensions; Media joins the video
// and image extensions into one list.
KindPanel panel_for(PickKind kind) {
  switch (kind) {
    case PickKind::Image: return {"Choose a Picture", "Images", {"png", "jpg", "jpeg", "gif", "webp"}};
    case PickKind::Audio:
      return {"Choose a Sound", "Audio", {"mp3", "m4a", "aac", "wav", "ogg", "oga", "opus", "flac"}};
    case PickKind::Video: return {"Choose a Video", "Videos", {"mp4", "mov", "m4v", "webm"}};
    case PickKind::Media:
      return {"Open a Video or Picture",
              "Videos and images",
              {"mp4", "mov", "m4v", "webm", "png", "jpg", "jpeg", "gif", "webp"}};
    case PickKind::Subtitles: return {"Choose Subtitles", "Subtitles", {"srt", "vtt"}};
  }
  return {};
}

// A chosen item as a local path: a path as it is, or a "file" URL without another host.
std::optional<fs::path> chosen_path(const std::string& item) {
  // A string starting with '/' is taken as a path as it stands, with no percent decoding.
  if (item.starts_with('/')) return fs::path(item);
  auto url = host::parse_url(item);
  if (!url || url->scheme != "file") return std::nullopt;
  if (!url->host.empty() && url->host != "localhost") return std::nullopt;
  std::string path = host::percent_decode(url->path);
  // Decoding "%00" would put a NUL into the path, which would cut it short at the system calls, so
  // such a path is refused like an empty or relative one.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(path);
}

// Answers nothing at once: the result goes through respond after the panel closes and the files
// are registered.
page_api::Deferred file_pick(host::App& app, Picked& picked, PickKind kind, std::optional<bool> multiple,
                          const page_api::CallingWindow& window, const host::Responder& respond) {
  auto panel = panel_for(kind);
  host::OpenPanelRequest request{panel.title, panel.filter, panel.extensions, multiple.value_or(false)};
  auto picked_ref = app.states.try_get<Picked>();
  (void)picked;
  // The panel answers on the main thread; the files are registered on the runtime, away from it.
  app.host.open_panel(window.label, std::move(request), [&app, picked_ref, respond](std::vector<std::string> items) {
    auto task = std::make_shared<page_api::BlockingTask>(respond, "open panel: {}");
    app.runtime.spawn([&app, picked_ref, items = std::move(items), task] {
      auto work = [&]() -> core::Result<Json> {
        Json out = Json::array();
        for (const auto& item : items) {
          auto path = chosen_path(item);
          // Items that are not local paths are dropped silently, as are non-regular files below.
          if (!path) continue;
          auto record = picked_register(app, *picked_ref, *path);
          // One failed registration fails the whole answer, though tokens registered before it
          // stay in Picked.
          if (!record) return core::fail(record.error());
          if (*record) out.push_back(std::move(**record));
        }
        return out;
      };
      task->run(work);
    });
  });
  return {};
}

// The token and the destination name are checked before any blocking work, so these errors are
// answered at once.
page_api::Deferred file_import(host::App& app, Picked& picked, MediaDir& dir, const std::string& token,
                            const std::string& name, const host::Responder& respond) {
  auto source = picked.find(token);
  if (!source) {
    respond.err(core::AppError::invalid(fmt::format("not a picked file: {}", token)).to_json());
    return {};
  }
  auto destination = media_path(dir, name);
  if (!destination) {
    respond.err(destination.error().to_json());
    return {};
  }
  return page_api::on_blocking_pool(
      app, respond, "import: {}", [source = *source, destination = *destination]() -> core::Result<Json> {
        auto partial = partial_path(destination);
        // keep_times is true, so the imported capture keeps the source's permissions and times.
        auto copied = copy_file_into(source, partial, true);
        if (!copied) return core::fail(copied.error());
        // A capture already under that name is kept: an import never
        // replaces one.
        auto placed = move_into_place(partial, destination);
        if (!placed) return core::fail(placed.error());
        // The name was taken: the partial copy is removed (its unlink result is not checked) and
        // the import fails as Invalid.
        if (!*placed) {
          ::unlink(partial.c_str());
          return core::fail(core::AppError::invalid(fmt::format("{} is already taken", path_text(destination))));
        }
        // Answers the number of bytes copied.
        return Json(*copied);
      });
}

}  // namespace

void Picked::add(std::string token, fs::path path) {
  std::lock_guard lock(mutex_);
  // insert_or_assign would replace the path of a reused token; tokens from next_number are
  // distinct, so each add normally inserts.
  paths_.insert_or_assign(std::move(token), std::move(path));
}

std::optional<fs::path> Picked::find(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = paths_.find(token);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

void Opened::push(Json record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

// The swap happens under the lock, so each record is returned exactly once, and a push during take
// lands in the next take.
Json Opened::take() {
  std::vector<Json> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(records_);
  }
  Json out = Json::array();
  for (auto& record : taken) out.push_back(std::move(record));
  return out;
}

core::Result<std::optional<Json>> picked_register(host::App& app, Picked& picked, const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is registered under the link's path.
  if (::stat(path.c_str(), &st) != 0) return core::fail(core::AppError::io_errno(errno));
  // A directory or device is not an error: the empty optional tells callers to skip it.
  if (!S_ISREG(st.st_mode)) return std::optional<Json>();
  auto scope = app.states.try_get<config::FileScope>();
  if (!scope || !scope->allow_file(path)) {
    std::string why = scope ? "the path is not absolute" : "the file-access scope is not set up";
    return core::fail(core::AppError::invalid(fmt::format("cannot read {}: {}", path_text(path), why)));
  }
  // next_number starts at 1, so the first token is "pick-1".
  std::string token = fmt::format("pick-{}", picked.next_number());
  picked.add(token, path);
  Json record = Json::object();
  record["token"] = token;
  // A file name that is not valid UTF-8 is converted lossily; a path without a file name gets "".
  record["name"] = path.has_filename() ? common::utf8_lossy(path.filename().native()) : std::string();
  record["path"] = path_text(path);
  record["bytes"] = static_cast<std::uint64_t>(st.st_size);
  return std::optional<Json>(std::move(record));
}

core::Result<bool> opened_file_add(host::App& app, const fs::path& path) {
  auto picked = app.states.try_get<Picked>();
  auto opened = app.states.try_get<Opened>();
  // Answers false instead of failing when the states have not been registered.
  if (!picked || !opened) return false;
  auto record = picked_register(app, *picked, path);
  if (!record) return core::fail(record.error());
  if (!*record) return false;
  opened->push(std::move(**record));
  return true;
}

core::VoidResult manage_file_states(core::StateRegistry& states) {
  // Stops at the first state that cannot be registered and answers its error.
  if (auto r = states.manage(std::make_shared<Picked>()); !r) return r;
  if (auto r = states.manage(std::make_shared<Opened>()); !r) return r;
  return states.manage(std::make_shared<downloads::Saved>());
}

void register_file_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command(
      "file_pick",
      [](host::App& app, Picked& picked, PickKind kind, std::optional<bool> multiple,
         const page_api::CallingWindow& window,
         const host::Responder& r) { return file_pick(app, picked, kind, multiple, window, r); },
      AppHandle{}, State<Picked>{}, Arg<PickKind>{"kind"}, OptionalArg<bool>{"multiple"}, page_api::Window{}, Respond{}));
  table.add(page_api::async_command(
      "file_import",
      [](host::App& app, Picked& picked, MediaDir& dir, const std::string& token, const std::string& name,
         const host::Responder& r) { return file_import(app, picked, dir, token, name, r); },
      AppHandle{}, State<Picked>{}, State<MediaDir>{}, Arg<std::string>{"token"}, Arg<std::string>{"name"}, Respond{}));
  table.add(page_api::sync_command(
      "file_take_opened", [](Opened& opened) { return opened.take(); }, State<Opened>{}));
}

}  // namespace kestrovia::media
