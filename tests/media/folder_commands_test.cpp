/*
 * Tests the settings commands that choose, reset and inspect the captures folder, and the move
 * that carries captures from an old folder into the current one. The fixture opens a home and a
 * settings window. Commands mostly go through settings, while move progress is read from the
 * events delivered to home. Some tests call media_folder_move_files directly, passing MoveSteps
 * hooks that fake a rename across volumes or act as each file begins; these calls use the same
 * MediaMove state that the cancel command uses. numbered_media_name is checked on its own for how
 * it renumbers a clashing name.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/folder_commands.h"
#include "media/media_dir.h"
#include "media_test_util.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;

using test_util::write;

// Reads the whole file in binary so that its bytes compare exactly.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds the payload expected for one progress event; the tests compare it by its dumped text.
Json progress(std::uint64_t moved, std::uint64_t total, bool cancelled) {
  return Json::parse(fmt::format(R"({{"moved":{},"total":{},"cancelled":{}}})", moved, total, cancelled));
}

class FolderCommands : public ::testing::Test {
 protected:
  // Settings, where the captures folder is chosen, and home, which hears of the moves too.
  FolderCommands() {
    EXPECT_TRUE(app_.open("home", "home").ok);
    EXPECT_TRUE(app_.open("settings", "settings").ok);
  }

  host::App& app() { return app_.application().app(); }
  // Like the other accessors here, this dereferences the state without a check and needs it
  // registered.
  MediaDir& dir() { return *app().states.try_get<MediaDir>(); }
  MediaMove& move_state() { return *app().states.try_get<MediaMove>(); }
  // The app's own captures folder under its data directory, which is the current folder until
  // another is chosen.
  fs::path own() { return app().paths.data_dir / "media"; }

  // Calls from the settings window and records a failure without stopping the test, so the caller
  // still gets the answer to compare.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto r = app_.call("settings", command, args);
    EXPECT_TRUE(r.ok) << command << ": " << r.value.dump();
    return r.value;
  }

  // Progress payloads in the order the home window received them, as text so member order counts.
  std::vector<std::string> progress_events() {
    std::vector<std::string> out;
    for (const auto& e : app_.events("home")) {
      // Other events sent to home are skipped.
      if (e.name == "media://move-progress") out.push_back(e.payload.dump());
    }
    return out;
  }

  // A folder of captures to move from, outside the captures folder.
  fs::path source_with(const std::vector<std::pair<std::string, std::string>>& files) {
    // The folder name is always the same, so callers that run several cases remove it between
    // them.
    auto folder = tmp_.path() / "old-captures";
    fs::create_directories(folder);
    for (const auto& [name, bytes] : files) write(folder / name, bytes);
    return folder;
  }

  TestApp app_;
  TempDir tmp_;
};

TEST_F(FolderCommands, ReportsSwitchesResetsAndForgetsThePreviousFolder) {
  const Json own_info = {{"path", own().string()}, {"ownPath", own().string()}, {"isOwn", true}};
  EXPECT_EQ(ok("media_dir"), own().string());
  EXPECT_EQ(ok("media_folder").dump(), own_info.dump());
  EXPECT_EQ(ok("media_folder_previous"), nullptr);

  auto chosen = tmp_.path() / "chosen";
  const Json chosen_info = {{"path", chosen.string()}, {"ownPath", own().string()}, {"isOwn", false}};
  // Using the current folder again gives the same answer and adds no previous folder.
  EXPECT_EQ(ok("media_folder_use", {{"path", chosen.string()}}).dump(), chosen_info.dump());
  EXPECT_EQ(ok("media_folder_use", {{"path", chosen.string()}}).dump(), chosen_info.dump());
  // The command answers null here even though the state's previous folder is then the own one, as
  // the next two tests check directly, so the own folder is not reported as a previous one.
  EXPECT_EQ(ok("media_folder_previous"), nullptr);
  EXPECT_EQ(ok("media_dir"), chosen.string());
  EXPECT_EQ(ok("media_folder").dump(), chosen_info.dump());

  // Reset goes back to the own folder, sweeping it, and keeps the chosen one as the fallback.
  write(own() / "cut.mp4.partial", "x");
  // The reset removes leftover .partial files from the own folder.
  EXPECT_EQ(ok("media_folder_reset").dump(), own_info.dump());
  EXPECT_FALSE(fs::exists(own() / "cut.mp4.partial"));
  EXPECT_EQ(ok("media_folder_previous"), chosen.string());
  // Forgetting answers null and clears the fallback.
  EXPECT_EQ(ok("media_folder_forget_previous"), nullptr);
  EXPECT_EQ(ok("media_folder_previous"), nullptr);
  EXPECT_EQ(ok("media_dir"), own().string());

  // A reset from the own folder has nothing to fall back on.
  ok("media_folder_use", {{"path", chosen.string()}});
  // After this reset the chosen folder is the fallback. The second reset starts from the own
  // folder, so it clears the fallback rather than setting it to the own folder.
  ok("media_folder_reset");
  EXPECT_EQ(ok("media_folder_reset").dump(), own_info.dump());
  EXPECT_EQ(ok("media_folder_previous"), nullptr);
}

TEST_F(FolderCommands, ResetReportsAnOwnFolderThatCannotBeMadeAndKeepsTheCurrentOne) {
  auto chosen = tmp_.path() / "chosen";
  ok("media_folder_use", {{"path", chosen.string()}});
  fs::remove_all(own());
  // A regular file in the own folder's place makes creating that folder fail.
  write(own(), "a file where the folder was");
  auto r = app_.call("home", "media_folder_reset");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "io");
  // A failed reset keeps both the current and the previous folder.
  EXPECT_EQ(media_dir_current(dir()), chosen);
  EXPECT_EQ(media_dir_previous(dir()), own());
}

// Root writes through folder modes, but not into /proc.
fs::path unwritable_folder(const fs::path& tmp) {
  // Root ignores permission bits but still cannot create files in /proc. With neither option, the
  // empty path tells the caller to skip.
  if (::geteuid() == 0) return fs::is_directory("/proc") ? fs::path("/proc") : fs::path();
  auto folder = tmp / "read-only";
  fs::create_directory(folder);
  // Read and search only, so the folder can be listed but no file can be created in it.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  return folder;
}

TEST_F(FolderCommands, UseRefusesAFolderItCannotWriteAndChangesNothing) {
  auto folder = unwritable_folder(tmp_.path());
  if (folder.empty()) GTEST_SKIP() << "no folder that refuses writes";
  auto chosen = tmp_.path() / "chosen";
  ok("media_folder_use", {{"path", chosen.string()}});

  auto r = app_.call("settings", "media_folder_use", {{"path", folder.string()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "io") << r.value.dump();
  EXPECT_EQ(media_dir_current(dir()), chosen);
  EXPECT_EQ(media_dir_previous(dir()), own());
  // Write permission is given back so the temporary folder can be removed; /proc is left alone.
  if (folder != "/proc") fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(FolderCommands, WritableAnswersNullOrTheFolderItself) {
  // The probe file is removed after the check, leaving the own folder as it was.
  EXPECT_EQ(ok("media_folder_writable"), nullptr);
  EXPECT_FALSE(fs::exists(own() / ".kestrovia-write-test"));

  write(tmp_.path() / "file", "x");
  // A missing path, a regular file and, where one can be made, an unwritable folder.
  std::vector<fs::path> unusable = {tmp_.path() / "missing", tmp_.path() / "file"};
  if (auto folder = unwritable_folder(tmp_.path()); !folder.empty()) unusable.push_back(folder);
  for (const auto& folder : unusable) {
    // The folder is set on the state directly from the main thread, bypassing the checks that
    // media_folder_use makes.
    app_.on_main([&] { media_dir_set_current(dir(), folder); });
    auto r = app_.call("home", "media_folder_writable");
    ASSERT_FALSE(r.ok) << folder;
    // A failure has kind folder and the folder's path as its message.
    EXPECT_EQ(r.value.dump(), Json({{"kind", "folder"}, {"message", folder.string()}}).dump());
  }
  // The check does not create a missing folder.
  EXPECT_FALSE(fs::exists(tmp_.path() / "missing"));
  // Only a non-root run made the read-only folder, so only then is write permission restored.
  if (::geteuid() != 0) fs::permissions(tmp_.path() / "read-only", fs::perms::owner_all);
}

TEST_F(FolderCommands, ContentsCountsOnlyTheCapturesOfTheFolderItself) {
  auto folder = source_with(
      {{"clip.mp4", "0123456789"}, {"clip.mp4.partial", "xxxx"}, {".hidden", "xxxx"}, {"with space.txt", "xxxx"}});
  fs::create_directory(folder / "sub");
  write(folder / "sub" / "inner.mp4", "xxxx");
  fs::create_symlink(folder / "clip.mp4", folder / "link.mp4");
  // Only clip.mp4 counts, with its 10 bytes. The .partial file, the hidden file, the name with a
  // space, the subfolder's file and the symlink are all left out.
  EXPECT_EQ(ok("media_folder_contents", {{"path", folder.string()}}).dump(), R"({"files":1,"bytes":10})");

  // A missing folder, a regular file and the empty path all count as empty instead of failing.
  for (auto unlisted : {tmp_.path() / "missing", folder / "clip.mp4", fs::path()}) {
    EXPECT_EQ(ok("media_folder_contents", {{"path", unlisted.string()}}).dump(), R"({"files":0,"bytes":0})")
        << unlisted;
  }
}

TEST_F(FolderCommands, MoveCarriesTheCapturesAndReportsEachFile) {
  auto from = source_with({{"a.mp4", "aaaa"},
                           {"b.png", "bb"},
                           {"c.mp4.telemetry.json", "{}"},
                           {"notes file.txt", "keep"},
                           {"d.mp4.partial", "half"}});
  testing::LogLines log;
  // Three files move, while the .partial file and the name with a space stay in the old folder.
  // Each moved file sends one event, with moved counting up to the total of 3.
  EXPECT_EQ(ok("media_folder_move", {{"from", from.string()}}), 3);
  EXPECT_EQ(progress_events(), (std::vector<std::string>{progress(1, 3, false).dump(), progress(2, 3, false).dump(),
                                                         progress(3, 3, false).dump()}));
  EXPECT_EQ(read(own() / "a.mp4"), "aaaa");
  EXPECT_EQ(read(own() / "b.png"), "bb");
  EXPECT_EQ(read(own() / "c.mp4.telemetry.json"), "{}");
  EXPECT_FALSE(fs::exists(from / "a.mp4"));
  EXPECT_EQ(read(from / "notes file.txt"), "keep");
  EXPECT_TRUE(fs::exists(from / "d.mp4.partial"));
  EXPECT_FALSE(fs::exists(own() / "notes file.txt"));
  // No file was logged as failing to move.
  EXPECT_EQ(log.count("stayed put"), 0u);
  // The folder choice is the page's business: a move changes neither folder.
  EXPECT_EQ(media_dir_current(dir()), own());
  EXPECT_EQ(media_dir_previous(dir()), std::nullopt);
}

TEST_F(FolderCommands, MoveWithNothingToCarryAnswersZeroSilently) {
  write(own() / "a.mp4", "aaaa");
  for (auto from : {own().string() + "/", own().string() + "//.", (tmp_.path() / "missing").string()}) {
    // Paths that name the current folder, however they are spelled, and a missing folder move
    // nothing and send no progress.
    EXPECT_EQ(ok("media_folder_move", {{"from", from}}), 0) << from;
  }
  EXPECT_TRUE(progress_events().empty());
  EXPECT_EQ(read(own() / "a.mp4"), "aaaa");
}

// A capture already in the destination under the same name is never replaced: the one moved in takes
// the next free numbered name, by a rename on one volume and by a copy across volumes.
TEST_F(FolderCommands, MoveNeverReplacesACaptureOfTheSameName) {
  for (bool across_volumes : {false, true}) {
    SCOPED_TRACE(across_volumes ? "copy" : "rename");
    fs::remove_all(own());
    fs::create_directories(own());
    write(own() / "clip.mp4", "already here");
    write(own() / "clip-2.mp4", "also here");
    auto from = source_with({{"clip.mp4", "moved in"}, {"other.png", "png"}});
    // Unusual mode bits on the source show, below, that the copy keeps them just as the rename
    // does.
    fs::permissions(from / "clip.mp4", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    testing::LogLines log;

    std::uint64_t moved = 0;
    if (across_volumes) {
      MoveSteps steps;
      // EXDEV is the error rename gives across file systems, so returning it sends every file down
      // the copy path.
      steps.rename = [](const fs::path&, const fs::path&) { return EXDEV; };
      moved = media_folder_move_files(
          from, own(), move_state(), [](const Json&) {}, steps);
    } else {
      moved = ok("media_folder_move", {{"from", from.string()}}).get<std::uint64_t>();
    }
    EXPECT_EQ(moved, 2u);
    EXPECT_EQ(read(own() / "clip.mp4"), "already here");
    EXPECT_EQ(read(own() / "clip-2.mp4"), "also here");
    // clip and clip-2 are taken, so the moved file becomes clip-3, the first free number.
    EXPECT_EQ(read(own() / "clip-3.mp4"), "moved in");
    EXPECT_EQ(read(own() / "other.png"), "png");
    EXPECT_EQ(fs::status(own() / "clip-3.mp4").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(fs::is_empty(from));
    // Four files: the two already there plus the two moved in, with nothing else left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(own()), fs::directory_iterator()), 4);
    EXPECT_EQ(log.count("stayed put"), 0u);
  }
}

TEST_F(FolderCommands, FailedCopyLeavesTheCaptureWhereItWas) {
  auto from = source_with({{"a.mp4", "aaaa"}});
  auto gone = tmp_.path() / "unplugged";
  MoveSteps steps;
  steps.rename = [](const fs::path&, const fs::path&) { return EXDEV; };
  std::vector<std::string> events;
  testing::LogLines log;
  // The destination folder does not exist, so the copy fails with ENOENT.
  auto moved = media_folder_move_files(
      from, gone, move_state(), [&](const Json& p) { events.push_back(p.dump()); }, steps);
  EXPECT_EQ(moved, 0u);
  // A failed file still sends an event, with moved staying at 0 of 1.
  EXPECT_EQ(events, std::vector<std::string>{progress(0, 1, false).dump()});
  EXPECT_EQ(read(from / "a.mp4"), "aaaa");
  EXPECT_FALSE(fs::exists(gone));
  // The failure is logged once, with the file's name and the error's message.
  EXPECT_EQ(log.count_line("[kestrovia_lib::media][ERROR] captures folder: a.mp4 stayed put: " +
                           core::AppError::io_errno(ENOENT).message),
            1u);
}

// The cancel command acts while a given file is being moved; the move notices it before the next file.
TEST_F(FolderCommands, CancelStopsTheMoveBeforeTheNextFile) {
  struct Case {
    int cancel_during;  // index of the file, -1: before the move starts
    std::uint64_t moved;
    std::vector<Json> events;
  };
  // Cancelling during a file lets that file finish and then stops, adding one event flagged
  // cancelled at the same count. During the last file there is no next file, so no cancelled event
  // is sent. A cancel before the move starts does not carry into it, so all three files move.
  const Case cases[] = {
      {0, 1, {progress(1, 3, false), progress(1, 3, true)}},
      {1, 2, {progress(1, 3, false), progress(2, 3, false), progress(2, 3, true)}},
      {2, 3, {progress(1, 3, false), progress(2, 3, false), progress(3, 3, false)}},
      {-1, 3, {progress(1, 3, false), progress(2, 3, false), progress(3, 3, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel_during);
    fs::remove_all(own());
    fs::create_directories(own());
    // Each case starts with empty folders and a fresh source.
    fs::remove_all(tmp_.path() / "old-captures");
    auto from = source_with({{"a.mp4", "a"}, {"b.mp4", "b"}, {"c.mp4", "c"}});
    if (c.cancel_during < 0) ok("media_folder_move_cancel");

    int index = 0;
    MoveSteps steps;
    steps.file_begins = [&](std::string_view) {
      // index is compared before it is incremented, so a cancel_during of 0 fires as the first
      // file begins.
      if (index++ == c.cancel_during) ok("media_folder_move_cancel");
    };
    std::vector<std::string> events;
    auto moved = media_folder_move_files(
        from, own(), move_state(), [&](const Json& p) { events.push_back(p.dump()); }, steps);
    EXPECT_EQ(moved, c.moved);
    std::vector<std::string> expected;
    for (const auto& e : c.events) expected.push_back(e.dump());
    EXPECT_EQ(events, expected);
    // Files that were not moved stay in the source.
    EXPECT_EQ(std::distance(fs::directory_iterator(from), fs::directory_iterator()), 3 - int(c.moved));
    EXPECT_EQ(std::distance(fs::directory_iterator(own()), fs::directory_iterator()), int(c.moved));
  }
}

TEST(NumberedMediaName, KeepsTheEndingAndTheNameRule) {
  const std::string long_stem(196, 's');
  const std::string long_ending = "." + std::string(198, 'e');
  struct Case {
    std::string name;
    unsigned n;
    std::string expected;
  };
  // The number goes before the first dot, so compound endings stay whole. With 196 s plus .mp4,
  // adding -2 would make 202 characters, so the stem is cut to 194 to give 200; with -10000 it is
  // cut to 190. When the ending alone is too long, the name is cut to its first 198 characters and
  // -2 is appended, so the full ending is not kept.
  const Case cases[] = {
      {"clip.mp4", 2, "clip-2.mp4"},
      {"clip", 3, "clip-3"},
      {"clip.mp4.telemetry.json", 2, "clip-2.mp4.telemetry.json"},
      {"a..b", 12, "a-12..b"},
      {long_stem + ".mp4", 2, std::string(194, 's') + "-2.mp4"},
      {long_stem + ".mp4", 10000, std::string(190, 's') + "-10000.mp4"},
      {"a" + long_ending, 2, ("a" + long_ending).substr(0, 198) + "-2"},
  };
  for (const auto& c : cases) {
    auto name = numbered_media_name(c.name, c.n);
    EXPECT_EQ(name, c.expected) << c.name;
    // Every result must still pass the media name rule.
    EXPECT_TRUE(is_media_file_name(name)) << name;
  }
}

}  // namespace
}  // namespace kestrovia::media
