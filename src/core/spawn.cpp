#include "core/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace kestrovia::core {

namespace {

// posix_spawn attributes and file actions, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<pid_t> spawn_program(const std::vector<std::string>& args, const SpawnOptions& options) {
  if (args.empty() || args[0].empty()) return fail(AppError::io_errno(EINVAL));
  SpawnSetup setup;
  // A child inherits the mask of the thread that starts it and every ignored signal; a dialog that cannot
  // be sent SIGTERM, or a program that ignores SIGPIPE, is not what it expects.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  if (posix_spawnattr_setsigmask(&setup.attr, &none) != 0 || posix_spawnattr_setsigdefault(&setup.attr, &all) != 0 ||
      posix_spawnattr_setflags(&setup.attr, flags) != 0) {
    return fail(AppError::io_errno(EINVAL));
  }
  auto* actions = &setup.actions;
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  if (!options.working_folder.empty())
    step(posix_spawn_file_actions_addchdir_np(actions, options.working_folder.c_str()));
  if (options.null_input) step(posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0));
  if (options.null_output) step(posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0));
  if (options.null_errors) step(posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0));
  // A descriptor opened by a library without close-on-exec (or by another thread at this very moment)
  // must not reach the child either.
  step(posix_spawn_file_actions_addclosefrom_np(actions, 3));
  if (rc != 0) return fail(AppError::io_errno(rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  rc = options.search_path ? posix_spawnp(&pid, argv[0], actions, &setup.attr, argv.data(), environ)
                           : posix_spawn(&pid, argv[0], actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return fail(AppError::io_errno(rc));
  return pid;
}

Result<int> wait_program(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(AppError::io_errno(errno));
  }
  return status;
}

VoidResult start_program_detached(const std::vector<std::string>& args, SpawnOptions options) {
  options.new_session = true;
  auto pid = spawn_program(args, options);
  if (!pid) return fail(pid.error());
  try {
    std::thread([child = *pid] { (void)wait_program(child); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the program runs all the same, and is reaped when this process ends.
  }
  return {};
}

}  // namespace kestrovia::core
