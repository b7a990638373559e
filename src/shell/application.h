#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/state_registry.h"
#include "host/app.h"
#include "host/headless/headless_host.h"
#include "host/headless/ipc_server.h"
#include "host/single_instance.h"
#include "platform/platform.h"
#include "shell/dispatcher.h"
#include "page_api/flags.h"

namespace kestrovia::config {
struct AppContext;
}

namespace kestrovia::shell {

using namespace page_api;

// The application put together: configuration, log, host, states, dispatcher. `run` drives it until the
// final exit. The program's entry and the tests' TestApp both start it through here.
class Application {
 public:
  struct Options {
    std::vector<std::string> args;                      // the command-line arguments after the program name
    std::optional<platform::Platform> platform;         // default: the virtual desktop of the environment
    std::optional<std::filesystem::path> ipc_path;      // the headless host's IPC socket
    bool log_to_stdout = true;
    // Real windows (the GTK host) when a display is there and "--headless" is not among the arguments; the
    // program asks for them, tests in process keep the headless host.
    bool windowed = false;
    // The socket this copy claimed as the user's running copy; launches handed over on it reach the
    // application once it runs. None: no single-instance listener (tests that build several applications).
    std::shared_ptr<host::SingleInstance> single_instance;
    ShellTimings timings;
  };

  static core::Result<std::unique_ptr<Application>> build(Options options);
  ~Application();

  // Runs the setup hook and then the event loop on the calling thread, which becomes the main thread.
  int run();

  // The host core: the window records and what scripts and tests do through the IPC socket.
  host::HostCore& host() { return *core_; }
  host::App& app() { return *app_; }
  const config::AppContext& context() const { return *context_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  Application() = default;
  void setup_app();
  void on_run_event(host::RunEvent& event);

  std::vector<std::string> args_;
  std::shared_ptr<const config::AppContext> context_;
  core::Paths paths_;
  core::StateRegistry states_;
  std::unique_ptr<core::Runtime> runtime_;
  std::unique_ptr<host::Host> host_;
  host::HostCore* core_ = nullptr;
  std::unique_ptr<host::App> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<host::IpcServer> ipc_;
  std::shared_ptr<host::SingleInstance> single_instance_;
  std::optional<core::AppError> setup_error_;
};

// Builds the application context on a thread of its own with an 8 MiB stack.
core::Result<std::shared_ptr<const config::AppContext>> build_context_on_thread();

// The program's run function: never returns to its caller's logic; answers the process exit status.
int run_app(int argc, char** argv);

}  // namespace kestrovia::shell
