#include "shell/run_events.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "ai_bridge/bridge.h"
#include "capture/recording_stop.h"
#include "core/log.h"
#include "host/url.h"
#include "media/files.h"
#include "page_api/flags.h"
#include "page_api/windows.h"
#include "services/store.h"
#include "shell/voice_hooks.h"
#include "shortcuts/bindings.h"
#include "shortcuts/keys.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

constexpr const char* kTarget = "kestrovia_lib";
constexpr const char* kFilesTarget = "kestrovia_lib::files";

constexpr std::array<std::string_view, 9> kOpenedExtensions = {
    "png", "jpg", "jpeg", "gif", "webp", "mp4", "mov", "m4v", "webm",
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past the last code point.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n;
  }
  return true;
}

// The local path of a "file" URL: no host but "localhost", the path percent-decoded.
std::optional<std::string> local_path(std::string_view url) {
  auto parsed = host::parse_url(url);
  if (!parsed || parsed->scheme != "file") return std::nullopt;
  if (parsed->has_authority && !parsed->host.empty() && parsed->host != "localhost") return std::nullopt;
  if (!parsed->port.empty() || !parsed->path.starts_with('/')) return std::nullopt;
  std::string path = host::percent_decode(parsed->path);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// The last ordinary component of a path; none for the root or a path that ends in "..".
std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

void open_home(host::App& app, const char* target, std::string_view prefix) {
  if (auto opened = open_window(app, WindowKind::Home, "home", std::nullopt); !opened) {
    core::log_error(target, "{}: {}", prefix, opened.error().message);
  }
}

// The final exit, once; a step whose owner is not there is skipped, and no step stops the next.
void final_exit(host::App& app) {
  // 1. The assistant bridge: quitting flag, its listener taken out and stopped, the waiting jobs failed,
  //    the scheduled worker task cancelled.
  ai_bridge::bridge_quit(app);
  // 2. The voice-over takes still recording are discarded, label by label.
  voice_over_exit(app);
  // 3. A recording still running is stopped and saved into the captures folder (or its partial file is
  //    moved into place and repaired); a failure is logged.
  capture::capture_finalise_on_exit(app);
  // 4. The settings store: its pending changes are written, then its flush thread is told to end.
  if (auto store = app.states.try_get<services::Store>()) services::store_close(*store);
}

}  // namespace

void on_run_event(host::App& app, host::RunEvent& event) {
  using Kind = host::RunEvent::Kind;
  switch (event.kind) {
    case Kind::Reopen:
      if (!event.has_visible_windows) open_home(app, kTarget, "reopen");
      break;
    case Kind::Opened:
      if (app.states.try_get<media::Picked>() && app.states.try_get<media::Opened>()) {
        accept_opened_files(app, event.urls,
                            [&app](const std::filesystem::path& path) { return media::opened_file_add(app, path); });
      }
      break;
    case Kind::ExitRequested:
      if (event.exit_code) {
        // The application's own Quit or a relaunch: it goes ahead, and windows closing from now on stay
        // closed.
        shell_flags(app).QUITTING.store(true, std::memory_order_release);
      } else {
        // The last window has closed: the application keeps running in the menu bar.
        event.prevent_exit();
      }
      break;
    case Kind::Exit: final_exit(app); break;
  }
}

void on_second_instance(host::App& app, const std::vector<std::string>& args, const std::string&,
                        const std::string& activation) {
  // The launch was the person's doing (a desktop's shortcut, a launcher): what it opens comes forward over
  // the window they were using, and the desktop's launch feedback ends.
  auto expect = [&](bool opens_window) {
    app.host.expect_activation(host::Activation{.startup_id = activation, .opens_window = opens_window});
  };
  if (std::find(args.begin(), args.end(), "--background") != args.end()) {
    expect(false);
    return;
  }
  // "--shortcut ACTION": a desktop whose own key bindings start a command (Wayland lets no application grab
  // keys for itself) runs the shortcut's action in the running copy.
  if (auto at = std::find(args.begin(), args.end(), "--shortcut"); at != args.end()) {
    if (std::next(at) == args.end() || !shortcuts::shortcut_action_named(*std::next(at))) {
      core::log_warn(kTarget, "single-instance: no shortcut action named {}",
                     std::next(at) == args.end() ? std::string() : *std::next(at));
      expect(false);
      return;
    }
    const std::string& action = *std::next(at);
    // Pausing, Auto-Scroll and the drawing tools act on what is already on the screen.
    const bool opens_window = action != "pause" && action != "auto_scroll" && !action.starts_with("draw_");
    expect(opens_window);
    shortcuts::shortcut_run_action(app, action);
    return;
  }
  expect(true);
  open_home(app, kTarget, "single-instance");
}

void app_relaunch(host::App& app) {
  app.host.request_restart();
}

std::optional<std::filesystem::path> opened_file_path(std::string_view url) {
  auto path = local_path(url);
  if (!path) return std::nullopt;
  auto name = file_name(*path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  auto extension = name->substr(dot + 1);
  if (extension.empty() || !valid_utf8(extension)) return std::nullopt;
  auto lower = ascii_lower(extension);
  if (std::find(kOpenedExtensions.begin(), kOpenedExtensions.end(), lower) == kOpenedExtensions.end()) {
    return std::nullopt;
  }
  return std::filesystem::path(*path);
}

void accept_opened_files(host::App& app, const std::vector<std::string>& urls, const OpenedFileSink& add) {
  if (urls.empty() || !add) return;
  int kept = 0;
  for (const auto& url : urls) {
    auto path = opened_file_path(url);
    if (!path) continue;
    auto added = add(*path);
    if (!added) {
      core::log_warn(kFilesTarget, "open with: {}", added.error().message);
      continue;
    }
    if (*added) ++kept;
  }
  if (kept == 0) return;
  if (auto opened = open_window(app, WindowKind::Studio, "studio", std::string("opened=1")); !opened) {
    core::log_error(kFilesTarget, "open with: studio: {}", opened.error().message);
  }
}

}  // namespace kestrovia::shell
