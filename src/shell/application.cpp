#include "shell/application.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "config/app_config.h"
#include "config/file_scope.h"
#include "config/grants.h"
#include "config/page_server.h"
#include "core/log.h"
#include "platform/virtual/virtual_desktop.h"
#include "shell/command_table.h"
#include "shell/windows.h"

namespace kestrovia::shell {

namespace {

constexpr const char* kTarget = "kestrovia_lib::shell";
constexpr size_t kContextStack = 8 * 1024 * 1024;

bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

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
    auto desktop = platform::VirtualDesktop::from_environment();
    if (!desktop) return core::fail(desktop.error());
    platform = (*desktop)->bundle(*desktop);
  }

  auto info = a->context_->app_information();
  a->host_ = std::make_unique<host::HeadlessHost>(platform, host::HeadlessHost::AppInfo{info.name, info.version, info.identifier});
  a->runtime_ = std::make_unique<core::Runtime>();
  a->app_ = std::make_unique<host::App>(host::App{*a->host_, platform, a->states_, *a->runtime_, a->paths_});

  // Managed states. The other subsystems register theirs here as they are built.
  if (auto r = a->states_.manage(std::make_shared<WindowHooks>()); !r) return core::fail(r.error());
  auto scope = std::make_shared<config::FileScope>(a->paths_);
  if (auto r = a->states_.manage(scope); !r) return core::fail(r.error());

  auto& host = *a->host_;
  host.set_page_server([](const host::HttpRequest& request) { return config::serve_page(request.path); });
  // Files are read on the blocking pool, never on the thread that carries the web view's requests.
  host.register_scheme("asset", [scope, runtime = a->runtime_.get()](host::HttpRequest request,
                                                                     host::HttpResponder respond) {
    runtime->spawn_blocking([scope, request = std::move(request), respond = std::move(respond)] {
      respond(scope->serve(request));
    });
  });
  host.set_shell_policy(host::ShellPolicy{
      [](std::string_view op, std::string_view label, bool local) {
        return config::check_shell_operation(op, label, local).allowed;
      },
      [](std::string_view url) { return config::opener_url_allowed(url); }});

  a->dispatcher_ = std::make_unique<Dispatcher>(*a->app_, build_command_table());
  host.set_command_handler([d = a->dispatcher_.get()](host::PageCall call) { return d->invoke(std::move(call)); });

  if (options.ipc_path) {
    a->ipc_ = std::make_unique<host::IpcServer>(host);
    if (auto listening = a->ipc_->listen(*options.ipc_path); !listening) return core::fail(listening.error());
  }
  return a;
}

Application::~Application() {
  if (ipc_) ipc_->stop();
  if (runtime_) runtime_->shutdown();
}

int Application::run() {
  host_->main_thread().post([this] { setup_app(); });
  return host_->run([this](host::RunEvent& event) { on_run_event(event); });
}

void Application::setup_app() {
  // The first window: none when started in the background, else the home window.
  if (!has_arg(args_, "--background")) {
    if (auto opened = open_window(*app_, WindowKind::Home, "home", std::nullopt); !opened) {
      core::log_error(kTarget, "shell: could not open the home window: {}", opened.error().message);
    }
  }
}

void Application::on_run_event(host::RunEvent& event) {
  switch (event.kind) {
    case host::RunEvent::Kind::ExitRequested:
      // The last window closing asks to exit without a code: the application keeps running.
      if (!event.exit_code) event.prevent_exit();
      break;
    case host::RunEvent::Kind::Exit:
      if (ipc_) ipc_->stop();
      break;
    default:
      break;
  }
}

}  // namespace kestrovia::shell
