/*
 * Page commands that hand a file to other applications. The source is a capture resolved through
 * MediaDir, a raw request body, or PNG bytes, and it is first copied or written into a fresh 0700
 * folder under the temp directory. That file is then shown in the calling window's share picker or
 * put on the clipboard. Capture commands resolve the name before doing their file work on the
 * blocking pool. The picker answers the page at once; the chosen service runs later on the pool,
 * and its failure is only logged. Share folders left after a handover are deleted by share_sweep,
 * started from start_share_sweep, once they are older than kShareFolderMaxAge.
 */
#include "media/share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <future>
#include <random>
#include <vector>

#include "common/text.h"
#include "core/file_url.h"
#include "core/fs.h"
#include "core/log.h"
#include "media/capture_files.h"
#include "media/downloads.h"
#include "media/file_copy.h"
#include "media/media_dir.h"
#include "page_api/blocking.h"

namespace kestrovia::media {

namespace fs = std::filesystem;

using page_api::AppHandle;
using page_api::Arg;
using page_api::OptionalArg;
using page_api::Raw;
using page_api::RawRequest;
using page_api::Respond;
using page_api::State;

namespace {

// The file name share_file uses when the request carries no x-filename header.
constexpr std::string_view kDefaultShareName = "kestrovia-share";
// Bound on pasteboard_write's wait; a slower clipboard is reported as not answering.
constexpr std::chrono::seconds kClipboardWait{5};

std::string uuid_v4() {
  std::random_device random;
  std::array<std::uint8_t, 16> bytes{};
  // Fills 16 bytes from std::random_device, four bytes per 32-bit draw, low byte first.
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = random();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  // Sets the version and variant bits a version 4 UUID requires, then formats the bytes as
  // 8-4-4-4-12 lowercase hex groups.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

std::optional<double> read_number(std::string_view piece) {
  piece = common::trim_white_space(piece);
  // One leading "+" is skipped because std::from_chars does not take it; a second one, as in
  // "++3", is refused.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole trimmed piece must parse, so "3px" fails. from_chars also reads "inf" and "nan",
  // which parse_anchor rejects afterwards.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// The copy of a capture under the safe file name in a new share folder; on the blocking pool.
core::Result<fs::path> stage_copy(const fs::path& temp, const fs::path& source, const std::string& file_name) {
  // Each call makes its own uniquely named folder, so two shares of one capture under the same
  // name never collide.
  auto path = share_temp_path(temp, file_name);
  if (!path) return core::fail(path.error());
  auto copied = copy_file_into(source, *path, false, true);
  if (!copied) {
    // Nothing was handed over: the folder and what the copy left in it would only wait for the sweep.
    std::error_code ec;
    fs::remove_all(path->parent_path(), ec);
    return core::fail(copied.error());
  }
  return *path;
}

// Puts the file on the clipboard and waits for the clipboard's answer, at most five seconds.
core::VoidResult pasteboard_write(host::App& app, const fs::path& path, std::optional<std::string> png) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  auto once = std::make_shared<std::once_flag>();
  app.host.clipboard_write_file(path.string(), std::move(png), [answer, once](bool taken) {
    // The promise is shared with the callback, so an answer arriving after the timeout still has
    // somewhere to go. call_once turns a second answer into a no-op instead of a promise error.
    std::call_once(*once, [&] { answer->set_value(taken); });
  });
  // A timeout is reported as an error even if the clipboard takes the file later.
  if (future.wait_for(kClipboardWait) != std::future_status::ready) {
    return core::fail(core::AppError::invalid("the clipboard did not answer"));
  }
  if (!future.get()) return core::fail(core::AppError::invalid("the clipboard refused the file"));
  return {};
}

// What the picker offers here: mail where the desktop has a mail program, the default application, and
// the clipboard.
std::vector<host::ShareItem> share_services(host::App& app) {
  std::vector<host::ShareItem> items;
  // Mail is offered only when a system integration exists and says it can compose mail; open and
  // copy are always listed.
  if (app.platform.system && app.platform.system->can_compose_email()) items.push_back({"email", "Send by E-mail"});
  items.push_back({"open", "Open with Default Application"});
  items.push_back({"copy", "Copy"});
  return items;
}

void run_share_service(host::App& app, const std::string& service, const fs::path& path) {
  core::VoidResult done;
  if (service == "email" && app.platform.system) {
    done = app.platform.system->compose_email(path);
  } else if (service == "open" && app.platform.system) {
    done = app.platform.system->open_url(core::file_url(path));
  } else if (service == "copy") {
    done = pasteboard_write(app, path, std::nullopt);
  } else {
    // An unknown service, or email or open without a system integration, does nothing. The page
    // was answered long before, so a failure can only be logged.
    return;
  }
  if (!done) core::log_warn(kShareTarget, "share: {} of {} failed: {}", service, path_text(path), done.error().message);
}

// Hands the picker to the window; the page's answer does not wait for the user's choice.
core::VoidResult share_picker_open(host::App& app, const std::string& label, const fs::path& path,
                                   std::optional<host::PageRect> anchor) {
  // The window check comes first so that a missing view fails the page's call. After that, the
  // picker's outcome never reaches the page.
  if (!app.host.window(label)) {
    return core::fail(core::AppError::invalid(fmt::format("window {} has no view to show the picker in", label)));
  }
  app.host.share_picker(
      label, path.string(), anchor, share_services(app), [&app, path](std::optional<std::string> chosen) {
        // A dismissed picker does nothing. A choice runs on the blocking pool, since the clipboard
        // may take up to five seconds. path is captured by value and app by reference, so the App
        // must outlive the picker.
        if (!chosen) return;
        app.runtime.spawn_blocking([&app, service = *chosen, path] { run_share_service(app, service, path); });
      });
  return {};
}

page_api::Deferred share_media(host::App& app, MediaDir& media, const std::string& name, const std::string& file_name,
                            const std::optional<std::string>& anchor, const page_api::CallingWindow& window,
                            const host::Responder& respond) {
  // The capture is resolved before the pool is used, so a bad name or a link at it is answered at
  // once with the resolve error.
  auto source = media_resolve(media, name);
  if (!source) {
    respond.err(source.error().to_json());
    return {};
  }
  // An anchor that does not parse leaves the picker unanchored instead of failing the call.
  auto rect = anchor ? parse_anchor(*anchor) : std::nullopt;
  return page_api::on_blocking_pool(app, respond, "{}",
                                 [&app, source = *source, safe = download_file_name(file_name), rect,
                                  label = window.label]() -> core::Result<Json> {
                                   // The copy takes download_file_name's form of the page's file
                                   // name, not the capture's own name.
                                   auto copy = stage_copy(app.paths.temp_dir, source, safe);
                                   if (!copy) return core::fail(copy.error());
                                   if (auto shown = share_picker_open(app, label, *copy, rect); !shown) {
                                     return core::fail(shown.error());
                                   }
                                   return Json(nullptr);
                                 });
}

core::Result<Json> share_file(host::App& app, RawRequest request, const page_api::CallingWindow& window) {
  // The body's name comes from the x-filename header, percent-decoded and passed through
  // download_file_name.
  std::string name = download_file_name(
      percent_decode_name(request.visible_header("x-filename").value_or(std::string_view(kDefaultShareName))));
  std::optional<host::PageRect> rect;
  if (auto anchor = request.visible_header("x-anchor")) rect = parse_anchor(*anchor);
  const auto* bytes = request.bytes();
  // Only a raw body is accepted.
  if (!bytes) return core::fail(core::AppError::invalid("share_file takes a raw body"));
  auto path = share_temp_path(app.paths.temp_dir, name);
  if (!path) return core::fail(path.error());
  // The body is written here, not through on_blocking_pool. A failed write leaves the new share
  // folder for share_sweep.
  if (auto written = write_whole_file(*path, *bytes); !written) return core::fail(written.error());
  if (auto shown = share_picker_open(app, window.label, *path, rect); !shown) return core::fail(shown.error());
  return Json(nullptr);
}

page_api::Deferred clipboard_copy(host::App& app, MediaDir& media, const std::string& name, const std::string& file_name,
                               bool picture, const host::Responder& respond) {
  auto source = media_resolve(media, name);
  if (!source) {
    respond.err(source.error().to_json());
    return {};
  }
  return page_api::on_blocking_pool(
      app, respond, "{}",
      [&app, source = *source, safe = download_file_name(file_name), picture]() -> core::Result<Json> {
        auto copy = stage_copy(app.paths.temp_dir, source, safe);
        if (!copy) return core::fail(copy.error());
        std::optional<std::string> png;
        // With picture set, the copy is read back whole and also offered as PNG data, but only
        // when it begins with the PNG signature. Any other file goes to the clipboard as a file
        // only.
        if (picture) {
          auto bytes = core::read_file(*copy);
          if (!bytes) return core::fail(bytes.error());
          static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
          if (bytes->size() >= kPngSignature.size() && std::string_view(*bytes).starts_with(kPngSignature)) {
            png = std::move(*bytes);
          }
        }
        if (auto written = pasteboard_write(app, *copy, std::move(png)); !written) return core::fail(written.error());
        return Json(nullptr);
      });
}

// A picture the page made (the finished screenshot) on the clipboard as a PNG, with its file beside it for the
// applications that paste files.
page_api::Deferred clipboard_copy_png(host::App& app, RawRequest request, const host::Responder& respond) {
  const auto* bytes = request.bytes();
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  // The signature is checked before any file is made, so a body that is not PNG is refused without
  // touching the temp folder.
  if (!bytes || !std::string_view(*bytes).starts_with(kPngSignature)) {
    respond.err(core::AppError::invalid("clipboard_copy_png takes the bytes of a PNG").to_json());
    return {};
  }
  std::string name = download_file_name(
      percent_decode_name(request.visible_header("x-filename").value_or(std::string_view("Screenshot.png"))));
  return page_api::on_blocking_pool(
      app, respond, "{}", [&app, png = std::string(*bytes), name = std::move(name)]() -> core::Result<Json> {
        auto path = share_temp_path(app.paths.temp_dir, name);
        if (!path) return core::fail(path.error());
        if (auto written = write_whole_file(*path, png); !written) return core::fail(written.error());
        // The same bytes reach the clipboard twice: as the written file and as PNG data.
        if (auto put = pasteboard_write(app, *path, png); !put) return core::fail(put.error());
        return Json(nullptr);
      });
}

}  // namespace

core::Result<fs::path> share_temp_path(const fs::path& folder, std::string_view file_name) {
  std::error_code ec;
  // A failure to create the temp folder is ignored here; if the folder is missing, mkdir below
  // fails and its error is returned.
  fs::create_directories(folder, ec);
  // The random UUID makes each folder name new. An existing name would make mkdir fail, so a
  // folder is never reused.
  fs::path share = folder / (std::string(kShareFolderPrefix) + uuid_v4());
  // Private: the copy may hold what the user shares with one application only.
  if (::mkdir(share.c_str(), 0700) != 0) return core::fail(core::AppError::io_errno(errno));
  // Only the folder exists on return. The file name is joined but nothing is created, and writing
  // the file is the caller's job.
  return share / std::string(file_name);
}

std::optional<host::PageRect> parse_anchor(std::string_view text) {
  std::vector<double> numbers;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    // Splits on every comma; an empty piece, as in "1,,2,3", fails read_number and so fails the
    // whole anchor.
    auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto number = read_number(piece);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // "10, 20, 30, 40" gives x 10, y 20, width 30 and height 40. Three or five numbers, an infinite
  // or NaN value, or a width or height of 0 or below give none; negative x and y are kept.
  if (numbers.size() != 4) return std::nullopt;
  for (double n : numbers)
    if (!std::isfinite(n)) return std::nullopt;
  if (numbers[2] <= 0 || numbers[3] <= 0) return std::nullopt;
  return host::PageRect{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::size_t share_sweep(const fs::path& folder, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing or unreadable temp folder removes nothing.
  if (ec) return 0;
  std::size_t removed = 0;
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error stops the sweep with the count so far.
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() < kShareFolderPrefix.size() || !name.starts_with(kShareFolderPrefix)) continue;
    struct stat st {};
    // Never through a link: a link of that name may point anywhere.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Age is in whole seconds from the folder's modification time. A folder dated in the future,
    // or at most kShareFolderMaxAge old, is kept.
    auto age = now_s - static_cast<long long>(st.st_mtim.tv_sec);
    if (age < 0 || age <= kShareFolderMaxAge.count()) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    // A folder that cannot be removed is logged, skipped and not counted.
    if (rm) {
      core::log_warn(kShareTarget, "share: could not remove {}: {}", path_text(it->path()), rm.message());
      continue;
    }
    ++removed;
  }
  return removed;
}

void start_share_sweep(host::App& app) {
  // The folder path is copied into the task, so the sweep on the pool does not read app.paths.
  app.runtime.spawn_blocking([folder = app.paths.temp_dir] {
    auto removed = share_sweep(folder, std::chrono::system_clock::now());
    if (removed > 0) core::log_info("kestrovia_lib", "share: removed {} old share folder(s)", removed);
  });
}

void register_share_commands(page_api::CommandTable& table) {
  // Registers five commands. Two open the picker, for a capture or a raw body. Three copy to the
  // clipboard, and clipboard_copy_picture and clipboard_copy_media differ only in the picture
  // flag.
  table.add(page_api::async_command(
      "share_media",
      [](host::App& app, MediaDir& media, const std::string& name, const std::string& file_name,
         const std::optional<std::string>& anchor, const page_api::CallingWindow& window,
         const host::Responder& r) { return share_media(app, media, name, file_name, anchor, window, r); },
      AppHandle{}, State<MediaDir>{}, Arg<std::string>{"name"}, Arg<std::string>{"fileName"},
      OptionalArg<std::string>{"anchor"}, page_api::Window{}, Respond{}));
  table.add(page_api::async_command(
      "share_file",
      [](host::App& app, RawRequest&& request, const page_api::CallingWindow& window) {
        return share_file(app, std::move(request), window);
      },
      AppHandle{}, Raw{}, page_api::Window{}));
  table.add(page_api::async_command(
      "clipboard_copy_picture",
      [](host::App& app, MediaDir& media, const std::string& name, const std::string& file_name,
         const host::Responder& r) { return clipboard_copy(app, media, name, file_name, true, r); },
      AppHandle{}, State<MediaDir>{}, Arg<std::string>{"name"}, Arg<std::string>{"fileName"}, Respond{}));
  table.add(page_api::async_command(
      "clipboard_copy_png",
      [](host::App& app, RawRequest request, host::Responder& r) -> page_api::Deferred {
        return clipboard_copy_png(app, std::move(request), r);
      },
      AppHandle{}, Raw{}, Respond{}));
  table.add(page_api::async_command(
      "clipboard_copy_media",
      [](host::App& app, MediaDir& media, const std::string& name, const std::string& file_name,
         const host::Responder& r) { return clipboard_copy(app, media, name, file_name, false, r); },
      AppHandle{}, State<MediaDir>{}, Arg<std::string>{"name"}, Arg<std::string>{"fileName"}, Respond{}));
}

}  // namespace kestrovia::media
