#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "core/log.h"
#include "host/single_instance.h"
#include "shell/application.h"
#include "shell/run_events.h"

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

std::string working_folder() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return buffer.data();
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// The user's running copy takes this launch, or this copy becomes the running copy. A socket that cannot
// be claimed leaves this copy running on its own.
std::optional<std::shared_ptr<host::SingleInstance>> claim_single_instance(int argc, char** argv) {
  host::SingleInstance::Message mine{{argv, argv + argc}, working_folder()};
  auto socket = host::SingleInstance::socket_path(core::Paths::from_environment());
  auto claimed = host::SingleInstance::claim(socket, mine);
  if (!claimed) {
    core::log_warn("kestrovia_lib::single_instance", "single-instance: running without it: {}", claimed.error().message);
    return std::shared_ptr<host::SingleInstance>();
  }
  if (claimed->handed_over()) return std::nullopt;
  return std::shared_ptr<host::SingleInstance>(std::move(claimed->owner));
}

// The program (the running one, or the one an update installed) with the same arguments, in this process,
// once everything of this run has ended. An installed program that cannot be run leaves the running one.
int restart(char** argv, const sigset_t& original_mask) {
  pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);
  auto program = restart_program();
  ::execv(program.c_str(), argv);
  if (program != "/proc/self/exe") {
    std::fprintf(stderr, "Kestrovia could not start %s: %s\n", program.c_str(), std::strerror(errno));
    ::execv("/proc/self/exe", argv);
  }
  std::fprintf(stderr, "Kestrovia could not restart: %s\n", std::strerror(errno));
  return 1;
}

// Every client of the IPC socket and every capture being served holds a descriptor, and the usual soft
// limit of 1024 runs out under many clients; the hard limit is the process's own to take. It is capped
// so that code which walks every possible descriptor stays quick.
void raise_descriptor_limit() {
  constexpr rlim_t kWanted = 65536;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t target = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(limit.rlim_max, kWanted);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    limit.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// WebKit's allocator starts a thread of its own while the program loads, before any line of ours runs, so
// that thread does not block the interrupts and takes them: from there they are passed on to the thread
// that handles them. One that comes before that thread runs is kept for it.
std::atomic<int> early_interrupt{0};
std::atomic<pthread_t> interrupt_thread{0};

extern "C" void pass_interrupt_on(int sig) {
  early_interrupt.store(sig);
  if (pthread_t thread = interrupt_thread.load()) pthread_kill(thread, sig);
}

}  // namespace

int run_app(int argc, char** argv) {
  raise_descriptor_limit();

  // Interrupts become an orderly quit; they are taken by one thread, so block them before any other
  // thread starts.
  sigset_t signals, original_mask;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, &original_mask);
  struct sigaction pass {};
  pass.sa_handler = pass_interrupt_on;
  pass.sa_flags = SA_RESTART;
  sigemptyset(&pass.sa_mask);
  sigaction(SIGINT, &pass, nullptr);
  sigaction(SIGTERM, &pass, nullptr);

  // Before anything else starts: a second launch hands over to the running copy and ends at once.
  auto instance = claim_single_instance(argc, argv);
  if (!instance) return 0;

  Cli cli = parse_cli(argc, argv);
  Application::Options options;
  options.args = cli.args;
  options.ipc_path = cli.ipc_path;
  options.windowed = true;
  options.single_instance = *instance;
  auto app = Application::build(std::move(options));
  if (!app) {
    std::fprintf(stderr, "Kestrovia could not start: %s\n", app.error().message.c_str());
    return 1;
  }

  std::thread interrupts([&signals, host = &(*app)->host()] {
    interrupt_thread.store(pthread_self());
    int sig = 0;
    if (early_interrupt.load() != 0 || (sigwait(&signals, &sig) == 0 && sig != SIGUSR2)) host->request_exit(0);
  });
  int code = (*app)->run();
  bool restarting = (*app)->host().restart_requested();
  // Wake the signal thread if the loop ended another way.
  pthread_kill(interrupts.native_handle(), SIGTERM);
  interrupts.join();
  app->reset();
  if (*instance) (*instance)->stop();
  if (restarting) {
    core::Log::close_file();
    return restart(argv, original_mask);
  }
  return code;
}

}  // namespace kestrovia::shell
