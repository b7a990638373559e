// The desktop's screenshot keys in GSettings, against schemas of the test's own compiled into a temporary
// folder and the keyfile backend. GIO reads its schema folders once per process, so each case runs in a
// child process of its own with the environment set before GIO starts.

#include <cstdlib>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "platform/linux/gsettings_screenshot_keys.h"
#include "support/test_app.h"

namespace kestrovia::linux_test {
namespace {

constexpr const char* kSchemas = R"(<?xml version="1.0" encoding="UTF-8"?>
<schemalist>
  <schema id="org.gnome.shell.keybindings" path="/org/gnome/shell/keybindings/">
    <key name="screenshot" type="as"><default><![CDATA[['Print']]]></default></key>
    <key name="show-screenshot-ui" type="as"><default><![CDATA[['<Shift>Print']]]></default></key>
  </schema>
  <schema id="org.gnome.settings-daemon.plugins.media-keys" path="/org/gnome/settings-daemon/plugins/media-keys/">
    <key name="area-screenshot" type="s"><default>'&lt;Shift&gt;&lt;Control&gt;Print'</default></key>
    <key name="screenshot-clip" type="as"><default>[]</default></key>
  </schema>
</schemalist>
)";

class GSettingsKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Compiles the schemas (none when `with_schemas` is false) and points GIO at them, in the child.
  bool prepare(bool with_schemas) {
    auto schemas = dir_.path() / "schemas";
    auto data = dir_.path() / "data";
    std::filesystem::create_directories(schemas);
    std::filesystem::create_directories(data);
    if (with_schemas) {
      std::ofstream(schemas / "test.gschema.xml") << kSchemas;
      auto command = "glib-compile-schemas " + schemas.string();
      if (std::system(command.c_str()) != 0) return false;
    }
    setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), 1);
    setenv("XDG_DATA_DIRS", data.c_str(), 1);  // no schemas of the machine's own
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    return true;
  }

  // The child's end: its folder goes, since a child's fixture is never destroyed.
  [[noreturn]] void done() {
    std::error_code ec;
    std::filesystem::remove_all(dir_.path(), ec);
    std::exit(0);
  }

  std::string keyfile() {
    std::ifstream in(dir_.path() / "config" / "glib-2.0" / "settings" / "keyfile");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_;
};

// In the child: a failed check prints why and ends with status 1.
#define CHILD_CHECK(cond)                         \
  do {                                            \
    if (!(cond)) {                                \
      std::cerr << "failed: " #cond << std::endl; \
      std::exit(1);                               \
    }                                             \
  } while (0)

TEST_F(GSettingsKeys, SwitchesOffAndGivesBackTheDesktopsBindings) {
  if (std::system("command -v glib-compile-schemas >/dev/null") != 0) GTEST_SKIP() << "no glib-compile-schemas";
  EXPECT_EXIT(
      {
        CHILD_CHECK(prepare(true));
        platform::GSettingsScreenshotKeys keys;
        CHILD_CHECK(keys.enabled("28") == true);
        CHILD_CHECK(keys.enabled("30") == true);  // a binding held as one text
        CHILD_CHECK(keys.enabled("184") == true);
        CHILD_CHECK(keys.enabled("29") == false);  // bound to nothing
        CHILD_CHECK(keys.enabled("31") == false);  // no such key here
        CHILD_CHECK(keys.enabled("181") == false);

        auto off = keys.set_enabled({"28", "30", "184"}, false);
        CHILD_CHECK(off && *off);
        CHILD_CHECK(keys.enabled("28") == false && keys.enabled("30") == false && keys.enabled("184") == false);
        auto file = keyfile();
        CHILD_CHECK(file.find("\nscreenshot=[]") != std::string::npos);
        CHILD_CHECK(file.find("area-screenshot=''") != std::string::npos);

        auto on = keys.set_enabled({"28", "30", "31"}, true);
        CHILD_CHECK(on && *on);
        CHILD_CHECK(keys.enabled("28") == true && keys.enabled("30") == true);
        CHILD_CHECK(keys.enabled("184") == false);
        done();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GSettingsKeys, ADesktopWithoutTheSchemasHasNoneOfTheKeysOn) {
  EXPECT_EXIT(
      {
        CHILD_CHECK(prepare(false));
        platform::GSettingsScreenshotKeys keys;
        for (const char* id : {"28", "29", "30", "31", "184", "181"}) CHILD_CHECK(keys.enabled(id) == false);
        auto off = keys.set_enabled({"28", "30", "184"}, false);
        CHILD_CHECK(off && *off);
        done();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrovia::linux_test
