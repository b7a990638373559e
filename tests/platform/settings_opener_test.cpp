// The settings opener: a program run with one argument and no shell, waited for.

#include "platform/linux/settings_opener.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/test_app.h"

namespace kestrovia::platform {
namespace {

using testing::TempDir;

class SettingsOpener : public ::testing::Test {
 protected:
  TempDir dir_;

  // A shell script that notes its arguments, one a line after their count, then runs `tail`.
  std::string script(const std::string& tail) {
    // The counter gives each call its own script file within one test, e.g. opener-1, opener-2
    // across the cases loop.
    auto path = dir_.path() / fmt::format("opener-{}", ++scripts_);
    // The script writes its argument count, then each argument on its own line, to the shared args
    // file before running `tail`, so one argument "x" is noted as "1\nx\n".
    std::ofstream(path) << "#!/bin/sh\n"
                        << "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \""
                        << (dir_.path() / "args").string() << "\"\n"
                        << tail << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // "<not run>" stands in when the args file cannot be read, meaning no script got as far as
  // noting its arguments.
  std::string noted() { return core::read_file(dir_.path() / "args").value_or("<not run>"); }

 private:
  int scripts_ = 0;
};

TEST_F(SettingsOpener, AnswersWhetherTheProgramExitedWithStatusZero) {
  struct Case {
    const char* tail;
    bool opened;
  };
  // `kill -KILL $$` ends the script by a signal, with no exit status, and that also counts as not
  // opened.
  const Case cases[] = {{"exit 0", true}, {"exit 1", false}, {"exit 4", false}, {"kill -KILL $$", false}};
  for (const auto& c : cases) {
    auto result = run_and_wait(script(c.tail), "x-kestrovia-settings:privacy?Privacy_Camera");
    ASSERT_TRUE(result) << c.tail << ": " << result.error().message;
    EXPECT_EQ(*result, c.opened) << c.tail;
  }
}

TEST_F(SettingsOpener, PassesTheAddressAsOneArgumentUntouched) {
  auto marker = dir_.path() / "marker";
  // The address holds a space, a semicolon, command substitution, backticks and a glob; a shell
  // would split it or run `touch` and create the marker.
  std::string address = fmt::format("a b;$(touch {}) `touch {}` *", marker.string(), marker.string());
  ASSERT_EQ(run_and_wait(script("exit 0"), address), true);
  EXPECT_EQ(noted(), "1\n" + address + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SettingsOpener, AProgramThatCannotStartIsAnIoError) {
  // A nonexistent absolute path, a bare name not found, and the empty string must each fail with
  // ENOENT.
  for (const std::string& program :
       {(dir_.path() / "missing").string(), std::string("kestrovia-no-such-opener"), std::string()}) {
    auto result = run_and_wait(program, "x");
    ASSERT_FALSE(result) << program;
    EXPECT_EQ(result.error(), core::AppError::io_errno(ENOENT)) << program;
  }
  // The file exists but has no execute bit; only the error kind is checked here, not a particular
  // errno.
  auto not_executable = dir_.path() / "plain";
  std::ofstream(not_executable) << "exit 0\n";
  ::chmod(not_executable.c_str(), 0644);
  auto result = run_and_wait(not_executable.string(), "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, core::ErrorKind::Io);
}

TEST_F(SettingsOpener, TheOpenerDoesNotInheritTheBlockedInterrupts) {
  // The application blocks SIGTERM in every thread; an opener that inherited the mask would survive this.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto result = run_and_wait(script("kill -TERM $$\nexit 0"), "x");
  // The mask is restored before any assertion can return early and leave this thread blocking
  // SIGTERM.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST(SettingsOpenerProgram, ComesFromTheEnvironmentElseXdgOpen) {
  const char* saved = std::getenv("KESTROVIA_SETTINGS_OPENER");
  // The value is copied before the environment changes, since later setenv and unsetenv calls may
  // invalidate the pointer getenv returned.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("KESTROVIA_SETTINGS_OPENER");
  EXPECT_EQ(settings_opener_from_environment(), "xdg-open");
  // An empty value falls back to xdg-open just as an unset one does.
  setenv("KESTROVIA_SETTINGS_OPENER", "", 1);
  EXPECT_EQ(settings_opener_from_environment(), "xdg-open");
  setenv("KESTROVIA_SETTINGS_OPENER", "/opt/open-settings", 1);
  EXPECT_EQ(settings_opener_from_environment(), "/opt/open-settings");
  if (restore) {
    setenv("KESTROVIA_SETTINGS_OPENER", restore->c_str(), 1);
  } else {
    unsetenv("KESTROVIA_SETTINGS_OPENER");
  }
}

}  // namespace
}  // namespace kestrovia::platform
