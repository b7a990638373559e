// The program's life as the user sees it from outside: a second launch, the menu's Quit, the last window
// closing, a relaunch.

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host/app_process.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

struct Launch {
  std::optional<int> status;  // none: still running at the deadline (then killed)
  std::string output;
};

// The program started again by the same user (the same HOME and folders as `first`), with these
// arguments after the program path; waits for it to end.
Launch launch_again(const AppProcess& first, std::vector<std::string> args) {
  Launch result;
  pid_t pid = -1;
  int out_fd = -1;
  if (spawn_kestrovia(first.home(), args, pid, out_fd) != 0) return result;
  auto deadline = Clock::now() + kProcessDeadline;
  char chunk[4096];
  for (;;) {
    pollfd p{out_fd, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    ssize_t n = ::read(out_fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(out_fd);
  // Its output has ended; the process itself ends a moment later.
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(1ms);
  }
  result.status = status;
  return result;
}

bool has_window(IpcClient& client, std::string_view label) {
  // No answer (a connection that ends, as with a relaunch under way) counts as no window.
  const Json answer = client.request({{"host", "windows"}});
  const Json windows = answer.is_object() ? answer.value("ok", Json::array()) : Json::array();
  for (const auto& w : windows) {
    if (w.value("label", "") == label) return true;
  }
  return false;
}

bool eventually(const std::function<bool()>& done) {
  auto deadline = Clock::now() + kProcessDeadline;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(SecondLaunch, HandsOverToTheRunningCopyAndEndsAtOnce) {
  AppProcess first({"--background"});
  ASSERT_TRUE(first.wait_ready()) << first.error();
  IpcClient client(first.socket());
  ASSERT_TRUE(client.connected());

  // Even with the running copy's own IPC socket among its arguments: it ends before reaching for it.
  auto quiet = launch_again(first, {"--headless-ipc", first.socket().string(), "--background"});
  ASSERT_TRUE(quiet.status) << quiet.output;
  EXPECT_TRUE(WIFEXITED(*quiet.status) && WEXITSTATUS(*quiet.status) == 0) << *quiet.status << quiet.output;
  EXPECT_EQ(quiet.output.find("ipc: listening"), std::string::npos) << quiet.output;
  // Nothing announces a hand-over that opened nothing: on a busy machine the running copy may not have
  // acted on it yet, which lets a fault pass, never fails a working program.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(has_window(client, "home"));

  auto plain = launch_again(first, {});
  ASSERT_TRUE(plain.status) << plain.output;
  EXPECT_TRUE(WIFEXITED(*plain.status) && WEXITSTATUS(*plain.status) == 0) << plain.output;
  EXPECT_TRUE(eventually([&] { return has_window(client, "home"); }));
}

TEST(AppLifecycle, ClosingTheLastWindowKeepsRunningAndQuitFromTheMenuExitsWithZero) {
  AppProcess app;
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient client(app.socket());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(eventually([&] { return has_window(client, "home"); }));
  EXPECT_TRUE(client.request({{"host", "close"}, {"label", "home"}}).contains("ok"));
  // Still running, without a window.
  EXPECT_EQ(client.request({{"host", "windows"}})["ok"], Json::array());
  // The answer may lose the race with the exit it starts; the exit status tells.
  ASSERT_TRUE(client.send_text(R"({"id":"q","host":"menu","item":"app.quit"})"
                               "\n"));
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(AppLifecycle, RelaunchStartsTheSameProgramAgainWithItsArguments) {
  AppProcess app;
  ASSERT_TRUE(app.wait_ready()) << app.error();
  {
    IpcClient client(app.socket());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.request({{"label", "home"}, {"cmd", "app_relaunch"}, {"args", Json::object()}})["ok"],
              Json(nullptr));
    // The connection ends with the old run.
    EXPECT_EQ(client.next_line(Clock::now() + kProcessDeadline), std::nullopt);
  }
  std::unique_ptr<IpcClient> again;
  ASSERT_TRUE(eventually([&] {
    again = std::make_unique<IpcClient>(app.socket());
    return again->connected() && has_window(*again, "home");
  })) << app.output();
  // The same process, started anew: its log says so twice.
  auto out = app.output();
  EXPECT_NE(out.find("ipc: listening"), out.rfind("ipc: listening")) << out;

  ASSERT_TRUE(again->send_text(R"({"id":"q","host":"menu","item":"app.quit"})"
                               "\n"));
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace kestrovia::testing
