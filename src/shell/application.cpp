#include "shell/application.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "av/commands.h"
#include "config/app_config.h"
#include "config/file_scope.h"
#include "config/grants.h"
#include "config/page_server.h"
#include "core/lazy_library.h"
#include "core/log.h"
#include "host/gtk/gtk_host.h"
#include "media/files.h"
#include "media/media_protocol.h"
#include "overlays/bubble.h"
#include "overlays/ink.h"
#include "platform/linux/keychain.h"
#include "platform/linux/linux_platform.h"
#include "platform/media/av_util.h"
#include "platform/virtual/virtual_desktop.h"
#include "overlays/on_screen_tools.h"
#include "scroll/scroll_capture.h"
#include "services/store.h"
#include "services/updates.h"
#include "shell/app_windows.h"
#include "shell/appearance.h"
#include "shell/capture_hooks.h"
#include "shell/command_table.h"
#include "shell/dock.h"
#include "shell/fullscreen_panel.h"
#include "shell/overlay_hooks.h"
#include "shell/permissions.h"
#include "shell/run_events.h"
#include "shell/setup.h"
#include "shell/theme.h"
#include "shell/voice_hooks.h"
#include "page_api/windows.h"
#include "shortcuts/bindings.h"
#include "shortcuts/escape.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

constexpr const char* kTarget = "kestrovia_lib::shell";
constexpr size_t kContextStack = 8 * 1024 * 1024;

}  // namespace

core::Result<std::shared_ptr<const config::AppContext>> build_context_on_thread() {
  struct Slot {
    std::shared_ptr<const config::AppContext> context;
  } slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* s = static_cast<Slot*>(arg);
        s->context = std::make_shared<const config::AppContext>(config::build_context());
        return nullptr;
      },
      &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) return core::fail(core::AppError::shell("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  if (!slot.context) return core::fail(core::AppError::shell("creating the application context failed"));
  return slot.context;
}

core::Result<std::unique_ptr<Application>> Application::build(Options options) {
  std::unique_ptr<Application> a(new Application());
  a->args_ = std::move(options.args);
  bool headless = std::ranges::find(a->args_, "--headless") != a->args_.end();
  const char* display = std::getenv("DISPLAY");
  bool wants_windows = options.windowed && !headless && display && *display;
  // The web engine's page process takes longest to start of all that a first window needs: it starts
  // first, and the rest of start-up runs while it does.
  if (wants_windows) host::GtkHost::warm_up();

  auto context = build_context_on_thread();
  if (!context) return core::fail(context.error());
  a->context_ = *context;

  a->paths_ = core::Paths::from_environment();
  core::Log::set_stdout(options.log_to_stdout);
  if (auto opened = core::Log::open_file(a->paths_.log_file()); !opened) return core::fail(opened.error());

  platform::Platform platform;
  if (options.platform) {
    platform = *options.platform;
  } else {
    // A Wayland session captures through the desktop portal; otherwise the real desktop when an X server
    // answers; a virtual desktop when asked for by name.
    std::string why_not = "KESTROVIA_VIRTUAL_DESKTOP is set";
    std::optional<platform::Platform> real;
    const bool virtual_asked = std::getenv("KESTROVIA_VIRTUAL_DESKTOP") != nullptr;
    if (!virtual_asked && platform::is_wayland_session()) {
      real = platform::wayland_platform();
      core::log_info(kTarget, "desktop: the Wayland session {}, capture through the desktop portal",
                     std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "");
    } else if (!virtual_asked) {
      real = platform::linux_platform({}, &why_not);
      if (real) {
        core::log_info(kTarget, "desktop: the X11 display {}", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
      }
    }
    if (real) {
      platform = std::move(*real);
    } else {
      auto desktop = platform::VirtualDesktop::from_environment();
      if (!desktop) return core::fail(desktop.error());
      platform = (*desktop)->bundle(*desktop);
      core::log_info(kTarget, "desktop: the virtual desktop ({})", why_not);
    }
  }
  // The sentences a person reads name this desktop's own programs and keys from here on.
  platform::use_desktop_words(platform.words ? *platform.words : platform::kVirtualDesktopWords);

  // ---- settings store: the keychain (begin) ----
  // Without one given, the machine's own: the Secret Service when one runs, else a private file keychain.
  if (!platform.keychain) {
    platform.keychain = platform::linux_keychain(a->paths_.data_dir / "keychain");
    core::log_info(kTarget, "keychain: secrets go to the {}", platform.keychain->name());
  }
  // ---- settings store: the keychain (end) ----

  // FFmpeg is bound at its first use: its log is routed then, not by loading it here.
  core::lazy::when_loaded("libavutil", platform::media::route_ffmpeg_log);
  auto info = a->context_->app_information();
  host::HeadlessHost::AppInfo host_info{info.name, info.version, info.identifier};
  if (wants_windows) {
    if (auto gtk = host::GtkHost::create(platform, host_info)) {
      a->core_ = &gtk->core();
      a->host_ = std::move(gtk);
    }
  }
  bool windowed = a->host_ != nullptr;
  if (!windowed) {
    auto headless_host = std::make_unique<host::HeadlessHost>(platform, host_info);
    a->core_ = &headless_host->core();
    a->host_ = std::move(headless_host);
  }
  core::log_info(kTarget, "shell: running with the {} host", windowed ? "GTK" : "headless");
  a->runtime_ = std::make_unique<core::Runtime>();
  a->app_ = std::make_unique<host::App>(host::App{*a->host_, platform, a->states_, *a->runtime_, a->paths_});

  // Managed states. The other subsystems register theirs here as they are built.
  if (auto r = a->states_.manage(std::make_shared<WindowHooks>()); !r) return core::fail(r.error());
  auto scope = std::make_shared<config::FileScope>(a->paths_);
  if (auto r = a->states_.manage(scope); !r) return core::fail(r.error());
  // What a store write of certain keys does at once: a new theme re-themes the open regular windows, a new
  // accent choice re-applies the accent everywhere. The camera bubble joins when it is built.
  auto store_hooks = std::make_shared<services::StoreHooks>();
  store_hooks->on_theme_written = apply_theme_to_open_windows;
  store_hooks->on_accent_choice_changed = appearance_reload;
  if (auto r = a->states_.manage(store_hooks); !r) return core::fail(r.error());
  // The accent colour and the theme: the system accent is read once here, before any window exists, and the
  // window factory gets the theme, the window buttons and the accent script from their owners.
  if (auto r = appearance_setup(*a->app_); !r) return core::fail(r.error());
  if (auto hooks = a->states_.try_get<WindowHooks>()) set_theme_and_accent_hooks(*a->app_, *hooks);
  if (auto r = a->states_.manage(std::make_shared<PermissionPromptWait>()); !r) return core::fail(r.error());
  // The shell's own: its flags and delays, the Dock icon, what the window events keep.
  if (auto r = a->states_.manage(std::make_shared<ShellFlags>()); !r) return core::fail(r.error());
  if (auto r = a->states_.manage(std::make_shared<ShellTimings>(options.timings)); !r) return core::fail(r.error());
  if (auto r = a->states_.manage(std::make_shared<DockState>()); !r) return core::fail(r.error());
  if (auto r = a->states_.manage(std::make_shared<WindowEventState>()); !r) return core::fail(r.error());
  // ---- on-screen tools: saved window places (begin) ----
  if (auto hooks = a->states_.try_get<WindowHooks>()) set_window_place_hooks(*a->app_, *hooks);
  // ---- on-screen tools: saved window places (end) ----
  // The recording engine's state and its view of the application's own windows.
  if (auto r = capture_setup(*a->app_); !r) return core::fail(r.error());
  // The video encoder sessions, and the fragment repair the recording engine runs at exit.
  if (auto r = av::av_setup(*a->app_); !r) return core::fail(r.error());
  // The shortcut bindings, filled at the shortcuts' set-up step, and the shared Escape key.
  if (auto r = a->states_.manage(std::make_shared<shortcuts::Bindings>()); !r) return core::fail(r.error());
  if (auto r = a->states_.manage(std::make_shared<shortcuts::EscapeHolders>()); !r) return core::fail(r.error());
  // Drawing over a recording; its hooks are wired with the other neighbours at the setup hook.
  if (auto r = overlays::ink_setup(*a->app_); !r) return core::fail(r.error());
  if (auto r = overlays::bubble_setup(*a->app_); !r) return core::fail(r.error());
  // Picked and opened files, and the files most recently exported.
  if (auto r = media::manage_file_states(a->states_); !r) return core::fail(r.error());
  if (auto r = scroll::scroll_setup(*a->app_); !r) return core::fail(r.error());
  // The window outline's watcher.
  if (auto r = overlays::overlays_setup(*a->app_); !r) return core::fail(r.error());
  // The update flow's state; it also hooks itself into the recording engine's start and end.
  if (auto r = services::updates_register(*a->app_); !r) return core::fail(r.error());
  if (auto r = voice_setup(*a->app_); !r) return core::fail(r.error());
  if (auto hooks = a->states_.try_get<WindowHooks>()) {
    hooks->dock_show = [app = a->app_.get()](bool visible) { dock_show(*app, visible); };
    hooks->fullscreen_panel_apply = [app = a->app_.get()](const std::string& label) {
      fullscreen_panel_apply(*app, label);
    };
  }

  auto& host = *a->host_;
  host.set_page_server([](const host::HttpRequest& request) { return config::serve_page(request.path); });
  // Files are read on the blocking pool, never on the thread that carries the web view's requests.
  host.register_scheme(
      "asset", [scope, runtime = a->runtime_.get()](host::HttpRequest request, host::HttpResponder respond) {
        runtime->spawn_blocking(
            [scope, request = std::move(request), respond = std::move(respond)] { respond(scope->serve(request)); });
      });
  media::register_media_scheme(*a->app_);
  host.set_shell_policy(host::ShellPolicy{[](std::string_view op, std::string_view label, bool local) {
                                            return config::check_shell_operation(op, label, local).allowed;
                                          },
                                          [](std::string_view url) { return config::opener_url_allowed(url); }});

  a->dispatcher_ = std::make_unique<Dispatcher>(*a->app_, build_command_table());
  host.set_command_handler([d = a->dispatcher_.get()](host::PageCall call) { return d->invoke(std::move(call)); });
  host.set_window_event_handler(
      [app = a->app_.get()](const host::WindowEvent& event) { on_window_event(*app, event); });
  host.set_page_load_handler([app = a->app_.get()](const host::PageLoadEvent& event) {
    on_page_load(*app, event);
    accent_on_page_load(*app, event);
  });
  a->single_instance_ = std::move(options.single_instance);

  // The setup hook is the loop's first task, whoever else queues work before the loop runs.
  a->host_->main_thread().post([app = a.get()] { app->setup_app(); });
  // The IPC socket accepts before the setup hook's disk work, but its requests wait until the hook has run:
  // a client that connects early is answered from the application set up, never from half of it.
  if (options.ipc_path) {
    a->ipc_ = std::make_unique<host::IpcServer>(*a->core_);
    a->ipc_->hold_requests();
    if (auto listening = a->ipc_->listen(*options.ipc_path); !listening) return core::fail(listening.error());
  }
  return a;
}

Application::~Application() {
  // Launches handed over from now on find nobody; the socket goes before anything it could reach.
  if (single_instance_) single_instance_->stop();
  if (app_) stop_shell_threads(*app_);
  if (app_) appearance_teardown(*app_);
  if (app_) permissions_teardown(*app_);
  if (app_) overlays::overlays_teardown(*app_);
  if (app_) scroll::scroll_teardown(*app_);
  if (app_) overlays::ink_teardown(*app_);
  if (app_) capture_teardown(*app_);
  if (ipc_) ipc_->stop();
  if (runtime_) runtime_->shutdown();
}

int Application::run() {
  if (single_instance_) {
    // The setup hook is queued already, so a launch handed over early finds the application set up.
    auto served = single_instance_->serve([app = app_.get()](host::SingleInstance::Message message) {
      app->runtime.spawn([app, message = std::move(message)] { 
        on_second_instance(*app, message.args, message.cwd, message.activation);
      });
    });
    if (!served) core::log_warn(kTarget, "single-instance: launches are not handed over: {}", served.error().message);
  }
  int code = host_->run([this](host::RunEvent& event) { on_run_event(event); });
  if (setup_error_) {
    core::log_error(kTarget, "Kestrovia could not start: {}", setup_error_->message);
    std::fprintf(stderr, "Kestrovia could not start: %s\n", setup_error_->message.c_str());
    return 1;
  }
  return code;
}

void Application::setup_app() {
  auto done = shell::setup_app(*app_, args_);
  if (done && ipc_) ipc_->release_requests();
  if (!done) {
    // Start-up ends here: the loop stops without run events, the way a failed build of the shell would.
    setup_error_ = done.error();
    host_->main_thread().stop();
  }
}

void Application::on_run_event(host::RunEvent& event) {
  shell::on_run_event(*app_, event);
  if (event.kind == host::RunEvent::Kind::Exit && ipc_) ipc_->stop();
}

}  // namespace kestrovia::shell
