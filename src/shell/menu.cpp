/*
 * Builds the application's menu bar and carries out its items. Accelerators are checked before
 * they reach the shell, so a bad one only leaves its item without a key. Item ids lead to opening
 * a window or a link, an update check, the Close sequence or quitting. Close marks the shell as
 * closing for one settle period, keeps the studio and camera windows that are still in use, and
 * then shows the one-time hint.
 */
#include "shell/menu.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "capture/capture_state.h"
#include "core/log.h"
#include "services/updates.h"
#include "publish/publish.h"
#include "shell/close_hint.h"
#include "page_api/flags.h"
#include "page_api/window_kind.h"
#include "page_api/windows.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

constexpr const char* kTarget = "kestrovia_lib::menu";
constexpr const char* kWindowsTarget = "kestrovia_lib::app_windows";

using host::MenuItem;

// Upper-cases byte by byte, so token comparisons ignore case: "cmdorctrl" matches "CMDORCTRL".
std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is_modifier(std::string_view token) {
  static constexpr std::array<std::string_view, 13> kModifiers = {
      "ALT",       "OPTION",       "CTRL",          "CONTROL",          "CMD",  "COMMAND", "SUPER",
      "CMDORCTRL", "CMDORCONTROL", "COMMANDORCTRL", "COMMANDORCONTROL", "META", "SHIFT",
  };
  auto u = upper(token);
  return std::find(kModifiers.begin(), kModifiers.end(), u) != kModifiers.end();
}

// A single character is a key when it is a letter, a digit or one of the listed punctuation marks.
bool is_key(std::string_view token) {
  if (token.size() == 1) {
    unsigned char c = static_cast<unsigned char>(token[0]);
    return std::isalnum(c) || std::string_view("`-=[]\\;',./").find(static_cast<char>(c)) != std::string_view::npos;
  }
  auto u = upper(token);
  // Matches function keys "F1" to "F24". "F0" and "F25" fail the range check. "FF" fails the digit
  // test and is then looked up among the named keys, where it is not found.
  if (u.size() >= 2 && u.size() <= 3 && u[0] == 'F' &&
      std::all_of(u.begin() + 1, u.end(), [](unsigned char c) { return std::isdigit(c); })) {
    int n = std::stoi(u.substr(1));
    return n >= 1 && n <= 24;
  }
  static constexpr std::array<std::string_view, 26> kNamed = {
      "SPACE",     "ENTER",    "RETURN",  "TAB",    "BACKSPACE", "DELETE",  "ESC",      "ESCAPE", "HOME",
      "END",       "PAGEUP",   "PAGEDOWN", "UP",    "DOWN",      "LEFT",    "RIGHT",    "ARROWUP", "ARROWDOWN",
      "ARROWLEFT", "ARROWRIGHT", "INSERT", "PLUS",  "MINUS",     "EQUAL",   "COMMA",    "PERIOD",
  };
  return std::find(kNamed.begin(), kNamed.end(), u) != kNamed.end();
}

// Items the shell carries out by role; they carry no id.
MenuItem predefined(std::string role, std::string title = {}) {
  MenuItem m;
  m.kind = MenuItem::Kind::Predefined;
  m.role = std::move(role);
  m.title = std::move(title);
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::Separator;
  return m;
}

MenuItem submenu(std::string title, std::vector<MenuItem> children) {
  MenuItem m;
  m.kind = MenuItem::Kind::Submenu;
  m.title = std::move(title);
  m.children = std::move(children);
  return m;
}

void open_from_menu(host::App& app, WindowKind kind, std::string_view display_name) {
  // Opens the window under its kind's own label with no query. A failure is only logged.
  if (auto opened = open_window(app, kind, std::string(kind_label(kind)), std::nullopt); !opened) {
    core::log_error(kTarget, "menu: could not open {}: {}", display_name, opened.error().message);
  }
}

void open_url(host::App& app, std::string_view url, std::string_view what) {
  // Without a system platform the failure is an unsupported error, logged like any other.
  core::VoidResult done = app.platform.system ? app.platform.system->open_url(std::string(url))
                                              : core::fail(core::AppError::unsupported("no URL opener"));
  if (!done) core::log_error(kTarget, "menu: could not open {}: {}", what, done.error().message);
}

void close_sequence(host::App& app) {
  auto& flags = shell_flags(app);
  // Raised before any window closes, so the reactions to those closings can see it.
  flags.MENU_CLOSING.store(true, std::memory_order_release);
  // The camera stays while a recording uses it; the studio stays while an export for publishing renders
  // in it, and the studio page is told.
  auto capture = app.states.try_get<capture::CaptureState>();
  // A missing capture or publish state counts as camera not in use and no render running.
  bool camera_in_use = capture && capture::capture_camera_in_use(*capture);
  auto publish = app.states.try_get<publish::PublishState>();
  bool studio_stays = publish && publish->rendering;
  if (studio_stays) app.events().emit_to("studio", "publish://close-requested", nullptr);
  close_regular_windows(app, studio_stays, camera_in_use);
  // Every Close clears the flag on its own schedule.
  app.runtime.after(shell_timings(app).settle, [&flags] { flags.MENU_CLOSING.store(false, std::memory_order_release); });
  // The hint comes last, after the windows it refers to have been asked to close.
  close_hint(app);
}

}  // namespace

bool valid_accelerator(std::string_view text) {
  // Example: "Alt+CmdOrCtrl+Q" splits into "Alt", "CmdOrCtrl" and "Q". Every token but the last
  // must be a modifier, and the last must be a key. A trailing "+" leaves an empty last token,
  // which is no key.
  if (text.empty()) return false;
  std::vector<std::string_view> tokens;
  for (size_t start = 0;;) {
    auto plus = text.find('+', start);
    // Each token is trimmed, so spaces around "+" are accepted.
    tokens.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // A lone token needs no modifier: "Q" on its own is valid.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!is_modifier(tokens[i])) return false;
  }
  return is_key(tokens.back());
}

MenuItem menu_item(std::string id, std::string title, std::optional<std::string_view> accelerator) {
  MenuItem m;
  m.kind = MenuItem::Kind::Item;
  m.id = std::move(id);
  m.title = std::move(title);
  // A rejected accelerator is dropped silently, and the item is still built.
  if (accelerator && valid_accelerator(*accelerator)) m.accelerator = std::string(*accelerator);
  return m;
}

std::vector<MenuItem> app_menus() {
  return {
      submenu("Kestrovia",
              {
                  menu_item("app.about", "About Kestrovia"),
                  menu_item("app.check_updates", "Check for Updates\u2026"),
                  separator(),
                  menu_item("app.settings", "Settings\u2026", "CmdOrCtrl+,"),
                  separator(),
                  predefined("hide", "Hide Kestrovia"),
                  separator(),
                  // Ctrl+Q quits, as it does in every application of the desktop; closing the windows while
                  // the application stays in the status area has no key of its own.
                  menu_item("app.close", "Close Kestrovia Windows"),
                  menu_item("app.quit", "Quit Kestrovia", "CmdOrCtrl+Q"),
              }),
      submenu("File", {menu_item("app.new_capture", "New Capture\u2026", "CmdOrCtrl+N")}),
      submenu("Edit",
              {
                  predefined("undo"),
                  predefined("redo"),
                  separator(),
                  predefined("cut"),
                  predefined("copy"),
                  predefined("paste"),
                  predefined("select_all"),
              }),
      submenu("Window",
              {
                  predefined("minimize"),
                  predefined("close_window"),
                  separator(),
                  menu_item("app.home", "Kestrovia", "CmdOrCtrl+0"),
              }),
      submenu("Help",
              {
                  menu_item("app.help", "Kestrovia Help"),
                  menu_item("app.how_to_videos", "How-To Videos"),
              }),
  };
}

core::VoidResult build_app_menu(host::App& app) {
  // The handler is added only after the menu was set. On failure no handler is added and the
  // shell's message is wrapped as a shell error.
  if (auto set = app.host.set_app_menu(app_menus()); !set) return core::fail(core::AppError::shell(set.error().message));
  app.host.add_menu_handler([&app](const std::string& id) { on_app_menu_event(app, id); });
  return {};
}

void on_app_menu_event(host::App& app, std::string_view id) {
  // An id that matches none of these tests does nothing.
  if (id == "app.about") return open_from_menu(app, WindowKind::About, "About");
  if (id == "app.settings") return open_from_menu(app, WindowKind::Settings, "Settings");
  // Both ids open the home window.
  if (id == "app.new_capture" || id == "app.home") return open_from_menu(app, WindowKind::Home, "Home");
  if (id == "app.check_updates") return services::updates_spawn_check(app);
  if (id == "app.help") return open_url(app, kWebsiteUrl, "help");
  if (id == "app.how_to_videos") return open_url(app, kHowToVideosUrl, "how-to videos");
  if (id == "app.close") return close_sequence(app);
  if (id == "app.quit") {
    // Set before the request, so that the windows closing on the way out never bring back the home.
    shell_flags(app).QUITTING.store(true, std::memory_order_release);
    app.host.request_exit(0);
  }
}

void close_regular_windows(host::App& app, bool studio_stays, bool camera_stays) {
  // Uses the same order as the regular labels. Each window is looked up first, so absent ones are
  // skipped without a message.
  static constexpr std::array<WindowKind, 8> kOrder = {
      WindowKind::Home,        WindowKind::Settings, WindowKind::Studio, WindowKind::Recorder,
      WindowKind::Permissions, WindowKind::Camera,   WindowKind::Update, WindowKind::About,
  };
  for (auto kind : kOrder) {
    if ((kind == WindowKind::Studio && studio_stays) || (kind == WindowKind::Camera && camera_stays)) continue;
    std::string label(kind_label(kind));
    if (!app.host.window(label)) continue;
    // A failed close is logged and the loop goes on to the next kind.
    if (auto closed = app.host.close(label); !closed) {
      core::log_warn(kWindowsTarget, "could not close {}: {}", label, closed.error().message);
    }
  }
}

}  // namespace kestrovia::shell
