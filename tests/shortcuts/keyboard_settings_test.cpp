// Opening the desktop's keyboard settings through the settings opener.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "shortcuts/change.h"
#include "support/test_app.h"

namespace kestrovia::shortcuts {
namespace {

// Each test points KESTROVIA_SETTINGS_OPENER at a shell script written into a per-test temporary
// directory, so shortcuts_open_keyboard_settings runs that script in place of the desktop's own
// opener.
class KeyboardSettings : public ::testing::Test {
 protected:
  // Unsetting after every test keeps a script path set here from reaching tests that run later in
  // the same process.
  void TearDown() override { unsetenv("KESTROVIA_SETTINGS_OPENER"); }

  // Every call writes to the same file, "opener", so a second call replaces the first script;
  // owner_all gives the owner execute permission so the file can be run directly.
  std::filesystem::path script(const std::string& body) {
    auto path = dir_.path() / "opener";
    // The temporary ofstream is closed at the end of this statement, so the script is complete
    // before its permissions change.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(KeyboardSettings, TheOpenerGetsTheKeyboardPane) {
  auto heard = dir_.path() / "heard";
  // printf '%s' writes the first argument with no trailing newline, so the file holds exactly the
  // address the opener was given and can be compared whole.
  setenv("KESTROVIA_SETTINGS_OPENER", script("printf '%s' \"$1\" > '" + heard.string() + "'").c_str(), 1);
  ASSERT_TRUE(shortcuts_open_keyboard_settings());
  std::ifstream in(heard);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x-kestrovia-settings:keyboard?Shortcuts");
}

TEST_F(KeyboardSettings, AFailingOpenerIsReported) {
  auto opener = script("exit 3");
  setenv("KESTROVIA_SETTINGS_OPENER", opener.c_str(), 1);
  // The result converts to false on failure and then carries the refusal in error().message.
  auto failed = shortcuts_open_keyboard_settings();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "System Settings could not be opened: Launcher " + opener.string() + " failed with a non-zero exit status");
  // No file exists at this path, so the opener cannot start at all; only the sentence's fixed
  // prefix is checked, since the reason after it depends on how launching failed.
  setenv("KESTROVIA_SETTINGS_OPENER", (dir_.path() / "missing").c_str(), 1);
  failed = shortcuts_open_keyboard_settings();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("System Settings could not be opened: ")) << failed.error().message;
}

}  // namespace
}  // namespace kestrovia::shortcuts
