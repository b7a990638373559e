/*
 * Tests how the captures folder is chosen: at start-up from the stored choice, and later by
 * media_folder_use and media_folder_reset sent from the settings window. The fixture opens that
 * window first. open_with runs media_dir_open on the main thread, against a store of its own and a
 * copy of the app with another data_dir. The checks cover which stored values are taken, which
 * folders are refused, what the file scope opens and closes, and how the previous folder is
 * tracked. They also check that .partial leftovers are swept only in a folder actually taken.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "config/file_scope.h"
#include "media/media_dir.h"
#include "services/store.h"
#include "shell/shell_support.h"
#include "support/test_app.h"

namespace kestrovia::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;

class MediaFolderTest : public ::testing::Test {
 protected:
  // The captures folder is chosen in Settings.
  MediaFolderTest() { EXPECT_TRUE(app_.open("settings", "settings").ok); }

  host::App& app() { return app_.application().app(); }
  MediaDir& dir() { return *app().states.try_get<MediaDir>(); }
  config::FileScope& scope() { return *app().states.try_get<config::FileScope>(); }
  // The own folder sits at media under the data folder.
  fs::path own() { return app().paths.data_dir / "media"; }

  // The start-up build against a store of its own, with the captures folder choice given as JSON text.
  core::Result<std::shared_ptr<MediaDir>> open_with(const fs::path& data_dir,
                                                    const std::optional<std::string>& choice) {
    // The store sits at a fixed path under tmp_, so callers that loop remove it between calls.
    auto store = services::store_open(tmp_.path() / "store", nullptr);
    EXPECT_TRUE(store);
    if (choice) {
      // The choice is spliced in as raw JSON text, so a case can store a non-string such as 42 or
      // null.
      EXPECT_TRUE(services::store_write_core(**store, R"({"kestrovia_capture_folder":)" + *choice + "}"));
    }
    // A copy with its own data_dir leaves the running app's paths alone, while the scope changes
    // it makes are still seen through scope() below.
    host::App copy = app();
    copy.paths.data_dir = data_dir;
    core::Result<std::shared_ptr<MediaDir>> opened;
    app_.on_main([&] { opened = media_dir_open(copy, **store); });
    services::store_close(**store);
    return opened;
  }

  TestApp app_;
  TempDir tmp_;
};

TEST_F(MediaFolderTest, StartUpUsesTheOwnFolderWithoutAChoice) {
  // With no stored choice, the own folder exists, is current and has no previous folder before it.
  EXPECT_TRUE(fs::is_directory(own()));
  EXPECT_EQ(media_dir_current(dir()), own());
  EXPECT_EQ(dir().own(), own());
  EXPECT_EQ(media_dir_previous(dir()), std::nullopt);
}

TEST_F(MediaFolderTest, StartUpTakesAUsableStoredFolderAndFallsBackSilentlyOtherwise) {
  auto data = tmp_.path() / "data";
  std::ofstream(tmp_.path() / "file") << "x";
  struct Case {
    std::optional<std::string> choice;
    bool taken;
  };
  auto chosen = tmp_.path() / "chosen" / "deep";
  // An absent choice, an empty string, null, a number and a path below a regular file all fall
  // back to the own folder; only a string naming a usable folder is taken.
  const Case cases[] = {
      {std::nullopt, false},
      {R"("")", false},
      {"null", false},
      {"42", false},
      {Json((tmp_.path() / "file" / "sub").string()).dump(), false},
      {Json(chosen.string()).dump(), true},
  };
  testing::LogLines log;
  for (const auto& c : cases) {
    fs::remove_all(tmp_.path() / "store");
    fs::create_directories(chosen);
    // A leftover .partial shows whether the folder was prepared: it is swept only when the choice
    // is taken.
    std::ofstream(chosen / "left.mp4.partial") << "x";
    auto opened = open_with(data, c.choice);
    ASSERT_TRUE(opened) << c.choice.value_or("absent");
    auto& d = **opened;
    EXPECT_EQ(d.own(), data / "media");
    EXPECT_EQ(media_dir_current(d), c.taken ? chosen : data / "media") << c.choice.value_or("absent");
    EXPECT_EQ(media_dir_previous(d), std::nullopt);
    EXPECT_EQ(fs::exists(chosen / "left.mp4.partial"), !c.taken);
    EXPECT_EQ(scope().allows(chosen / "clip.mp4"), c.taken);
  }
  // Every fallback is silent, with not one media log line.
  EXPECT_EQ(log.count("[kestrovia_lib::media]"), 0u);
}

TEST_F(MediaFolderTest, StartUpPassesOverAStoredFolderThatWouldOpenTheHomeOrTheApplicationsData) {
  auto data = tmp_.path() / "data";
  const fs::path home = app().paths.home;
  std::ofstream(home / "left.mp4.partial") << "x";
  // The home, the data folder, a folder inside it and the root are each passed over for the own
  // folder, and the leftover in the home is not swept.
  for (const fs::path& stored : {home, data, data / "store", fs::path("/")}) {
    auto opened = open_with(data, Json(stored.string()).dump());
    ASSERT_TRUE(opened) << stored;
    EXPECT_EQ(media_dir_current(**opened), data / "media") << stored;
    fs::remove_all(tmp_.path() / "store");
  }
  EXPECT_TRUE(fs::exists(home / "left.mp4.partial"));
  EXPECT_FALSE(scope().allows(home / "clip.mp4"));
}

TEST_F(MediaFolderTest, ScopeRefusalIsLoggedNotReturned) {
  testing::LogLines log;
  // A relative path cannot be opened to the pages; the refusal is logged and nothing is returned
  // to the caller.
  app_.on_main([&] { media_scope_allow(app(), "rel/captures"); });
  EXPECT_EQ(log.count("[kestrovia_lib::media][ERROR] captures folder rel/captures: the studio will not be "
                      "able to read it: "),
            1u);
  EXPECT_FALSE(scope().allows(fs::current_path() / "rel/captures/clip.mp4"));
}

TEST_F(MediaFolderTest, StartUpFailsWhenTheOwnFolderCannotBeMade) {
  // A regular file named media blocks the own folder and gives an io error; an empty data_dir
  // gives a shell error.
  std::ofstream(tmp_.path() / "media") << "x";
  auto opened = open_with(tmp_.path(), std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, core::ErrorKind::Io);
  EXPECT_EQ(open_with("", std::nullopt).error(), core::AppError::shell("the application data folder is unknown"));
}

TEST_F(MediaFolderTest, UseRefusesWhatIsNotAFullPathToAFolder) {
  std::ofstream(tmp_.path() / "file") << "x";
  struct Case {
    std::string path;
    std::string message;
  };
  // Each path is quoted with JSON escapes in the message, and ~ is not expanded.
  const Case cases[] = {
      {"", R"(not a full path: "")"},
      {"relative/dir", R"(not a full path: "relative/dir")"},
      {"~/Videos", R"(not a full path: "~/Videos")"},
      {"rel\n\"x\"", R"(not a full path: "rel\n\"x\"")"},
      {(tmp_.path() / "file").string(), "not a folder: \"" + (tmp_.path() / "file").string() + "\""},
  };
  for (const auto& c : cases) {
    auto r = app_.call("settings", "media_folder_use", {{"path", c.path}});
    ASSERT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.value, Json({{"kind", "invalid"}, {"message", c.message}})) << c.path;
  }
  // No refusal moved the current folder.
  EXPECT_EQ(media_dir_current(dir()), own());
}

TEST_F(MediaFolderTest, UseSwitchesFoldersAndTracksThePreviousOne) {
  auto chosen = tmp_.path() / "new" / "captures";
  ASSERT_FALSE(fs::exists(chosen));
  // The folder does not exist yet. Use creates it, probes it without leaving
  // .kestrovia-write-test, makes the old current folder the previous one, and opens the folder and
  // its subfolders to the pages.
  auto r = app_.call("settings", "media_folder_use", {{"path", chosen.string()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), Json({{"path", chosen.string()}, {"ownPath", own().string()}, {"isOwn", false}}).dump());
  EXPECT_TRUE(fs::is_directory(chosen));
  EXPECT_FALSE(fs::exists(chosen / ".kestrovia-write-test"));
  EXPECT_EQ(media_dir_current(dir()), chosen);
  EXPECT_EQ(media_dir_previous(dir()), own());
  EXPECT_TRUE(scope().allows(chosen / "sub" / "clip.mp4"));

  // The same folder again, written differently: nothing older to fall back on any more.
  std::ofstream(chosen / "half.mp4.partial") << "x";
  // A trailing slash names the same folder, so no distinct previous folder is left; the folder is
  // still prepared, which sweeps half.mp4.partial.
  r = app_.call("settings", "media_folder_use", {{"path", chosen.string() + "/"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["isOwn"], false);
  EXPECT_EQ(media_dir_previous(dir()), std::nullopt);
  EXPECT_FALSE(fs::exists(chosen / "half.mp4.partial"));

  // Back to the own folder: the chosen one becomes the fallback.
  r = app_.call("settings", "media_folder_use", {{"path", own().string()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["isOwn"], true);
  // Compared with same_path rather than ==, so the form in which the previous folder is stored
  // does not matter.
  EXPECT_TRUE(same_path(*media_dir_previous(dir()), chosen));
}

TEST_F(MediaFolderTest, UseReportsAFolderThatCannotBeCreatedAndKeepsTheCurrentOne) {
  std::ofstream(tmp_.path() / "file") << "x";
  // A regular file on the way makes creation fail, with the ENOTDIR code in the message; neither
  // the current nor the previous folder changes.
  auto r = app_.call("settings", "media_folder_use", {{"path", (tmp_.path() / "file" / "sub").string()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "io");
  EXPECT_TRUE(r.value["message"].get<std::string>().ends_with(fmt::format(" (os error {})", ENOTDIR)))
      << r.value.dump();
  EXPECT_EQ(media_dir_current(dir()), own());
  EXPECT_EQ(media_dir_previous(dir()), std::nullopt);
}

TEST_F(MediaFolderTest, OnlySettingsChoosesAndNeverAFolderHoldingTheHomeOrTheApplicationsOwn) {
  ASSERT_TRUE(app_.open("home", "home").ok);
  const auto& paths = app().paths;
  const fs::path other = tmp_.path() / "other";
  fs::create_directories(other);
  std::ofstream(other / "kept.mp4.partial") << "x";
  // From the home window the command is refused before the folder is prepared or opened to the
  // pages.
  auto r = app_.call("home", "media_folder_use", {{"path", other.string()}});
  EXPECT_EQ(r.value, Json({{"kind", "invalid"}, {"message", "The captures folder is chosen in Settings."}}));
  EXPECT_TRUE(fs::exists(other / "kept.mp4.partial"));
  EXPECT_FALSE(scope().allows(other / "clip.mp4"));

  // A link to the home is refused like the home itself.
  fs::create_directory_symlink(paths.home, tmp_.path() / "home-link");
  // The root, the home and any folder holding it, and the data and cache folders with anything
  // inside them are refused; keychain/new is refused without being created.
  for (const fs::path& refused : {fs::path("/"), paths.home, paths.home.parent_path(), paths.home / "..",
                                  tmp_.path() / "home-link", paths.data_dir, paths.data_dir / "store",
                                  paths.data_dir / "keychain" / "new", paths.cache_dir, paths.cache_dir / "thumbs"}) {
    r = app_.call("settings", "media_folder_use", {{"path", refused.string()}});
    EXPECT_EQ(r.value,
              Json({{"kind", "invalid"}, {"message", "not a folder for captures: \"" + refused.string() + "\""}}))
        << refused;
  }
  EXPECT_EQ(media_dir_current(dir()), own());
  EXPECT_FALSE(fs::exists(paths.data_dir / "keychain" / "new"));
  // Folders inside the home, and the own folder and those inside it, may hold captures.
  for (const fs::path& taken : {paths.home / "Videos", own() / "sub", own()}) {
    r = app_.call("settings", "media_folder_use", {{"path", taken.string()}});
    EXPECT_TRUE(r.ok) << taken << ": " << r.value.dump();
  }
}

TEST_F(MediaFolderTest, TheFolderLeftBehindIsClosedToThePagesAgain) {
  const fs::path first = tmp_.path() / "first";
  const fs::path second = tmp_.path() / "second";
  // Despite the trailing slash on the second path, the first folder is closed once it is left,
  // while the own folder stays open.
  ASSERT_TRUE(app_.call("settings", "media_folder_use", {{"path", first.string()}}).ok);
  ASSERT_TRUE(app_.call("settings", "media_folder_use", {{"path", second.string() + "/"}}).ok);
  EXPECT_FALSE(scope().allows(first / "clip.mp4"));
  EXPECT_TRUE(scope().allows(second / "clip.mp4"));
  EXPECT_TRUE(scope().allows(own() / "clip.mp4"));
  // Choosing the same folder again keeps it open; going back to the own folder closes it.
  ASSERT_TRUE(app_.call("settings", "media_folder_use", {{"path", second.string()}}).ok);
  EXPECT_TRUE(scope().allows(second / "clip.mp4"));
  // Reset returns to the own folder and closes the chosen one.
  ASSERT_TRUE(app_.call("settings", "media_folder_reset").ok);
  EXPECT_FALSE(scope().allows(second / "clip.mp4"));
  EXPECT_TRUE(scope().allows(own() / "clip.mp4"));
}

TEST_F(MediaFolderTest, UseWantsATextPath) {
  // A number for path fails argument decoding, and the message names both the argument and the
  // command.
  auto r = app_.call("settings", "media_folder_use", {{"path", 5}});
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error_text().starts_with("invalid args `path` for command `media_folder_use`:")) << r.error_text();
}

}  // namespace
}  // namespace kestrovia::media
