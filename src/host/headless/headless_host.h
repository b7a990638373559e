/*
 * Declares a Host implementation whose every override forwards to one HostCore member, passing its
 * arguments through and returning the core's result unchanged. The core is built from a reference
 * to this host, the platform and the app info. No state lives here besides the core itself. The
 * core() accessor exposes the core directly for callers that need more than the Host interface.
 */
#pragma once

#include "host/host_core.h"

namespace kestrovia::host {

// The host for machines without a display and for tests: windows are records only, kept by the host
// core, and pages are clients of the IPC socket or of TestApp.
class HeadlessHost : public Host {
 public:
  using AppInfo = HostCore::AppInfo;

  // The core receives *this while this object is still being constructed, and the platform and
  // info are moved in.
  HeadlessHost(platform::Platform platform, AppInfo info) : core_(*this, std::move(platform), std::move(info)) {}

  // Direct access for code that works on a HostCore itself, such as IpcServer, which takes a
  // HostCore reference.
  HostCore& core() { return core_; }

  // Host, every step carried out by the core.
  core::MainThread& main_thread() override { return core_.main_thread(); }
  std::string local_origin() const override { return core_.local_origin(); }
  // The window options are moved into the core, and any failure comes back as the core's
  // VoidResult.
  core::VoidResult build_window(const std::string& label, WindowOptions options) override { return core_.build_window(label, std::move(options)); }
  // Label lookups take a string_view and pass it on as it is, without building a string here.
  std::optional<WindowInfo> window(std::string_view label) override { return core_.window(label); }
  std::vector<WindowInfo> windows() override { return core_.windows(); }
  core::Result<std::string> current_url(std::string_view label) override { return core_.current_url(label); }
  core::VoidResult navigate(std::string_view label, const std::string& url) override { return core_.navigate(label, url); }
  // Position and Size are moved into the core, like the other value arguments below.
  core::VoidResult set_position(std::string_view label, Position where) override { return core_.set_position(label, std::move(where)); }
  core::VoidResult set_size(std::string_view label, Size size) override { return core_.set_size(label, std::move(size)); }
  core::VoidResult show(std::string_view label) override { return core_.show(label); }
  core::VoidResult hide(std::string_view label) override { return core_.hide(label); }
  core::VoidResult set_focus(std::string_view label) override { return core_.set_focus(label); }
  core::VoidResult minimize(std::string_view label) override { return core_.minimize(label); }
  core::VoidResult unminimize(std::string_view label) override { return core_.unminimize(label); }
  core::VoidResult set_ignore_mouse(std::string_view label, bool ignore) override { return core_.set_ignore_mouse(label, ignore); }
  core::VoidResult close(std::string_view label) override { return core_.close(label); }
  core::VoidResult destroy(std::string_view label) override { return core_.destroy(label); }
  std::optional<NativeWindow> native(std::string_view label) override { return core_.native(label); }
  core::VoidResult set_level(std::string_view label, int level) override { return core_.set_level(label, level); }
  core::VoidResult set_collection_behavior(std::string_view label, std::uint64_t behavior) override { return core_.set_collection_behavior(label, behavior); }
  core::VoidResult hide_window_buttons(std::string_view label) override { return core_.hide_window_buttons(label); }
  core::VoidResult make_key_and_front(std::string_view label) override { return core_.make_key_and_front(label); }
  core::VoidResult set_title_bar_appearance(std::string_view label, std::optional<Theme> theme) override { return core_.set_title_bar_appearance(label, std::move(theme)); }
  core::VoidResult set_theme(std::string_view label, std::optional<Theme> theme) override { return core_.set_theme(label, std::move(theme)); }
  core::Result<Theme> window_theme(std::string_view label) override { return core_.window_theme(label); }
  core::VoidResult set_background(std::string_view label, Rgba colour) override { return core_.set_background(label, std::move(colour)); }
  core::VoidResult set_webview_background(std::string_view label, Rgba colour) override { return core_.set_webview_background(label, std::move(colour)); }
  core::Result<double> scale_factor(std::string_view label) override { return core_.scale_factor(label); }
  core::Result<std::pair<std::int32_t, std::int32_t>> outer_position(std::string_view label) override { return core_.outer_position(label); }
  core::Result<std::pair<std::uint32_t, std::uint32_t>> outer_size(std::string_view label) override { return core_.outer_size(label); }
  core::VoidResult eval_script(std::string_view label, const std::string& script) override { return core_.eval_script(label, script); }
  // The menu list is moved, so the caller's vector is given up to the core.
  core::VoidResult set_app_menu(std::vector<MenuItem> menus) override { return core_.set_app_menu(std::move(menus)); }
  // Handlers given to the add_ and set_ methods are moved into the core, which keeps them.
  // Returning a void call simply forwards it.
  void add_menu_handler(std::function<void(const std::string& id)> handler) override { return core_.add_menu_handler(std::move(handler)); }
  core::VoidResult set_dock_visible(bool visible) override { return core_.set_dock_visible(visible); }
  // The status item is a shared_ptr, so the caller and the core both hold it. status_item returns
  // whatever pointer the core gives, possibly empty.
  core::Result<std::shared_ptr<StatusItem>> create_status_item(const std::string& id) override { return core_.create_status_item(id); }
  std::shared_ptr<StatusItem> status_item(std::string_view id) override { return core_.status_item(id); }
  // Registering, removing and querying a shortcut all key on the accelerator text exactly as
  // given.
  core::VoidResult register_global_shortcut(const std::string& accelerator, std::function<void(bool pressed)> handler) override { return core_.register_global_shortcut(accelerator, std::move(handler)); }
  core::VoidResult unregister_global_shortcut(const std::string& accelerator) override { return core_.unregister_global_shortcut(accelerator); }
  bool global_shortcut_registered(const std::string& accelerator) override { return core_.global_shortcut_registered(accelerator); }
  void set_command_handler(CommandHandler handler) override { return core_.set_command_handler(std::move(handler)); }
  void set_page_server(PageServer server) override { return core_.set_page_server(std::move(server)); }
  void register_scheme(const std::string& scheme, SchemeHandler handler) override { return core_.register_scheme(scheme, std::move(handler)); }
  void set_shell_policy(ShellPolicy policy) override { return core_.set_shell_policy(std::move(policy)); }
  void set_window_event_handler(std::function<void(const WindowEvent&)> handler) override { return core_.set_window_event_handler(std::move(handler)); }
  void set_page_load_handler(std::function<void(const PageLoadEvent&)> handler) override { return core_.set_page_load_handler(std::move(handler)); }
  // The answers for panels, shares and the clipboard arrive through the moved callbacks whenever
  // the core calls them, so none of these methods waits for the user.
  void open_panel(std::string_view label, OpenPanelRequest request, OpenPanelAnswer done) override { return core_.open_panel(label, std::move(request), std::move(done)); }
  void save_panel(std::string_view label, std::string suggested_name, SavePanelAnswer done) override { return core_.save_panel(label, std::move(suggested_name), std::move(done)); }
  // Every share argument, including the optional anchor and the item list, is moved into the core.
  void share_picker(std::string_view label, std::string path, std::optional<PageRect> anchor, std::vector<ShareItem> items, SharePickerAnswer done) override { return core_.share_picker(label, std::move(path), std::move(anchor), std::move(items), std::move(done)); }
  void clipboard_write_file(std::string path, std::optional<std::string> png, ClipboardAnswer done) override { return core_.clipboard_write_file(std::move(path), std::move(png), std::move(done)); }
  // The exit code stays optional all the way into the core.
  void request_exit(std::optional<int> code) override { return core_.request_exit(std::move(code)); }
  void request_restart() override { return core_.request_restart(); }
  // A const query answered by the core's const method.
  bool restart_requested() const override { return core_.restart_requested(); }
  // Returns the core's int result. The run-event callback is moved into the core.
  int run(std::function<void(RunEvent&)> on_run_event) override { return core_.run(std::move(on_run_event)); }
  // Events pass their name and payload to the core by reference.
  void emit(std::string_view name, const Json& payload) override { return core_.emit(name, payload); }
  void emit_to(std::string_view label, std::string_view name, const Json& payload) override { return core_.emit_to(label, name, payload); }

 private:
  // The only member and the target of every override.
  HostCore core_;
};

}  // namespace kestrovia::host
