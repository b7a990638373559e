#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/host.h"
#include "host/url.h"
#include "platform/platform.h"

namespace kestrovia::host {

// What every host keeps, whatever shows its windows: the window records, the page-call path, the web
// view's schemes, events, menus, status items, global shortcuts and the files the user is asked for.
// The headless host is this core alone; the GTK host owns one too and mirrors each window step on
// screen. A core serves the IPC socket and TestApp (pages as clients that call commands, fetch from
// the schemes and receive events).
//
// The core's window steps change the records only. Where one of its own operations takes a window step
// (a page's `window.show`, the user's close, move or resize), it goes through the host that owns it, so
// that the window on screen follows.
class HostCore {
 public:
  struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
  };

  // `front` is the host that owns this core; it must outlive it.
  HostCore(Host& front, platform::Platform platform, AppInfo info);
  ~HostCore();
  HostCore(const HostCore&) = delete;
  HostCore& operator=(const HostCore&) = delete;

  Host& front() { return front_; }
  const platform::Platform& platform() const { return platform_; }

  // The records' side of the Host interface.
  core::MainThread& main_thread() { return main_; }
  std::string local_origin() const { return "kestrovia://localhost"; }
  core::VoidResult build_window(const std::string& label, WindowOptions options);
  std::optional<WindowInfo> window(std::string_view label);
  std::vector<WindowInfo> windows();
  core::Result<std::string> current_url(std::string_view label);
  core::VoidResult navigate(std::string_view label, const std::string& url);
  core::VoidResult set_position(std::string_view label, Position where);
  core::VoidResult set_size(std::string_view label, Size size);
  core::VoidResult show(std::string_view label);
  core::VoidResult hide(std::string_view label);
  core::VoidResult set_focus(std::string_view label);
  core::VoidResult minimize(std::string_view label);
  core::VoidResult unminimize(std::string_view label);
  core::VoidResult set_ignore_mouse(std::string_view label, bool ignore);
  core::VoidResult close(std::string_view label);
  core::VoidResult destroy(std::string_view label);
  void set_command_handler(CommandHandler handler);
  void set_page_server(PageServer server);
  void register_scheme(const std::string& scheme, SchemeHandler handler);
  void set_shell_policy(ShellPolicy policy);
  void set_window_event_handler(std::function<void(const WindowEvent&)> handler);
  void set_page_load_handler(std::function<void(const PageLoadEvent&)> handler);
  void request_exit(std::optional<int> code);
  void request_restart();
  bool restart_requested() const { return restart_.load(); }
  int run(std::function<void(RunEvent&)> on_run_event);

  std::optional<NativeWindow> native(std::string_view label);
  core::VoidResult set_level(std::string_view label, int level);
  core::VoidResult set_collection_behavior(std::string_view label, std::uint64_t behavior);
  core::VoidResult hide_window_buttons(std::string_view label);
  core::VoidResult make_key_and_front(std::string_view label);
  core::VoidResult set_title_bar_appearance(std::string_view label, std::optional<Theme> theme);
  core::VoidResult set_theme(std::string_view label, std::optional<Theme> theme);
  core::Result<Theme> window_theme(std::string_view label);
  core::VoidResult set_background(std::string_view label, Rgba colour);
  core::VoidResult set_webview_background(std::string_view label, Rgba colour);
  core::Result<double> scale_factor(std::string_view label);
  core::Result<std::pair<std::int32_t, std::int32_t>> outer_position(std::string_view label);
  core::Result<std::pair<std::uint32_t, std::uint32_t>> outer_size(std::string_view label);
  core::VoidResult eval_script(std::string_view label, const std::string& script);
  core::VoidResult set_app_menu(std::vector<MenuItem> menus);
  void add_menu_handler(std::function<void(const std::string& id)> handler);
  core::VoidResult set_dock_visible(bool visible);
  core::Result<std::shared_ptr<StatusItem>> create_status_item(const std::string& id);
  std::shared_ptr<StatusItem> status_item(std::string_view id);
  core::VoidResult register_global_shortcut(const std::string& accelerator,
                                            std::function<void(bool pressed)> handler);
  core::VoidResult unregister_global_shortcut(const std::string& accelerator);
  bool global_shortcut_registered(const std::string& accelerator);

  // The activation the next window brought forward with the keyboard takes (Host::expect_activation): a
  // later one replaces it, and it lapses after kActivationLifetime. Any thread.
  static constexpr std::chrono::seconds kActivationLifetime{10};
  void expect_activation(Activation activation);
  // The activation expected now, taken (none when none, or when it has lapsed).
  std::optional<Activation> take_activation();

  // Files on the user's behalf: the panels answer as scripted (unscripted ones are cancelled), the share
  // picker chooses as scripted (else it is dismissed), and the clipboard is kept here to be read back.
  void open_panel(std::string_view label, OpenPanelRequest request, OpenPanelAnswer done);
  void save_panel(std::string_view label, std::string suggested_name, SavePanelAnswer done);
  void share_picker(std::string_view label, std::string path, std::optional<PageRect> anchor,
                    std::vector<ShareItem> items, SharePickerAnswer done);
  void clipboard_write_file(std::string path, std::optional<std::string> png, ClipboardAnswer done);
  // The next panel's answer: a list of paths or file URLs (open), one (save), or null (cancel).
  void script_panel(Json answer);
  // The service the next share picker chooses (its id), or null to dismiss it.
  void script_share(Json choice);
  // Every panel and share picker shown, oldest first, and the clipboard's file item (null when none).
  Json panels_json();
  Json shares_json();
  Json clipboard_json();

  // What the user and the system do, for scripts and tests.
  void choose_menu_item(const std::string& id);
  // The user chooses an entry of the status item's menu; fails for one that is not there or disabled.
  core::VoidResult choose_status_menu_item(const std::string& item);
  // The status item "main" as the IPC socket reports it; null when there is none.
  Json status_item_json();
  // The notifications shown and not yet clicked or closed, and a click on one (its body when `action` is
  // none), as the desktop's notification service hands them over.
  Json notifications_json();
  core::VoidResult click_notification(const std::string& id, const std::optional<std::string>& action);
  void reopen();
  void open_files(std::vector<std::string> urls);
  core::VoidResult user_move(std::string_view label, Position where);
  core::VoidResult user_resize(std::string_view label, Size size);
  bool dock_visible() const { return dock_visible_.load(); }
  // The user presses (or releases) a key combination: the shortcut registered for it hears it on the
  // main thread, and the call waits for it. False when no shortcut is registered for it.
  bool press_shortcut(const std::string& accelerator, bool pressed);
  std::vector<std::string> global_shortcuts();
  int dock_changes() const { return dock_changes_.load(); }
  std::vector<MenuItem> app_menu();
  Json app_menu_json();
  // Every script evaluated in a page reaches every script listener as (label, script).
  using ScriptListener = std::function<void(const std::string&, const std::string&)>;
  int add_script_listener(ScriptListener listener);
  void remove_script_listener(int id);

  void emit(std::string_view name, const Json& payload);
  void emit_to(std::string_view label, std::string_view name, const Json& payload);

  // What pages do. A call from a label that names no open window comes from a web view of no window.
  void page_call(std::string label, PageCall call);
  // The answer may carry a streamed body (HttpResponse::stream), handed on untouched for the client to read.
  void fetch(HttpRequest request, HttpResponder respond);
  // One of the host's own operations ("window.show"), checked against the shell policy first.
  void shell_operation(const std::string& label, const std::string& op, const Json& args, Responder respond);
  // The page follows a link or sets its location; refused for "file" URLs.
  core::VoidResult page_navigate(std::string_view label, const std::string& url);
  // Every event delivered to a window reaches every listener as (label, name, payload).
  using EventListener = std::function<void(const std::string&, const std::string&, const Json&)>;
  int add_event_listener(EventListener listener);
  void remove_event_listener(int id);

  // The window list as the IPC socket reports it.
  Json windows_json();
  static Json window_json(const WindowInfo& info, std::string_view local_origin);

  // A host with a windowing system of its own carries out the operations it can do natively (dialogs, the
  // clipboard): the hook answers true when it took the operation and answers through `respond`. Runs on
  // the main thread, after the grant check.
  using NativeOperation =
      std::function<bool(const std::string& label, const std::string& op, const Json& args, const Responder& respond)>;
  void set_native_operation(NativeOperation operation);

  // For the owning host's own view of its windows: a change to one record under the records' lock (false
  // when there is no such window), the focus moving to or from a window (true when the record changed),
  // and the events it then reports.
  bool update_record(std::string_view label, const std::function<void(WindowInfo&)>& change);
  bool set_focused(std::string_view label, bool focused);
  void window_event(WindowEvent event);
  ShellPolicy shell_policy();
  std::vector<std::shared_ptr<StatusItem>> status_items();
  // The run events' handler, for a host that runs a loop of its own, and the code the loop ends with.
  void set_run_event_handler(std::function<void(RunEvent&)> handler) { run_events_ = std::move(handler); }
  int exit_code() const { return exit_code_; }

 private:
  struct Record {
    WindowInfo info;
    std::uint64_t order = 0;    // when it was built, on the clock of builds and windows brought forward
    std::uint64_t focused = 0;  // when it was last brought forward, on the same clock; 0 never
    bool shown = false;         // shown at least once
  };

  core::VoidResult on_main(std::string_view label, const std::function<core::VoidResult(Record&)>& op);
  void page_loaded(const std::string& label, const std::string& url);
  double scale_at(const WindowInfo& info);
  static NativeWindow create_native_window(const WindowOptions& options);
  void deliver(const std::string& label, std::string_view name, const Json& payload);
  bool local_page(const WindowInfo& info) const;
  std::optional<Position> centred(Size size);
  std::optional<std::pair<Position, Size>> main_work_area();
  core::Result<Json> run_shell_operation(const std::string& label, const std::string& op, const Json& args);

  Host& front_;
  NativeOperation native_operation_;
  platform::Platform platform_;
  AppInfo info_;
  core::MainThread main_;

  std::mutex mutex_;
  std::map<std::string, Record, std::less<>> windows_;
  std::uint64_t next_order_ = 1;  // the clock of builds and windows brought forward
  CommandHandler commands_;
  PageServer pages_;
  std::map<std::string, SchemeHandler> schemes_;
  ShellPolicy policy_;
  std::function<void(const WindowEvent&)> window_events_;
  std::function<void(RunEvent&)> run_events_;
  std::map<int, std::shared_ptr<EventListener>> listeners_;
  std::map<int, std::shared_ptr<ScriptListener>> script_listeners_;
  std::function<void(const PageLoadEvent&)> page_loads_;
  std::vector<MenuItem> menus_;
  std::vector<std::function<void(const std::string&)>> menu_handlers_;
  std::mutex shortcuts_mutex_;  // registrations one at a time, outside the window lock
  std::map<std::string, std::shared_ptr<std::function<void(bool)>>, std::less<>> shortcuts_;
  std::mutex activation_mutex_;
  std::optional<Activation> activation_;
  std::chrono::steady_clock::time_point activation_until_;
  std::map<std::string, std::shared_ptr<StatusItem>, std::less<>> status_items_;
  std::atomic<bool> dock_visible_{true};
  std::atomic<int> dock_changes_{0};
  std::atomic<bool> restart_{false};
  std::deque<Json> panel_script_;
  std::deque<Json> share_script_;
  Json panels_ = Json::array();
  Json shares_ = Json::array();
  Json clipboard_ = nullptr;
  int next_listener_ = 1;
  int exit_code_ = 0;
};

}  // namespace kestrovia::host
