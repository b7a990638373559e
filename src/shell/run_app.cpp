#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

#include "core/log.h"
#include "shell/application.h"

namespace kestrovia::shell {

namespace {

struct Cli {
  std::vector<std::string> args;
  std::optional<std::filesystem::path> ipc_path;
};

Cli parse_cli(int argc, char** argv) {
  Cli cli;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--headless-ipc" && i + 1 < argc) {
      cli.ipc_path = argv[++i];
      continue;
    }
    cli.args.push_back(std::move(arg));
  }
  return cli;
}

}  // namespace

int run_app(int argc, char** argv) {
  // Interrupts become an orderly quit; they are taken by one thread, so block them before any other
  // thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Cli cli = parse_cli(argc, argv);
  Application::Options options;
  options.args = cli.args;
  options.ipc_path = cli.ipc_path;
  auto app = Application::build(std::move(options));
  if (!app) {
    std::fprintf(stderr, "Kestrovia could not start: %s\n", app.error().message.c_str());
    return 1;
  }
  core::log_info("kestrovia_lib::shell", "shell: running with the headless host");

  std::thread interrupts([&signals, host = &(*app)->host()] {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0 && sig != SIGUSR2) host->request_exit(0);
  });
  int code = (*app)->run();
  // Wake the signal thread if the loop ended another way.
  pthread_kill(interrupts.native_handle(), SIGTERM);
  interrupts.join();
  app->reset();
  return code;
}

}  // namespace kestrovia::shell
