#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/host.h"
#include "host/url.h"
#include "platform/platform.h"

namespace kestrovia::host {

// The host for machines without a display and for tests: windows are records, pages are clients that
// call commands, fetch from the web view's schemes and receive events (over the IPC socket, or in
// process through TestApp).
class HeadlessHost : public Host {
 public:
  struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
  };

  HeadlessHost(platform::Platform platform, AppInfo info);
  ~HeadlessHost() override;

  // Host
  core::MainThread& main_thread() override { return main_; }
  std::string local_origin() const override { return "kestrovia://localhost"; }
  core::VoidResult build_window(const std::string& label, WindowOptions options) override;
  std::optional<WindowInfo> window(std::string_view label) override;
  std::vector<WindowInfo> windows() override;
  core::Result<std::string> current_url(std::string_view label) override;
  core::VoidResult navigate(std::string_view label, const std::string& url) override;
  core::VoidResult set_position(std::string_view label, Position where) override;
  core::VoidResult set_size(std::string_view label, Size size) override;
  core::VoidResult show(std::string_view label) override;
  core::VoidResult hide(std::string_view label) override;
  core::VoidResult set_focus(std::string_view label) override;
  core::VoidResult minimize(std::string_view label) override;
  core::VoidResult unminimize(std::string_view label) override;
  core::VoidResult set_ignore_mouse(std::string_view label, bool ignore) override;
  core::VoidResult close(std::string_view label) override;
  core::VoidResult destroy(std::string_view label) override;
  void set_command_handler(CommandHandler handler) override;
  void set_page_server(PageServer server) override;
  void register_scheme(const std::string& scheme, SchemeHandler handler) override;
  void set_shell_policy(ShellPolicy policy) override;
  void set_window_event_handler(std::function<void(const WindowEvent&)> handler) override;
  void set_page_load_handler(std::function<void(const PageLoadEvent&)> handler) override;
  void request_exit(std::optional<int> code) override;
  void request_restart() override;
  bool restart_requested() const override { return restart_.load(); }
  int run(std::function<void(RunEvent&)> on_run_event) override;

  std::optional<NativeWindow> native(std::string_view label) override;
  core::VoidResult set_level(std::string_view label, int level) override;
  core::VoidResult set_collection_behavior(std::string_view label, std::uint64_t behavior) override;
  core::VoidResult hide_window_buttons(std::string_view label) override;
  core::VoidResult make_key_and_front(std::string_view label) override;
  core::VoidResult set_title_bar_appearance(std::string_view label, std::optional<Theme> theme) override;
  core::VoidResult set_theme(std::string_view label, std::optional<Theme> theme) override;
  core::Result<Theme> window_theme(std::string_view label) override;
  core::VoidResult set_background(std::string_view label, Rgba colour) override;
  core::VoidResult set_webview_background(std::string_view label, Rgba colour) override;
  core::Result<double> scale_factor(std::string_view label) override;
  core::Result<std::pair<std::int32_t, std::int32_t>> outer_position(std::string_view label) override;
  core::Result<std::pair<std::uint32_t, std::uint32_t>> outer_size(std::string_view label) override;
  core::VoidResult eval_script(std::string_view label, const std::string& script) override;
  core::VoidResult set_app_menu(std::vector<MenuItem> menus) override;
  void add_menu_handler(std::function<void(const std::string& id)> handler) override;
  core::VoidResult set_dock_visible(bool visible) override;
  core::Result<std::shared_ptr<StatusItem>> create_status_item(const std::string& id) override;
  std::shared_ptr<StatusItem> status_item(std::string_view id) override;
  core::VoidResult register_global_shortcut(const std::string& accelerator,
                                            std::function<void(bool pressed)> handler) override;
  core::VoidResult unregister_global_shortcut(const std::string& accelerator) override;
  bool global_shortcut_registered(const std::string& accelerator) override;

  // Files on the user's behalf: the panels answer as scripted (unscripted ones are cancelled), the share
  // picker chooses as scripted (else it is dismissed), and the clipboard is kept here to be read back.
  void open_panel(std::string_view label, OpenPanelRequest request, OpenPanelAnswer done) override;
  void save_panel(std::string_view label, std::string suggested_name, SavePanelAnswer done) override;
  void share_picker(std::string_view label, std::string path, std::optional<PageRect> anchor,
                    std::vector<ShareItem> items, SharePickerAnswer done) override;
  void clipboard_write_file(std::string path, std::optional<std::string> png, ClipboardAnswer done) override;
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

  // core::Events
  void emit(std::string_view name, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view name, const Json& payload) override;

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

 protected:
  // A host with a windowing system of its own carries out the operations it can do natively (dialogs, the
  // clipboard): true when it took the operation and answers through `respond`. Runs on the main thread,
  // after the grant check.
  virtual bool native_shell_operation(const std::string& label, const std::string& op, const Json& args,
                                      const Responder& respond);

  struct Record {
    WindowInfo info;
    std::uint64_t order = 0;
  };

  core::VoidResult on_main(std::string_view label, const std::function<core::VoidResult(Record&)>& op);
  void page_loaded(const std::string& label, const std::string& url);
  double scale_at(const WindowInfo& info);
  static NativeWindow create_native_window(const WindowOptions& options);
  void deliver(const std::string& label, std::string_view name, const Json& payload);
  void window_event(WindowEvent event);
  bool local_page(const WindowInfo& info) const;
  std::optional<Position> centred(Size size);
  std::optional<std::pair<Position, Size>> main_work_area();
  core::Result<Json> run_shell_operation(const std::string& label, const std::string& op, const Json& args);

  platform::Platform platform_;
  AppInfo info_;
  core::MainThread main_;

  std::mutex mutex_;
  std::map<std::string, Record, std::less<>> windows_;
  std::uint64_t next_order_ = 0;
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
