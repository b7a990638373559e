#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "host/single_instance.h"
#include "shell/application.h"
#include "page_api/restart.h"
#include "shell/cli.h"

namespace kestrovia::shell {

namespace {

std::string working_folder() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return buffer.data();
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// The token the desktop started this launch with, for the window the launch is to bring forward.
std::string launch_activation() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* token = std::getenv(name); token && *token) return token;
  }
  return {};
}

// The user's running copy takes this launch, or this copy becomes the running copy. A socket that cannot
// be claimed leaves this copy running on its own.
std::optional<std::shared_ptr<host::SingleInstance>> claim_single_instance(int argc, char** argv) {
  host::SingleInstance::Message mine{{argv, argv + argc}, working_folder(), launch_activation()};
  auto socket = host::SingleInstance::socket_path(core::Paths::from_environment());
  auto claimed = host::SingleInstance::claim(socket, mine);
  if (!claimed) {
    core::log_warn("kestrovia_lib::single_instance", "single-instance: running without it: {}",
                   claimed.error().message);
    return std::shared_ptr<host::SingleInstance>();
  }
  if (claimed->handed_over()) return std::nullopt;
  return std::shared_ptr<host::SingleInstance>(std::move(claimed->owner));
}

// The program (the running one, or the one an update installed) with the same arguments, in this process,
// once everything of this run has ended. An installed program that cannot be run leaves the running one.
int restart(char** argv) {
  auto program = page_api::restart_program();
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

// Interrupts become an orderly quit. Their handler only writes a byte into a pipe that one thread reads.
// They are never blocked: a blocked signal is inherited by every thread and by every program that any
// thread starts, libraries' own included, and such a program could then not be interrupted or ended.
// A byte 1 is an interrupt; 0 only wakes the reader when the loop ended another way.
int interrupt_pipe[2] = {-1, -1};

extern "C" void note_interrupt(int) {
  int saved = errno;
  const char interrupt = 1;
  (void)!::write(interrupt_pipe[1], &interrupt, 1);
  errno = saved;
}

// An interrupt that comes before the reading thread runs waits in the pipe for it.
void take_interrupts() {
  if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0) return;
  // The handler never waits on a full pipe.
  ::fcntl(interrupt_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction note {};
  note.sa_handler = note_interrupt;
  note.sa_flags = SA_RESTART;
  sigemptyset(&note.sa_mask);
  sigaction(SIGINT, &note, nullptr);
  sigaction(SIGTERM, &note, nullptr);
}

// True for an interrupt, false when woken for the end or when there is no pipe.
bool wait_interrupt() {
  if (interrupt_pipe[0] < 0) return false;
  char byte = 0;
  ssize_t n;
  while ((n = ::read(interrupt_pipe[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1 && byte == 1;
}

void wake_interrupt_reader() {
  if (interrupt_pipe[1] < 0) return;
  const char wake = 0;
  (void)!::write(interrupt_pipe[1], &wake, 1);
}

}  // namespace

int run_app(int argc, char** argv) {
  raise_descriptor_limit();

  take_interrupts();

  // `--help`, `--version` and a command line that cannot be read end here, before any other copy is asked.
  auto line = parse_command_line(argc, argv);
  if (!line.options) return line.exit_code;

  // Before anything else starts: a second launch hands over to the running copy and ends at once.
  auto instance = claim_single_instance(argc, argv);
  if (!instance) return 0;

  // GTK takes DESKTOP_STARTUP_ID for the first window itself; a Wayland desktop's token goes to that window
  // the same way, and the programs this one starts do not inherit it.
  std::string own_token;
  if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN")) {
    own_token = token;
    ::unsetenv("XDG_ACTIVATION_TOKEN");
  }

  Application::Options options;
  options.args = line.options->args;
  if (line.options->ipc_path) options.ipc_path = std::filesystem::path(*line.options->ipc_path);
  options.windowed = true;
  options.single_instance = *instance;
  auto app = Application::build(std::move(options));
  if (!app) {
    std::fprintf(stderr, "Kestrovia could not start: %s\n", app.error().message.c_str());
    return 1;
  }

  if (!own_token.empty()) (*app)->host().expect_activation(host::Activation{.startup_id = own_token});

  std::thread interrupts([host = &(*app)->host()] {
    if (wait_interrupt()) host->request_exit(0);
  });
  int code = (*app)->run();
  bool restarting = (*app)->host().restart_requested();
  wake_interrupt_reader();
  interrupts.join();
  app->reset();
  if (*instance) (*instance)->stop();
  if (restarting) {
    core::Log::close_file();
    return restart(argv);
  }
  return code;
}

}  // namespace kestrovia::shell
