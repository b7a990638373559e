// Keeping an enabled login item pointed at the running copy, and the pages' switch of the item.

#include "shell/login_item.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/log.h"
#include "host/app_process.h"
#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

using testing::TestApp;

// path_inside compares whole components. So /tmpfoo is not inside /tmp, and a trailing slash on
// the folder changes nothing. A path equal to the folder counts as inside, an empty folder holds
// nothing, and / holds everything.
TEST(LoginItemPlace, InsideComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  const Case cases[] = {
      {"/tmp/x/kestrovia", "/tmp", true},
      {"/tmp/x/kestrovia", "/tmp/", true},
      {"/tmpfoo/kestrovia", "/tmp", false},
      {"/var/tmp/kestrovia", "/tmp", false},
      {"/tmp", "/tmp", true},
      {"/private/tmp/a/k", "/private/tmp", true},
      {"/home/u/t/k", "/home/u/t", true},
      {"/home/u/t2/k", "/home/u/t", false},
      {"/opt/kestrovia", "", false},
      {"/opt/kestrovia", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;

  // lasting_place is false under the given temporary folder, and also under /tmp or /private/tmp
  // whatever that folder is. /tmpfs-apps is lasting because tmpfs-apps is a different component
  // from tmp.
  EXPECT_TRUE(lasting_place("/opt/Kestrovia/kestrovia", "/home/u/tmp"));
  EXPECT_TRUE(lasting_place("/tmpfs-apps/kestrovia", "/home/u/tmp"));
  EXPECT_FALSE(lasting_place("/home/u/tmp/kestrovia", "/home/u/tmp"));
  // Whether or not the .. is resolved, the path stays under /home/u/tmp, so it is not lasting.
  EXPECT_FALSE(lasting_place("/home/u/tmp/../tmp/kestrovia", "/home/u/tmp/"));
  EXPECT_FALSE(lasting_place("/tmp/kestrovia", "/home/u/tmp"));
  EXPECT_FALSE(lasting_place("/private/tmp/kestrovia", "/home/u/tmp"));
}

// The running test program stands for the application: it lies outside the temporary folders wherever the
// build is, unless the build itself is in one.
class Repoint : public ::testing::Test {
 protected:
  // Takes the path the login item reports for the running program. In a temporary folder every
  // repoint would do nothing, so such runs are skipped rather than failed.
  void SetUp() override {
    auto running = item().program();
    ASSERT_TRUE(running);
    program_ = *running;
    if (!lasting_place(program_, happ().paths.temp_dir)) GTEST_SKIP() << "the build lies in a temporary folder";
  }

  host::App& happ() { return app_.application().app(); }
  platform::XdgAutostart& item() { return app_.desktop().login_item(); }
  std::filesystem::path entry() { return item().entry_path(); }
  std::string entry_text() { return core::read_file(entry()).value_or("<none>"); }
  void write_entry(const std::string& text) {
    std::filesystem::create_directories(entry().parent_path());
    // A failed ASSERT in this void helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(core::write_file_atomic(entry(), text));
  }
  std::string entry_for(const std::string& exec) {
    // Varies only the Exec line, so each case differs from a correct entry in one place.
    return fmt::format("[Desktop Entry]\nType=Application\nName=Kestrovia\nExec={}\nTerminal=false\n", exec);
  }
  void repoint() {
    // Runs the repoint on the app's main thread and returns once it has finished.
    app_.on_main([&] { login_item_repoint(happ()); });
  }
  // The exact text each rewrite is expected to produce for the running program.
  std::string fresh_entry() { return *platform::autostart_entry_text(program_); }

  TestApp app_;
  std::filesystem::path program_;
};

TEST_F(Repoint, AnEntryThatNamesAnotherProgramIsWrittenAgain) {
  // Each variant differs from the correct Exec by path, quoting, spacing or flags, and each must
  // be replaced by the full fresh entry.
  const std::string stale[] = {
      // The application was moved since the item was switched on.
      entry_for("\"/opt/old/kestrovia\" --background"),
      // The right program, but not started in the background, or not exactly so.
      entry_for(fmt::format("\"{}\"", program_.string())),
      entry_for(fmt::format("\"{}\"  --background", program_.string())),
      entry_for(fmt::format("\"{}\" --background --verbose", program_.string())),
  };
  for (const auto& text : stale) {
    write_entry(text);
    repoint();
    EXPECT_EQ(entry_text(), fresh_entry()) << text;
  }
}

TEST_F(Repoint, AnEntryThatNamesTheRunningCopyIsLeftAsItIs) {
  // The correct entry plus an extra line. Since it names the running copy, the whole text, extra
  // line included, must stay untouched.
  std::string mine = fresh_entry() + "# switched on by hand\n";
  write_entry(mine);
  repoint();
  EXPECT_EQ(entry_text(), mine);
}

TEST_F(Repoint, NothingHappensWhileTheItemIsOff) {
  repoint();
  // Repoint never creates an entry when none exists.
  EXPECT_FALSE(std::filesystem::exists(entry())) << "no entry, no item";
  // Hidden=true marks the item as off, so even a stale Exec is left alone.
  std::string hidden = entry_for("\"/opt/old/kestrovia\" --background") + "Hidden=true\n";
  write_entry(hidden);
  repoint();
  EXPECT_EQ(entry_text(), hidden);
}

TEST_F(Repoint, NothingHappensForACopyInATemporaryFolder) {
  // The test's home lies in the system's temporary folder.
  auto copy = app_.home() / "Apps/kestrovia";
  std::filesystem::create_directories(copy.parent_path());
  std::ofstream(copy) << "#!/bin/sh\n";
  // The home lies in the temporary folder, so the copy is not lasting. set_program then makes the
  // login item report the copy as the running program.
  ASSERT_FALSE(lasting_place(std::filesystem::canonical(copy), std::filesystem::temp_directory_path()));
  item().set_program(copy);
  std::string stale = entry_for("\"/opt/old/kestrovia\" --background");
  write_entry(stale);
  repoint();
  EXPECT_EQ(entry_text(), stale);
}

TEST_F(Repoint, AFailedRewriteIsLoggedAndStartUpGoesOn) {
  std::string stale = entry_for("\"/opt/old/kestrovia\" --background");
  write_entry(stale);
  // The crash-safe write goes through "<entry>.tmp"; a folder there makes it fail.
  std::filesystem::create_directories(entry().string() + ".tmp");
  // Repoint logs on the main thread while this thread later reads lines, so the lock guards the
  // vector.
  std::mutex mutex;
  std::vector<std::string> lines;
  core::Log::set_observer([&](std::string_view line) {
    std::lock_guard lock(mutex);
    if (line.find("login item") != std::string_view::npos) lines.emplace_back(line);
  });
  repoint();
  // The observer is removed before lines is read, so nothing appends during the checks and it
  // stops capturing these locals.
  core::Log::set_observer(nullptr);
  EXPECT_EQ(entry_text(), stale);
  // Exactly one matching line, carrying module, level and program path. What follows the colon is
  // left unchecked.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("[kestrovia_lib::login_item][WARN] login item: could not point it at {}: ",
                                      program_.string())),
            std::string::npos)
      << lines[0];
}

// The settings page switches the item with the shell's own operations, in process and over the socket.
TEST(LoginItemSwitch, ThePagesTurnItOnAndOff) {
  testing::TempDir dir;
  TestApp::Options options;
  // Giving a socket path makes the app also serve requests over it, for the client below.
  options.ipc_path = dir.path() / "ipc.sock";
  TestApp app(options);
  ASSERT_TRUE(app.open("settings", "settings").ok);
  auto entry = app.home() / ".config/autostart/Kestrovia.desktop";

  EXPECT_EQ(app.shell("settings", "autostart.is_enabled").value, false);
  auto enabled = app.shell("settings", "autostart.enable");
  ASSERT_TRUE(enabled.ok) << enabled.value.dump();
  // The entry must contain the check text for the canonical path of this running program.
  auto check = app.desktop().login_item().check_text(std::filesystem::canonical("/proc/self/exe"));
  ASSERT_TRUE(check);
  EXPECT_NE(core::read_file(entry).value_or("").find(*check), std::string::npos);

  testing::IpcClient client(*options.ipc_path);
  ASSERT_TRUE(client.connected());
  auto shell = [&](const char* op) {
    // Shell operations are named under "shell" over the socket, and the result comes back under
    // "ok".
    return client.request({{"label", "settings"}, {"shell", op}, {"args", Json::object()}});
  };
  EXPECT_EQ(shell("autostart.is_enabled")["ok"], true);
  // Disabling answers null and deletes the entry file.
  EXPECT_EQ(shell("autostart.disable")["ok"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(shell("autostart.is_enabled")["ok"], false);
}

}  // namespace
}  // namespace kestrovia::shell
