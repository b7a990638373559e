// Programs the application starts begin clean: no signal blocked or ignored, whatever the starting thread
// holds, and no descriptor of the application beyond the standard three.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "host/app_process.h"
#include "proc_view.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kNoSignals = "0000000000000000";

TEST(SpawnProgram, AChildStartsCleanWhateverItsStarterHolds) {
  // The starter blocks the interrupts, ignores SIGPIPE and holds a descriptor without close-on-exec.
  struct sigaction ignore {
  }, saved_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  core::Result<pid_t> started = core::fail(core::AppError::io("not started"));
  std::thread starter([&] {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
    started = core::spawn_program({"/bin/sleep", "60"});
  });
  starter.join();
  ::close(leaked);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ASSERT_TRUE(started) << started.error().message;
  pid_t pid = *started;

  ASSERT_TRUE(wait_runs(pid, "/bin/sleep"));
  EXPECT_EQ(proc_status_field(pid, "SigBlk"), kNoSignals);
  // The C library's own real-time signals (32 and up) are its business; the standard ones must be at
  // their default action.
  auto ignored = proc_status_field(pid, "SigIgn");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(std::stoull(*ignored, nullptr, 16) & 0x7fffffffull, 0u) << *ignored;
  // What the program opens for a moment while it starts (the loader, locale files) is its own.
  EXPECT_TRUE(kestrovia::testing::eventually([&] { return proc_descriptors(pid) == std::set<int>{0, 1, 2}; },
                                             std::chrono::seconds(10)))
      << "descriptors beyond 0, 1 and 2 stayed open";

  ::kill(pid, SIGTERM);
  auto status = core::wait_program(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

TEST(SpawnProgram, AProgramThatCannotStartIsAnError) {
  testing::TempDir dir;
  auto missing = core::spawn_program({(dir.path() / "missing").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);
  core::SpawnOptions on_path;
  on_path.search_path = true;
  EXPECT_FALSE(core::start_program_detached({"kestrovia-no-such-program", "x"}, on_path));
  EXPECT_FALSE(core::spawn_program({}));
}

// The real program: the settings opener it starts (it waits for it) holds nothing of the application, and
// the application itself blocks no interrupt, so nothing any of its threads starts inherits one blocked.
TEST(ApplicationChildren, TheSettingsOpenerGetsOnlyTheStandardDescriptorsAndNoBlockedSignal) {
  testing::TempDir dir;
  auto opener = dir.path() / "opener";
  auto pid_file = dir.path() / "opener.pid";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".tmp'\nmv '" << pid_file.string() << ".tmp' '"
           << pid_file.string() << "'\nexec /bin/sleep 60\n";
  }
  ::chmod(opener.c_str(), 0700);
  testing::AppProcess app({}, std::nullopt, {"KESTROVIA_SETTINGS_OPENER=" + opener.string()});
  ASSERT_TRUE(app.wait_ready()) << app.error();

  // The main thread blocks every signal for the moment it creates a thread (set-up still does while the
  // socket already answers): a mask that stays is the fault, one that passes is not.
  std::optional<std::string> blocked;
  const auto interrupts = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  EXPECT_TRUE(kestrovia::testing::eventually(
      [&] {
        blocked = proc_status_field(app.pid(), "SigBlk");
        return blocked && (std::stoull(*blocked, nullptr, 16) & interrupts) == 0;
      },
      std::chrono::seconds(10)))
      << blocked.value_or("no SigBlk");

  testing::IpcClient client(app.socket());
  ASSERT_TRUE(client.connected());
  Json answer;
  std::thread call([&] {
    answer = client.request(
        {{"label", "settings"}, {"cmd", "permissions_open_settings"}, {"args", {{"pane", "camera"}}}}, 60s);
  });
  auto opener_pid = wait_pid_file(pid_file);
  bool runs = opener_pid && wait_runs(*opener_pid, "/bin/sleep");
  if (runs) {
    EXPECT_EQ(proc_status_field(*opener_pid, "SigBlk"), kNoSignals);
    // The program's own start-up (the loader, locale files) opens files for a moment: what it inherited is
    // what stays once those are closed.
    EXPECT_TRUE(kestrovia::testing::eventually(
        [&] { return proc_descriptors(*opener_pid) == std::set<int>{0, 1, 2}; }, std::chrono::seconds(10)))
        << "descriptors beyond 0, 1 and 2 stayed open";
    // Ended the usual way, the opener's failure is the command's answer.
    ::kill(*opener_pid, SIGTERM);
  } else {
    if (opener_pid) ::kill(*opener_pid, SIGKILL);
    app.signal(SIGKILL);
  }
  call.join();
  ASSERT_TRUE(runs) << app.output();
  EXPECT_EQ(answer.value("err", Json()), (Json{{"kind", "capture"}, {"message", "could not open System Settings"}}))
      << answer.dump();

  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace kestrovia::linux_test
