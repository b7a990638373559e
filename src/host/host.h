#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/events.h"
#include "core/main_thread.h"
#include "host/http.h"
#include "host/page_call.h"
#include "host/user_files.h"

namespace kestrovia::host {

class StatusItem;  // host/status_item.h

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

enum class TitleBarStyle { Visible, Transparent };

// What lets a window opened for a person's action elsewhere (a desktop's shortcut that started a second
// launch, a grabbed key) come to the front past the window manager's focus-stealing prevention.
struct Activation {
  // The desktop's token for the command it started (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN); empty
  // when none came.
  std::string startup_id;
  // The X server time of the key press; 0 when not known (then the token's own time, else the server's
  // time when the window comes forward).
  std::uint32_t time = 0;
  // False when nothing is to come forward for it: the desktop's startup notification just ends.
  bool opens_window = true;
  bool operator==(const Activation&) const = default;
};

// The time a startup id carries at its end ("..._TIME1234"), as the launchers that start commands write
// it; 0 when it carries none.
std::uint32_t startup_id_time(std::string_view startup_id);

// Everything the window factory decides about a new window. Sizes and positions are logical points,
// positions with the origin at the top-left of the main display.
struct WindowOptions {
  std::string kind;   // the window kind's name, kept for listings
  std::string page;   // the page address relative to the local origin, with its query
  std::string title = "Kestrovia";
  Size inner_size{800, 600};
  std::optional<Size> min_size;
  std::optional<Position> position;  // nullopt and not centred: left unplaced
  bool centered = false;
  bool maximized = false;
  bool visible = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorated = true;
  bool focused = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool shadow = true;
  bool accept_first_mouse = false;
  bool background_throttling = true;
  bool tabbing = true;
  bool drag_drop_handler = false;
  Rgba background{30, 30, 30, 255};
  TitleBarStyle title_bar = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool full_size_content = false;
  std::optional<Position> traffic_lights;
  std::string effect;       // the material behind the page, empty for none
  std::string init_script;  // run in the main frame before the page's own scripts
};

enum class Theme { Light, Dark };

// What the windowing layer decided for a window when it created it, and the native steps applied since.
// The numbers follow the desktop conventions the application was designed against: style-mask bits
// (1 titled, 2 closable, 4 miniaturizable, 8 resizable, 0x80 non-activating panel, 0x8000 full-size
// content), window levels (0 normal, 3 floating, 24 main menu, 25 status) and collection-behaviour bits
// (1 all spaces, 64 ignores cycle, 256 full-screen auxiliary).
struct NativeWindow {
  std::string window_class;  // "NonActivatingPanel" for panels, else "Window"
  std::uint64_t style_mask = 0;
  int level = 0;
  std::uint64_t collection_behavior = 0;
  bool hides_on_deactivate = true;
  bool buttons_hidden = false;
  std::optional<Theme> title_bar_appearance;  // none: inherit the system's
  bool key = false;                           // made key and ordered front
};

// A window as the host keeps it.
struct WindowInfo {
  std::string label;
  WindowOptions options;
  std::string url;  // the web view's current URL
  std::optional<Position> position;
  Size size;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool ignore_mouse = false;
  std::optional<Theme> theme;  // the theme set on the window; none follows the system
  Rgba background{30, 30, 30, 255};
  Rgba webview_background{30, 30, 30, 255};
  NativeWindow native;
  std::vector<std::string> scripts;  // scripts evaluated in the page, oldest first
};

// One entry of a menu. Predefined entries carry a system role and the platform's standard title and key
// ("hide", "hide_others", "show_all", "undo", "redo", "cut", "copy", "paste", "select_all", "minimize",
// "close_window"); a title given to one replaces the standard title.
struct MenuItem {
  enum class Kind { Item, Predefined, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string title;
  std::optional<std::string> accelerator;  // "CmdOrCtrl+,"; none: no key equivalent
  std::string role;
  bool enabled = true;
  std::vector<MenuItem> children;
};

struct PageLoadEvent {
  std::string label;
  std::string url;
  bool started = true;  // false: the load has finished
};

// Application-level events of the event loop.
inline constexpr int kRestartExitCode = 2147483647;

struct RunEvent {
  enum class Kind { Reopen, Opened, ExitRequested, Exit };
  explicit RunEvent(Kind k) : kind(k) {}
  Kind kind;
  bool has_visible_windows = false;      // Reopen
  std::vector<std::string> urls;         // Opened
  std::optional<int> exit_code;          // ExitRequested
  std::function<void()> prevent_exit;    // ExitRequested: keep running
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Moved, Resized };
  WindowEvent(Kind k, std::string window_label) : kind(k), label(std::move(window_label)) {}
  Kind kind;
  std::string label;
  bool focused = false;                  // Focused
  std::function<void()> prevent_close;   // CloseRequested
};

// Decides which of the host's own operations a page may call (the grant table).
struct ShellPolicy {
  std::function<bool(std::string_view op, std::string_view label, bool local_origin)> allowed;
  std::function<bool(std::string_view url)> url_allowed;
};

// Returns false when the command is not one of the application's: the host then answers
// "Command {} not found".
using CommandHandler = std::function<bool(PageCall)>;
using PageServer = std::function<HttpResponse(const HttpRequest&)>;
using SchemeHandler = std::function<void(HttpRequest, HttpResponder)>;

// The web-view shell: windows by label, page calls and answers, events, the pages' URL schemes, the
// event loop. Window operations may be called from any thread; they run on the main thread.
class Host : public core::Events {
 public:
  ~Host() override = default;

  virtual core::MainThread& main_thread() = 0;
  // The origin the embedded pages are served from ("kestrovia://localhost").
  virtual std::string local_origin() const = 0;

  // Windows. A label can hold one window at a time.
  virtual core::VoidResult build_window(const std::string& label, WindowOptions options) = 0;
  virtual std::optional<WindowInfo> window(std::string_view label) = 0;
  virtual std::vector<WindowInfo> windows() = 0;
  virtual core::Result<std::string> current_url(std::string_view label) = 0;
  virtual core::VoidResult navigate(std::string_view label, const std::string& url) = 0;
  virtual core::VoidResult set_position(std::string_view label, Position where) = 0;
  virtual core::VoidResult set_size(std::string_view label, Size size) = 0;
  virtual core::VoidResult show(std::string_view label) = 0;
  virtual core::VoidResult hide(std::string_view label) = 0;
  virtual core::VoidResult set_focus(std::string_view label) = 0;
  virtual core::VoidResult minimize(std::string_view label) = 0;
  virtual core::VoidResult unminimize(std::string_view label) = 0;
  virtual core::VoidResult set_ignore_mouse(std::string_view label, bool ignore) = 0;
  // A close request, as the window's close button makes it (may be prevented).
  virtual core::VoidResult close(std::string_view label) = 0;
  // Destroys the window without a close request.
  virtual core::VoidResult destroy(std::string_view label) = 0;

  // Native window steps. Each runs on the main thread.
  virtual std::optional<NativeWindow> native(std::string_view label) = 0;
  virtual core::VoidResult set_level(std::string_view label, int level) = 0;
  virtual core::VoidResult set_collection_behavior(std::string_view label, std::uint64_t behavior) = 0;
  virtual core::VoidResult hide_window_buttons(std::string_view label) = 0;
  virtual core::VoidResult make_key_and_front(std::string_view label) = 0;
  virtual core::VoidResult set_title_bar_appearance(std::string_view label, std::optional<Theme> theme) = 0;
  // The window's theme; none follows the system's. `window_theme` answers the look it shows now.
  virtual core::VoidResult set_theme(std::string_view label, std::optional<Theme> theme) = 0;
  virtual core::Result<Theme> window_theme(std::string_view label) = 0;
  virtual core::VoidResult set_background(std::string_view label, Rgba colour) = 0;
  virtual core::VoidResult set_webview_background(std::string_view label, Rgba colour) = 0;
  // Geometry as the system reports it: the display's scale, and the outer frame in physical pixels.
  virtual core::Result<double> scale_factor(std::string_view label) = 0;
  virtual core::Result<std::pair<std::int32_t, std::int32_t>> outer_position(std::string_view label) = 0;
  virtual core::Result<std::pair<std::uint32_t, std::uint32_t>> outer_size(std::string_view label) = 0;
  // Evaluates a script in the window's page.
  virtual core::VoidResult eval_script(std::string_view label, const std::string& script) = 0;

  // The application menu, replacing any earlier one, and the handlers of menu events (every handler sees
  // every chosen item).
  virtual core::VoidResult set_app_menu(std::vector<MenuItem> menus) = 0;
  virtual void add_menu_handler(std::function<void(const std::string& id)> handler) = 0;
  // The Dock icon: a regular application shows it, an accessory application does not.
  virtual core::VoidResult set_dock_visible(bool visible) = 0;
  // The application's item in the desktop's status area; its menu's events reach the menu handlers.
  // Creating a second item of one id fails.
  virtual core::Result<std::shared_ptr<StatusItem>> create_status_item(const std::string& id) = 0;
  virtual std::shared_ptr<StatusItem> status_item(std::string_view id) = 0;

  // The next window brought forward with the keyboard (shown, or focused) within a few seconds is presented
  // with this activation; a startup id that no window took by then is finished. Any thread. Hosts without
  // a window manager ignore it.
  virtual void expect_activation(Activation activation) { (void)activation; }

  // Global shortcuts: keys the application hears whichever application is in front. The handler runs on
  // the main thread for each press (true) and release (false). An accelerator can be registered once;
  // a second registration fails until it is unregistered, which fails when it is not registered. Texts
  // are read by the platform's accelerator parser, so "ctrl+s" and "Ctrl+KeyS" name one combination.
  // Registration never waits for the main thread.
  virtual core::VoidResult register_global_shortcut(const std::string& accelerator,
                                                    std::function<void(bool pressed)> handler) = 0;
  virtual core::VoidResult unregister_global_shortcut(const std::string& accelerator) = 0;
  // Whether the application holds the accelerator now.
  virtual bool global_shortcut_registered(const std::string& accelerator) = 0;

  // Wiring, done once before the event loop runs.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_page_server(PageServer server) = 0;
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  virtual void set_shell_policy(ShellPolicy policy) = 0;
  virtual void set_window_event_handler(std::function<void(const WindowEvent&)> handler) = 0;
  virtual void set_page_load_handler(std::function<void(const PageLoadEvent&)> handler) = 0;

  // Files on the user's behalf (host/user_files.h). Each answer comes exactly once, on any thread; the
  // calls themselves return at once and may be made from any thread.
  virtual void open_panel(std::string_view label, OpenPanelRequest request, OpenPanelAnswer done) = 0;
  virtual void save_panel(std::string_view label, std::string suggested_name, SavePanelAnswer done) = 0;
  virtual void share_picker(std::string_view label, std::string path, std::optional<PageRect> anchor,
                            std::vector<ShareItem> items, SharePickerAnswer done) = 0;
  // Replaces the clipboard with one item: the file (as a file URL) and, when given, its PNG picture.
  virtual void clipboard_write_file(std::string path, std::optional<std::string> png, ClipboardAnswer done) = 0;

  // Asks the event loop to end; the run-event handler may refuse a request without a code.
  virtual void request_exit(std::optional<int> code) = 0;
  // Asks the event loop to end with the restart code; the application starts again after the exit.
  virtual void request_restart() = 0;
  virtual bool restart_requested() const = 0;
  // Runs the event loop on the calling thread, which becomes the main thread, until the final exit.
  // Returns the exit code.
  virtual int run(std::function<void(RunEvent&)> on_run_event) = 0;
};

}  // namespace kestrovia::host
