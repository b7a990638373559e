#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "host/host_core.h"

namespace kestrovia::host {

// The host on a desktop: every window is a GTK window holding a WebKit web view, and the GTK main loop is
// the application's main thread. It owns a host core that keeps the window records (so the IPC socket
// answers the same listings and its requests act on the real windows) and mirrors each of their steps
// on screen. No GTK header reaches the code that includes this one.
class GtkHost : public Host {
 public:
  using AppInfo = HostCore::AppInfo;

  // nullptr when no display can be opened. Call on the thread that will run the loop.
  static std::unique_ptr<GtkHost> create(platform::Platform platform, AppInfo info);
  // Opens the display and starts the web engine's page process, the slowest part of showing a first page,
  // so that it starts while the caller does the rest of its start-up; create() then finds both under way.
  // False when no display can be opened. Call on the thread that will run the loop.
  static bool warm_up();
  ~GtkHost() override;

  HostCore& core() { return core_; }

  // The id the X server knows a window of this host by (what the desktop's window list reports), once the
  // window exists there; 0 for a label without one. Callable from any thread.
  std::uint64_t x_window_id(std::string_view label) const;
  // Hears each window's X id once the X server has the window (when it is first shown), on the main thread.
  void set_x_window_listener(std::function<void(const std::string& label, std::uint64_t id)> listener);

  // What the records alone answer.
  core::MainThread& main_thread() override { return core_.main_thread(); }
  std::string local_origin() const override { return core_.local_origin(); }
  std::optional<WindowInfo> window(std::string_view label) override { return core_.window(label); }
  std::vector<WindowInfo> windows() override { return core_.windows(); }
  core::Result<std::string> current_url(std::string_view label) override { return core_.current_url(label); }
  core::VoidResult close(std::string_view label) override { return core_.close(label); }
  std::optional<NativeWindow> native(std::string_view label) override { return core_.native(label); }
  core::VoidResult set_title_bar_appearance(std::string_view label, std::optional<Theme> theme) override { return core_.set_title_bar_appearance(label, std::move(theme)); }
  core::Result<Theme> window_theme(std::string_view label) override { return core_.window_theme(label); }
  core::Result<double> scale_factor(std::string_view label) override { return core_.scale_factor(label); }
  core::Result<std::pair<std::int32_t, std::int32_t>> outer_position(std::string_view label) override { return core_.outer_position(label); }
  core::Result<std::pair<std::uint32_t, std::uint32_t>> outer_size(std::string_view label) override { return core_.outer_size(label); }
  void add_menu_handler(std::function<void(const std::string& id)> handler) override { return core_.add_menu_handler(std::move(handler)); }
  std::shared_ptr<StatusItem> status_item(std::string_view id) override { return core_.status_item(id); }
  core::VoidResult register_global_shortcut(const std::string& accelerator, std::function<void(bool pressed)> handler) override { return core_.register_global_shortcut(accelerator, std::move(handler)); }
  core::VoidResult unregister_global_shortcut(const std::string& accelerator) override { return core_.unregister_global_shortcut(accelerator); }
  bool global_shortcut_registered(const std::string& accelerator) override { return core_.global_shortcut_registered(accelerator); }
  void set_command_handler(CommandHandler handler) override { return core_.set_command_handler(std::move(handler)); }
  void set_page_server(PageServer server) override { return core_.set_page_server(std::move(server)); }
  void register_scheme(const std::string& scheme, SchemeHandler handler) override { return core_.register_scheme(scheme, std::move(handler)); }
  void set_shell_policy(ShellPolicy policy) override { return core_.set_shell_policy(std::move(policy)); }
  void set_window_event_handler(std::function<void(const WindowEvent&)> handler) override { return core_.set_window_event_handler(std::move(handler)); }
  void request_exit(std::optional<int> code) override { return core_.request_exit(std::move(code)); }
  void request_restart() override { return core_.request_restart(); }
  bool restart_requested() const override { return core_.restart_requested(); }
  void emit(std::string_view name, const Json& payload) override { return core_.emit(name, payload); }
  void emit_to(std::string_view label, std::string_view name, const Json& payload) override { return core_.emit_to(label, name, payload); }

  // What the screen follows.

  core::VoidResult build_window(const std::string& label, WindowOptions options) override;
  core::VoidResult navigate(std::string_view label, const std::string& url) override;
  core::VoidResult set_position(std::string_view label, Position where) override;
  core::VoidResult set_size(std::string_view label, Size size) override;
  core::VoidResult show(std::string_view label) override;
  core::VoidResult hide(std::string_view label) override;
  core::VoidResult set_focus(std::string_view label) override;
  void expect_activation(Activation activation) override;
  core::VoidResult minimize(std::string_view label) override;
  core::VoidResult unminimize(std::string_view label) override;
  core::VoidResult set_ignore_mouse(std::string_view label, bool ignore) override;
  core::VoidResult destroy(std::string_view label) override;
  core::VoidResult set_level(std::string_view label, int level) override;
  core::VoidResult set_collection_behavior(std::string_view label, std::uint64_t behavior) override;
  core::VoidResult hide_window_buttons(std::string_view label) override;
  core::VoidResult make_key_and_front(std::string_view label) override;
  core::VoidResult set_theme(std::string_view label, std::optional<Theme> theme) override;
  core::VoidResult set_background(std::string_view label, Rgba colour) override;
  core::VoidResult set_webview_background(std::string_view label, Rgba colour) override;
  core::VoidResult eval_script(std::string_view label, const std::string& script) override;
  core::VoidResult set_app_menu(std::vector<MenuItem> menus) override;
  core::VoidResult set_dock_visible(bool visible) override;
  core::Result<std::shared_ptr<StatusItem>> create_status_item(const std::string& id) override;
  void set_page_load_handler(std::function<void(const PageLoadEvent&)> handler) override;
  int run(std::function<void(RunEvent&)> on_run_event) override;
  void open_panel(std::string_view label, OpenPanelRequest request, OpenPanelAnswer done) override;
  void save_panel(std::string_view label, std::string suggested_name, SavePanelAnswer done) override;
  void share_picker(std::string_view label, std::string path, std::optional<PageRect> anchor,
                    std::vector<ShareItem> items, SharePickerAnswer done) override;
  void clipboard_write_file(std::string path, std::optional<std::string> png, ClipboardAnswer done) override;

  struct Impl;

 private:
  GtkHost(platform::Platform platform, AppInfo info);

  // Runs a window step on the main thread: the record first, then the window on screen.
  core::VoidResult mirrored(std::string_view label, const std::function<core::VoidResult()>& record,
                            const std::function<void(Impl&, const std::string&)>& screen);

  void set_x_window_id(const std::string& label, std::uint64_t id);

  HostCore core_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex ids_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> x_ids_;
  std::function<void(const std::string&, std::uint64_t)> x_id_listener_;
};

}  // namespace kestrovia::host
