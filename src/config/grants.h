#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kestrovia::config {

// The shell operations a page may reach, "facility.operation". Everything else the shell offers (window titles,
// decorations, clipboard reads, notifications, global shortcuts, the updater...) stays native-only: pages change
// their windows beyond this list through the application's own window commands.
inline constexpr std::array<std::string_view, 112> kShellOperations{
    // app (8)
    "app.name", "app.version", "app.identifier", "app.bundle_type", "app.shell_version", "app.add_listener",
    "app.remove_listener", "app.supports_multiple_windows",
    // event (4)
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    // image (5)
    "image.from_bytes", "image.from_path", "image.from_rgba", "image.rgba", "image.size",
    // log (1)
    "log.write",
    // menu (22)
    "menu.create", "menu.create_default", "menu.append", "menu.prepend", "menu.insert", "menu.remove",
    "menu.remove_at", "menu.get", "menu.items", "menu.text", "menu.set_text", "menu.is_enabled", "menu.set_enabled",
    "menu.is_checked", "menu.set_checked", "menu.set_accelerator", "menu.set_icon", "menu.popup",
    "menu.install_app_menu", "menu.install_help_menu", "menu.install_window_menu", "menu.install_windows_menu",
    // path (8)
    "path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join", "path.normalize",
    "path.resolve", "path.resolve_directory",
    // resources (1)
    "resources.close",
    // tray (12); the left-click switch exists twice, under its current name and the older one pages may still use
    "tray.create", "tray.find", "tray.remove", "tray.set_icon", "tray.set_icon_is_template", "tray.set_menu",
    "tray.set_left_click_opens_menu", "tray.set_menu_on_primary_click", "tray.set_icon_temp_dir", "tray.set_title",
    "tray.set_tooltip", "tray.set_visible",
    // webview (4)
    "webview.list", "webview.toggle_devtools", "webview.position", "webview.size",
    // window (37)
    "window.list", "window.monitors", "window.current_monitor", "window.primary_monitor", "window.monitor_at",
    "window.cursor_position", "window.scale_factor", "window.inner_position", "window.outer_position",
    "window.inner_size", "window.outer_size", "window.title", "window.theme", "window.is_always_on_top",
    "window.is_closable", "window.is_decorated", "window.is_enabled", "window.is_focused", "window.is_fullscreen",
    "window.is_maximizable", "window.is_maximized", "window.is_minimizable", "window.is_minimized",
    "window.is_resizable", "window.is_visible", "window.show", "window.hide", "window.minimize",
    "window.toggle_maximize", "window.set_focus", "window.set_position", "window.set_size", "window.start_drag",
    "window.close", "window.destroy", "window.foreign_handle", "window.foreign_class_name",
    // autostart (3)
    "autostart.enable", "autostart.disable", "autostart.is_enabled",
    // clipboard (2)
    "clipboard.write_text", "clipboard.write_image",
    // dialog (3)
    "dialog.message", "dialog.open", "dialog.save",
    // opener (2)
    "opener.open_url", "opener.reveal_in_folder",
};

// Every grant names these window labels, in this order: one label per window kind, and "<kind>-*" for the kinds
// with one window per display (a bare "ink", "picker" or "region" label is never granted).
inline constexpr std::array<std::string_view, 21> kGrantedWindowLabels{
    "about",       "agent",  "bubble",   "camera", "countdown",      "home",     "ink-*",
    "outline",     "panel",  "permissions", "picker-*", "recorder",   "region-*", "scroll",
    "scroll-preview", "settings", "studio", "teleprompter", "tray", "update", "worker",
};

// The scope that limits which addresses a page may open through the URL opener.
inline constexpr int kOpenerScope = 1;
inline constexpr std::string_view kOpenerOperation = "opener.open_url";
inline constexpr std::array<std::string_view, 4> kOpenerUrlPatterns{
    "https://*", "mailto:*", "http://127.0.0.1:*/*", "http://localhost:*/*"};

// A glob over a whole text: "*" is any run of characters (also none), every other character stands for itself,
// case-sensitive. Split once into its literal pieces so a match never re-reads the pattern.
class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // the literals between the stars
  bool leading_star_ = false;
  bool trailing_star_ = false;
};

bool glob_match(std::string_view pattern, std::string_view text);

enum class Origin { Local, Remote };

struct Grant {
  std::vector<GlobPattern> window_labels;
  std::vector<GlobPattern> webview_labels;
  Origin origin = Origin::Local;
  std::optional<int> scope;

  bool matches(std::string_view window_label, std::string_view webview_label, bool local_origin) const;
};

// The limits a granted operation receives with its call: allowed {"url": pattern} entries, compiled as they are
// added. Nothing is denied, so there is no deny list to consult.
struct Scope {
  std::vector<Json> allow;

  void add_allowed_url(std::string_view pattern);
  bool allows_url(std::string_view url) const;

 private:
  std::vector<GlobPattern> allow_urls_;
};

struct ShellCheck {
  bool allowed = false;
  std::vector<int> scopes;  // scope keys of the matching grants, in grant order
};

struct GrantTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<int, Scope> scopes;
  std::vector<int> global_scopes;

  ShellCheck check(std::string_view operation, std::string_view window_label, std::string_view webview_label,
                   bool local_origin) const;
  std::size_t grant_count() const;
  std::size_t window_pattern_count() const;
};

// Builds a fresh table; grant_table() keeps the one the application uses.
GrantTable build_grant_table();
// Built on first use (the application context asks for it at start), thread-safe, never changed afterwards.
const GrantTable& grant_table();

// A page's call of a shell operation; pages carry no web-view label of their own beyond the window's.
ShellCheck check_shell_operation(std::string_view operation, std::string_view window_label, bool local_origin);

// Whether the URL opener may open this address for a page.
bool opener_url_allowed(std::string_view url);

std::string operation_not_allowed_message(std::string_view operation);
std::string url_not_allowed_message(std::string_view url);

}  // namespace kestrovia::config
