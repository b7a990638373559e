// What kestrovia-mcp reads of its surroundings and of the desktop session it starts the application in.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

#include "core/home.h"
#include "core/paths.h"
#include "mcp/options.h"
#include "mcp/session_env.h"
#include "support/test_app.h"

namespace kestrovia {
namespace {

using namespace std::chrono_literals;

// The home the user database gives for the real user id; empty when there is no entry or no home
// in it.
std::string user_database_home() {
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(McpEnvironment, BothProgramsReadHomeAlike) {
  // The fallback cases below are only meaningful when the database home is absolute.
  ASSERT_EQ(user_database_home().front(), '/');
  struct Case {
    const char* home;  // null: unset
    std::string want;
  };
  // Only an absolute HOME is taken as it stands; a relative, empty or unset one falls back to the
  // user database home, and both programs must agree on each case.
  const Case cases[] = {
      {"/somewhere/home", "/somewhere/home"},
      {"relative/home", user_database_home()},
      {"", user_database_home()},
      {nullptr, user_database_home()},
  };
  // HOME is set or unset for the whole process and is not put back after the loop.
  for (const auto& c : cases) {
    if (c.home) {
      ::setenv("HOME", c.home, 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(core::Paths::from_environment().home.string(), c.want) << (c.home ? c.home : "(unset)");
    EXPECT_EQ(mcp::Environment::from_process().home, c.want) << (c.home ? c.home : "(unset)");
  }
}

TEST(McpEnvironment, OnlyTheClientVariablesThatPlaceTheUserAreKept) {
  ::setenv("DISPLAY", ":5", 1);
  ::setenv("KESTROVIA_CLIENT_ONLY", "x", 1);
  ::setenv("TERM", "xterm", 1);
  // DISPLAY places the client on its desktop and is kept; a variable of the client's own and TERM
  // are dropped.
  auto env = mcp::Environment::from_process();
  EXPECT_EQ(env.client["DISPLAY"], ":5");
  EXPECT_FALSE(env.client.contains("KESTROVIA_CLIENT_ONLY"));
  EXPECT_FALSE(env.client.contains("TERM"));
  EXPECT_TRUE(env.session) << "the real session is asked";
}

TEST(McpEnvironment, TheServiceManagersListIsDecoded) {
  // As `systemctl --user show-environment` prints it: values that need quoting in $'...'.
  auto env = mcp::parse_manager_environment(
      "DISPLAY=:0\n"
      "XAUTHORITY=/run/user/1000/.mutter-Xwaylandauth.X1\n"
      "SPACED=$'two words'\n"
      "ESCAPED=$'it\\'s a \\\\ and\\nline \\033[0m \\x41'\n"
      "EQUALS=a=b\n"
      "no equals sign\n"
      "=nameless\n"
      "EMPTY=\n");
  EXPECT_EQ(env, (mcp::EnvMap{{"DISPLAY", ":0"},
                              {"XAUTHORITY", "/run/user/1000/.mutter-Xwaylandauth.X1"},
                              {"SPACED", "two words"},
                              {"ESCAPED", "it's a \\ and\nline \x1b[0m A"},
                              {"EQUALS", "a=b"},
                              {"EMPTY", ""}}));
}

TEST(McpEnvironment, NoManagerInTheRuntimeFolderGivesNone) {
  testing::TempDir runtime;
  // An empty runtime folder holds no service manager, so no environment comes back.
  EXPECT_FALSE(mcp::user_manager_environment(runtime.path().string(), 20s));
}

}  // namespace
}  // namespace kestrovia
