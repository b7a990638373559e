#pragma once

#include <atomic>
#include <memory>

#include "host/headless/headless_host.h"

namespace kestrovia::host {

// The host on a desktop: every window is a GTK window holding a WebKit web view, and the GTK main loop is
// the application's main thread. It keeps the headless host's window records (so the IPC socket answers
// the same listings and its requests act on the real windows) and mirrors each of their steps on screen.
// No GTK header reaches the code that includes this one.
class GtkHost : public HeadlessHost {
 public:
  // nullptr when no display can be opened. Call on the thread that will run the loop.
  static std::unique_ptr<GtkHost> create(platform::Platform platform, AppInfo info);
  ~GtkHost() override;

  core::VoidResult build_window(const std::string& label, WindowOptions options) override;
  core::VoidResult navigate(std::string_view label, const std::string& url) override;
  core::VoidResult set_position(std::string_view label, Position where) override;
  core::VoidResult set_size(std::string_view label, Size size) override;
  core::VoidResult show(std::string_view label) override;
  core::VoidResult hide(std::string_view label) override;
  core::VoidResult set_focus(std::string_view label) override;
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

 protected:
  bool native_shell_operation(const std::string& label, const std::string& op, const Json& args,
                              const Responder& respond) override;

 private:
  GtkHost(platform::Platform platform, AppInfo info);

  // Runs a window step on the main thread: the record first, then the window on screen.
  core::VoidResult mirrored(std::string_view label, const std::function<core::VoidResult()>& record,
                            const std::function<void(Impl&, const std::string&)>& screen);

  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovia::host
