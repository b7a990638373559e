/*
 * Tests how the shell handles run events: files handed to the application when it opens, reopen
 * requests, the last window closing, a second launch with its arguments, and a relaunch request.
 * Each test builds its own TestApp and then either fires the host's event or calls the shell
 * handler directly. It then checks the windows that exist, the lines logged and the shell flags.
 * Several tests call app.on_main with an empty task first, so that work already posted to the main
 * thread has run before anything is checked.
 */
#include "shell/run_events.h"

#include <gtest/gtest.h>

#include "page_api/flags.h"
#include "shell/shell_support.h"
#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

using testing::LogLines;
using testing::TestApp;

// ---- files opened with the application ----------------------------------------------------------

TEST(OpenedFiles, AcceptedByExtensionInAnyCaseAfterTheLastDot) {
  // url is the input, and path is the filesystem path opened_file_path must give for it, or
  // nullopt when the url must be rejected.
  struct Case {
    const char* url;
    std::optional<const char*> path;
  };
  // A leading dot alone is no extension: "..png" is kept because "png" follows its last dot, while
  // ".png" and "photo." are rejected. Percent escapes are decoded ("%20" becomes a space), a
  // localhost host is accepted, and another host or another scheme is rejected.
  const Case cases[] = {
      {"file:///Users/me/Shot.PNG", "/Users/me/Shot.PNG"},
      {"file:///a/clip.mov", "/a/clip.mov"},
      {"file://localhost/a/b.WebM", "/a/b.WebM"},
      {"file:///a/My%20Shot.jpeg", "/a/My Shot.jpeg"},
      {"file:///a/..png", "/a/..png"},
      {"file:///a/archive.tar.gif", "/a/archive.tar.gif"},
      {"file:///a/folder.m4v/", "/a/folder.m4v/"},
      {"file:///a/.png", std::nullopt},
      {"file:///a/photo.", std::nullopt},
      {"file:///a/notes.txt", std::nullopt},
      {"file:///a/png", std::nullopt},
      {"file:///a/x.png/..", std::nullopt},
      {"file:///", std::nullopt},
      {"file:///a/x.pn%C3", std::nullopt},  // an extension that is not UTF-8
      {"file://server/share/x.png", std::nullopt},
      {"https://example.com/x.png", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = opened_file_path(c.url);
    if (c.path) {
      ASSERT_TRUE(path) << c.url;
      EXPECT_EQ(path->string(), *c.path) << c.url;
    } else {
      // gtest evaluates the streamed message only when the check fails, and that happens only when
      // path holds a value, so the dereference runs only then.
      EXPECT_FALSE(path) << c.url << " -> " << path->string();
    }
  }
}

// The sink reports each offered file three ways: an error is logged as a warning and the file is
// left out, false means not kept, and true means kept.
TEST(OpenedFiles, KeptFilesOpenTheStudioOnceAndAFailedOneIsLoggedAndLeftOut) {
  LogLines log;
  TestApp app;
  std::vector<std::string> offered;
  auto sink = [&](const std::filesystem::path& p) -> core::Result<bool> {
    offered.push_back(p.string());
    if (p.filename() == "broken.png") return core::fail(core::AppError::io("No such file or directory (os error 2)"));
    if (p.filename() == "clip.mov") return false;  // a folder
    return true;
  };
  accept_opened_files(
      app.application().app(),
      {"file:///a/one.png", "file:///a/notes.txt", "file:///a/broken.png", "file:///a/clip.mov", "file:///a/two.MP4"},
      sink);
  // notes.txt is never offered, because the extension filter drops it before the sink is called.
  EXPECT_EQ(offered, (std::vector<std::string>{"/a/one.png", "/a/broken.png", "/a/clip.mov", "/a/two.MP4"}));
  auto studio = app.window("studio");
  ASSERT_TRUE(studio);
  // Two files were kept, yet exactly one studio window opens, with opened=1 in its query.
  EXPECT_EQ(studio->url, "kestrovia://localhost/index.html?opened=1");
  EXPECT_EQ(log.count_line("[kestrovia_lib::files][WARN] open with: No such file or directory (os error 2)"), 1u);
  // Only the broken file produced an "open with" line, because the refused folder logs nothing.
  EXPECT_EQ(log.count("open with"), 1u);
}

// The first call offers only folder.png, since notes.txt is filtered out. The empty list offers
// nothing, so the sink runs once in all and no window opens.
TEST(OpenedFiles, NothingKeptOpensNothing) {
  TestApp app;
  int calls = 0;
  auto none = [&](const std::filesystem::path&) -> core::Result<bool> {
    ++calls;
    return false;
  };
  accept_opened_files(app.application().app(), {"file:///a/notes.txt", "file:///a/folder.png"}, none);
  accept_opened_files(app.application().app(), {}, none);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(app.host().windows().empty());
}

// This goes through the host's open-files event instead of calling accept_opened_files. Even after
// on_main has drained the posted work, no window exists.
TEST(OpenedFiles, WithoutTheMediaLibraryTheEventDoesNothing) {
  TestApp app;
  app.host().open_files({"file:///a/one.png"});
  app.on_main([] {});
  EXPECT_TRUE(app.host().windows().empty());
}

// ---- reopen, second launch, exit requests --------------------------------------------------------

TEST(RunEvents, ReopenBringsTheHomeOnlyWhenNoWindowIsVisible) {
  // Settings is built hidden, so no window is visible and reopen brings up the home window.
  TestApp app;
  ASSERT_TRUE(app.open("settings", "settings").ok);  // built hidden
  app.host().reopen();
  app.on_main([] {});
  EXPECT_TRUE(app.window("home"));

  // Now a visible window exists, so reopen must not recreate the home window that was destroyed.
  ASSERT_TRUE(app.host().destroy("home"));
  ASSERT_TRUE(app.host().show("settings"));
  app.host().reopen();
  app.on_main([] {});
  EXPECT_FALSE(app.window("home"));
}

TEST(RunEvents, TheLastWindowClosingLeavesTheApplicationRunning) {
  TestApp::Options options;
  // Empty arguments leave out --background, so the home window opens at start and can then be
  // closed.
  options.args = {};
  TestApp app(options);
  ASSERT_TRUE(app.host().close("home"));
  app.on_main([] {});
  EXPECT_TRUE(app.host().main_thread().post([] {}));
  auto opened = app.call("nowhere", "window_is_open", {{"kind", "home"}});
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(opened.value, Json(false));
  EXPECT_FALSE(shell_flags(app.application().app()).QUITTING.load());
}

// Only an argument exactly equal to "--background", in any position, keeps the home window away.
// Other letter case, a value attached with "=", or the flag inside a longer argument all open the
// home window.
TEST(SecondLaunch, OpensOrFocusesTheHomeUnlessAskedToStayInTheBackground) {
  struct Case {
    std::vector<std::string> args;
    bool home;
  };
  const Case cases[] = {
      {{"/usr/bin/kestrovia", "--background"}, false},
      {{"--background"}, false},
      {{"/usr/bin/kestrovia", "--headless-ipc", "/tmp/x.sock", "--background"}, false},
      {{"/usr/bin/kestrovia"}, true},
      {{}, true},
      {{"/usr/bin/kestrovia", "--BACKGROUND"}, true},
      {{"/usr/bin/kestrovia", "--background=1"}, true},
      {{"/usr/bin/kestrovia", "run --background"}, true},
  };
  for (const auto& c : cases) {
    TestApp app;
    on_second_instance(app.application().app(), c.args, "/tmp");
    EXPECT_EQ(app.window("home").has_value(), c.home) << Json(c.args).dump();
  }
}

// "--shortcut NAME" runs the named action and never opens the home window. An unknown name, a
// missing name or an added --background opens nothing. eventually is used because the action can
// take effect after on_second_instance returns.
TEST(SecondLaunch, RunsTheNamedShortcutActionInsteadOfOpeningTheHome) {
  struct Case {
    std::vector<std::string> args;
    bool recorder;
  };
  const Case cases[] = {
      {{"/usr/bin/kestrovia", "--shortcut", "recorder"}, true},
      {{"/usr/bin/kestrovia", "--shortcut", "no_such_action"}, false},
      {{"/usr/bin/kestrovia", "--shortcut"}, false},
      {{"/usr/bin/kestrovia", "--shortcut", "recorder", "--background"}, false},
  };
  for (const auto& c : cases) {
    TestApp app;
    on_second_instance(app.application().app(), c.args, "/tmp");
    EXPECT_TRUE(testing::eventually([&] { return app.window("recorder").has_value() == c.recorder; }))
        << Json(c.args).dump();
    EXPECT_FALSE(app.window("home").has_value()) << Json(c.args).dump();
  }
}

// The call answers null first. Then the loop stops accepting posts, a restart is requested from
// the host, and QUITTING is set.
TEST(Relaunch, AnswersThenEndsTheLoopAsAQuitWithTheRestartCode) {
  TestApp app;
  auto answer = app.call("nowhere", "app_relaunch");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json(nullptr));
  auto& a = app.application().app();
  EXPECT_TRUE(testing::eventually([&] { return !a.main().post([] {}); }));
  EXPECT_TRUE(app.host().restart_requested());
  EXPECT_TRUE(shell_flags(a).QUITTING.load());
}

}  // namespace
}  // namespace kestrovia::shell
