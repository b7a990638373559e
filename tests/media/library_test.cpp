/*
 * Exercises the media library commands through a TestApp, calling them as the home window and
 * checking both the JSON replies and the files left on disk. The fixture reaches the app's
 * MediaDir and MaskDir states directly, to place captures in the current folder and masks beside
 * them. make_previous registers a second folder as the previous one. Tests cover listing and
 * usage, the name rule, copying, deleting and trashing together with masks and given names, the
 * Trash record layout in the home and on a separate mount, refusal of named pipes by every reader,
 * and locating or revealing a capture.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "config/file_scope.h"
#include "media/media_dir.h"
#include "media/subject.h"
#include "media_test_util.h"
#include "support/test_app.h"

namespace kestrovia::media {
namespace {

namespace fs = std::filesystem;
using test_util::invalid;
using test_util::write;
using testing::CallResult;
using testing::read_text;
using testing::TempDir;
using testing::TestApp;

class LibraryTest : public ::testing::Test {
 protected:
  host::App& app() { return app_.application().app(); }
  MediaDir& dir() { return *app().states.try_get<MediaDir>(); }
  fs::path current() { return media_dir_current(dir()); }
  // Folder of the MaskDir state, where each capture's masks are files named after the capture with
  // a suffix.
  fs::path masks() { return app().states.try_get<MaskDir>()->folder(); }
  // CallResult carries ok and value; value is the reply on success and the error JSON otherwise.
  CallResult call(const std::string& command, const Json& args = Json::object()) {
    return app_.call("home", command, args);
  }
  // A second folder holding captures, as the previous one after a switch.
  fs::path make_previous() {
    fs::path previous = tmp_.path() / "previous";
    fs::create_directories(previous);
    media_dir_set_previous(dir(), previous);
    return previous;
  }

  TestApp app_;
  TempDir tmp_;
};

TEST_F(LibraryTest, ListShowsOnlyRegularMediaFilesAndUsageCountsEveryFile) {
  // Only a.mp4 is listed. .DS_Store and "c d.png" break the name rule, and b.mp4.partial is left
  // out though its name passes the rule. e is a folder and f.mp4 a symlink.
  write(current() / "a.mp4", std::string(100, 'a'));
  write(current() / ".DS_Store", "12345");
  write(current() / "b.mp4.partial", "123");
  write(current() / "c d.png", "12");
  fs::create_directory(current() / "e");
  write(tmp_.path() / "target.mp4", std::string(1000, 't'));
  fs::create_symlink(tmp_.path() / "target.mp4", current() / "f.mp4");

  auto list = call("media_list");
  ASSERT_TRUE(list.ok) << list.value.dump();
  ASSERT_EQ(list.value.size(), 1u) << list.value.dump();
  EXPECT_EQ(list.value[0]["name"], "a.mp4");
  EXPECT_EQ(list.value[0]["bytes"], 100);
  // Milliseconds since the epoch; the lower bound rules out a value given in seconds.
  EXPECT_GT(list.value[0]["modifiedMs"].get<std::uint64_t>(), 1600000000000ull);
  // The first key must be name, so key order is part of the reply.
  EXPECT_EQ(list.value[0].begin().key(), "name");

  auto usage = call("media_usage");
  ASSERT_TRUE(usage.ok) << usage.value.dump();
  // 110 = 100 + 5 + 3 + 2: every regular file counts, listed or not, while the folder and the
  // 1000-byte symlink target do not.
  EXPECT_EQ(usage.value["usedBytes"], 110);
  EXPECT_GT(usage.value["availableBytes"].get<std::uint64_t>(), 0u);
}

TEST_F(LibraryTest, CurrentFolderHidesThePreviousFoldersCaptureOfTheSameName) {
  fs::path previous = make_previous();
  write(current() / "a.mp4", std::string(100, 'a'));
  write(previous / "a.mp4", std::string(50, 'a'));
  write(previous / "g.mp4", "g");
  // Before 1970: listed with 0.
  struct timespec times[2] = {{0, UTIME_OMIT}, {-10, 0}};
  ::utimensat(AT_FDCWD, (previous / "g.mp4").c_str(), times, 0);

  auto list = call("media_list");
  ASSERT_TRUE(list.ok);
  // The current a.mp4 hides the previous folder's 50-byte one, and g.mp4 from the previous folder
  // is listed after it.
  ASSERT_EQ(list.value.size(), 2u) << list.value.dump();
  EXPECT_EQ(list.value[0]["name"], "a.mp4");
  EXPECT_EQ(list.value[0]["bytes"], 100);
  EXPECT_EQ(list.value[1]["name"], "g.mp4");
  EXPECT_EQ(list.value[1]["modifiedMs"], 0);
  // Usage counts the current folder only: 100, not 151.
  EXPECT_EQ(call("media_usage").value["usedBytes"], 100);
}

TEST_F(LibraryTest, UnlistableFolderListsNothingAndUsageFails) {
  // This folder never exists: listing tolerates that with an empty array, while usage reports an
  // io error.
  media_dir_set_current(dir(), tmp_.path() / "gone");
  auto list = call("media_list");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.value, Json::array());
  auto usage = call("media_usage");
  ASSERT_FALSE(usage.ok);
  EXPECT_EQ(usage.value["kind"], "io");
}

TEST_F(LibraryTest, StatAnswersSizeNullOrTheNameError) {
  write(current() / "a.png", "1234");
  // Gives the byte count 4 for a present file, null for a valid absent name, and an invalid error
  // for a name that breaks the rule.
  EXPECT_EQ(call("media_stat", {{"name", "a.png"}}).value, 4);
  EXPECT_EQ(call("media_stat", {{"name", "missing.png"}}).value, nullptr);
  auto bad = call("media_stat", {{"name", "../x"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, invalid("not a media file name: ../x"));
}

TEST_F(LibraryTest, CopyNeverReplacesAndCarriesTheModificationTime) {
  fs::path previous = make_previous();
  write(previous / "old.mp4", "from before");
  write(current() / "clip.mp4", "clip");
  write(current() / "taken.mp4", "keep me");

  // An existing destination is refused before anything is written, so its content stays and no
  // .partial is left behind.
  auto taken = call("media_copy", {{"from", "clip.mp4"}, {"to", "taken.mp4"}});
  EXPECT_EQ(taken.value, invalid(fmt::format("{} is already taken", (current() / "taken.mp4").string())));
  EXPECT_EQ(read_text(current() / "taken.mp4"), "keep me");
  EXPECT_FALSE(fs::exists(current() / "taken.mp4.partial"));

  auto missing = call("media_copy", {{"from", "nothing.mp4"}, {"to", "new.mp4"}});
  EXPECT_EQ(missing.value["kind"], "io");
  EXPECT_FALSE(fs::exists(current() / "new.mp4"));

  // old.mp4 is found in the previous folder and copied into the current one; 11 is the byte count
  // of "from before".
  auto copied = call("media_copy", {{"from", "old.mp4"}, {"to", "old-2.mp4"}});
  ASSERT_TRUE(copied.ok) << copied.value.dump();
  EXPECT_EQ(copied.value, 11);
  EXPECT_EQ(read_text(current() / "old-2.mp4"), "from before");
  EXPECT_EQ(fs::last_write_time(current() / "old-2.mp4"), fs::last_write_time(previous / "old.mp4"));

  EXPECT_EQ(call("media_copy", {{"from", "clip.mp4"}, {"to", ".hidden"}}).value,
            invalid("not a media file name: .hidden"));
}

// A pipe put at a capture's name would hold a pool thread for as long as nobody writes to it; every command
// that reads a capture refuses it at once instead.
TEST_F(LibraryTest, APipeAtACapturesNameIsRefusedAtOnceByEveryReader) {
  const fs::path pipe = current() / "pipe.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Made empty so that a stray file written by media_export would show.
  fs::create_directories(app_.home() / "Downloads");
  const Json refused = {{"kind", "io"}, {"message", pipe.string() + " is a named pipe, not a regular file"}};

  EXPECT_EQ(call("media_copy", {{"from", "pipe.png"}, {"to", "copy.png"}}).value, refused);
  // The export answers to a window of its own.
  ASSERT_TRUE(app_.open("studio", "studio").ok);
  EXPECT_EQ(app_.call("studio", "media_export", {{"name", "pipe.png"}, {"fileName", "pipe.png"}}).value, refused);
  EXPECT_EQ(call("clipboard_copy_media", {{"name", "pipe.png"}, {"fileName", "pipe.png"}}).value, refused);
  EXPECT_EQ(call("media_read", {{"name", "pipe.png"}}).value, refused);
  // Unlike the other readers, media_has_audio answers null and subject_mask reports no such file.
  EXPECT_EQ(call("media_has_audio", {{"name", "pipe.png"}}).value, nullptr);
  EXPECT_EQ(call("subject_mask", {{"file", "pipe.png"}}).value, invalid("no such file: pipe.png"));
  EXPECT_EQ(app_.fetch("studio", "media://localhost/pipe.png").status, 500);
  EXPECT_FALSE(fs::exists(current() / "copy.png.partial"));
  EXPECT_TRUE(fs::is_empty(app_.home() / "Downloads"));
}

TEST_F(LibraryTest, DeleteCountsStopsAtABadNameAndRemovesMasksFirst) {
  for (auto name : {"a.mp4", "b.mp4"}) write(current() / name, "x");
  write(masks() / "a.mp4-1-5.png", "mask");
  write(masks() / "b.mp4-1-5.none", "");
  // missing.mp4 is skipped without error, so the count is 1.
  EXPECT_EQ(call("media_delete", {{"names", {"a.mp4", "missing.mp4"}}}).value, 1);
  EXPECT_FALSE(fs::exists(current() / "a.mp4"));
  EXPECT_FALSE(fs::exists(masks() / "a.mp4-1-5.png"));

  write(current() / "a.mp4", "x");
  // The bad name stops deletion after a.mp4, so b.mp4 behind it stays.
  auto stopped = call("media_delete", {{"names", {"a.mp4", "../x", "b.mp4"}}});
  EXPECT_EQ(stopped.value, invalid("not a media file name: ../x"));
  EXPECT_FALSE(fs::exists(current() / "a.mp4"));
  EXPECT_TRUE(fs::exists(current() / "b.mp4"));
  EXPECT_FALSE(fs::exists(masks() / "b.mp4-1-5.none"));  // every name's masks went before the files
}

// Trash folder under the test home, used for captures on the home's file system.
fs::path home_trash(const fs::path& home) {
  return home / ".local/share/Trash";
}

TEST_F(LibraryTest, TrashMovesIntoTheHomeTrashWithItsRecord) {
  write(current() / "a.mp4", "a");
  write(current() / "b.mp4", "b");
  write(masks() / "a.mp4-1-5.png", "mask");

  // Unlike delete, trash checks every name before moving anything, so a.mp4 and its mask stay.
  auto refused = call("media_trash", {{"names", {"a.mp4", "../x"}}});
  EXPECT_EQ(refused.value, invalid("not a media file name: ../x"));
  EXPECT_TRUE(fs::exists(current() / "a.mp4"));
  EXPECT_TRUE(fs::exists(masks() / "a.mp4-1-5.png"));

  auto moved = call("media_trash", {{"names", {"a.mp4", "missing.mp4"}}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value, 1);
  EXPECT_FALSE(fs::exists(current() / "a.mp4"));
  EXPECT_FALSE(fs::exists(masks() / "a.mp4-1-5.png"));
  fs::path trash = home_trash(app_.home());
  EXPECT_EQ(read_text(trash / "files/a.mp4"), "a");
  std::string info = read_text(trash / "info/a.mp4.trashinfo");
  // The record gives the absolute original path, followed by a DeletionDate line.
  EXPECT_NE(info.find("[Trash Info]\nPath=" + (current() / "a.mp4").string() + "\nDeletionDate="), std::string::npos)
      << info;

  // A second capture of the same name gets a name of its own in the Trash.
  write(current() / "a.mp4", "again");
  EXPECT_EQ(call("media_trash", {{"names", {"a.mp4"}}}).value, 1);
  // The clash gets a .2 suffix on both the file and its record, and the first trashed copy is
  // untouched.
  EXPECT_EQ(read_text(trash / "files/a.mp4.2"), "again");
  EXPECT_EQ(read_text(trash / "files/a.mp4"), "a");
  EXPECT_TRUE(fs::exists(trash / "info/a.mp4.2.trashinfo"));
}

// A capture that goes to the Trash or is deleted takes its given name with it; one that stays keeps it.
TEST_F(LibraryTest, TrashAndDeleteForgetTheNamesOfTheCapturesThatWent) {
  for (auto name : {"a.mp4", "b.png", "c.png"}) {
    write(current() / name, "x");
    ASSERT_TRUE(call("name_set", {{"id", name}, {"name", std::string("Name of ") + name}}).ok);
  }
  EXPECT_EQ(call("media_trash", {{"names", {"a.mp4"}}}).value, 1);
  EXPECT_EQ(call("media_delete", {{"names", {"b.png", "missing.png"}}}).value, 1);
  // Only the name of c.png, the capture that stayed, is left.
  EXPECT_EQ(call("names_get").value, (Json{{"c.png", "Name of c.png"}}));
}

// A captures folder on a file system of its own trashes into that mount's top-directory trash.
TEST_F(LibraryTest, TrashOnAnotherMountUsesItsTopDirectoryTrash) {
  fs::path mount_point = tmp_.path() / "mnt";
  fs::create_directories(mount_point);
  // Mounting needs privileges the test may lack, so the test is skipped rather than failed.
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  }
  // Detaches the tmpfs when the test leaves, even through a failed ASSERT; MNT_DETACH lets it go
  // while busy.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  fs::path captures = mount_point / "captures";
  fs::create_directories(captures);
  media_dir_set_current(dir(), captures);
  write(captures / "clip.mp4", "on the mount");

  auto moved = call("media_trash", {{"names", {"clip.mp4"}}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value, 1);
  // With no .Trash at the mount's top, the per-user .Trash-<uid> folder is made with mode 0700,
  // and its records hold a Path relative to the mount point.
  fs::path trash = mount_point / (".Trash-" + std::to_string(::geteuid()));
  EXPECT_EQ(read_text(trash / "files/clip.mp4"), "on the mount");
  EXPECT_NE(read_text(trash / "info/clip.mp4.trashinfo").find("Path=captures/clip.mp4\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat(trash.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(home_trash(app_.home()) / "files/clip.mp4"));

  // An administrator's sticky .Trash is used before the user's own folder; one without the bit is not.
  fs::create_directory(mount_point / ".Trash");
  ::chmod((mount_point / ".Trash").c_str(), 01777);
  write(captures / "two.mp4", "2");
  EXPECT_EQ(call("media_trash", {{"names", {"two.mp4"}}}).value, 1);
  // Inside the sticky .Trash, the per-user folder is named by the uid alone.
  EXPECT_TRUE(fs::exists(mount_point / ".Trash" / std::to_string(::geteuid()) / "files/two.mp4"));
}

TEST_F(LibraryTest, LocateOpensThePreviousFolderAndRevealAsksTheFileManager) {
  fs::path previous = make_previous();
  write(previous / "old.png", "p");
  // FileScope holds the paths the pages may read; the previous folder starts outside it.
  auto& scope = *app().states.try_get<config::FileScope>();
  EXPECT_FALSE(scope.allows(previous / "old.png"));
  // Locating resolves the name, returns its full path and opens it to the pages; a missing name
  // gives null.
  auto located = call("media_locate", {{"name", "old.png"}});
  EXPECT_EQ(located.value, (previous / "old.png").string());
  EXPECT_TRUE(scope.allows(previous / "old.png"));
  EXPECT_EQ(call("media_locate", {{"name", "missing.png"}}).value, nullptr);

  // Reveal answers false and opens nothing for a missing file; for a present one it asks the
  // desktop to open the folder holding it.
  EXPECT_EQ(call("media_reveal", {{"name", "missing.png"}}).value, false);
  EXPECT_TRUE(app_.desktop().opened_urls().empty());
  EXPECT_EQ(call("media_reveal", {{"name", "old.png"}}).value, true);
  EXPECT_EQ(app_.desktop().opened_urls(), std::vector<std::string>{"file://" + previous.string()});
}

}  // namespace
}  // namespace kestrovia::media
