/*
 * Unit tests for the media_dir functions, run on a MediaDir built directly from an own folder and
 * a current one, with no running app. They pin down the file name rule that media_path applies and
 * how media_resolve picks between the current and previous folders. They also check that
 * folder_write_test probes without leaving anything, which leftovers media_folder_prepare sweeps,
 * and how media_folder_info compares paths.
 */
#include "media/media_dir.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_app.h"

namespace kestrovia::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes one byte so the file exists as a regular file.
void touch(const fs::path& path) {
  std::ofstream(path) << "x";
}

TEST(MediaFileName, FollowsTheRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // A name of 200 characters passes and one of 201 fails. A leading dot, space, slash, newline,
  // NUL or non-ASCII byte fails, while inner dots, - and _ pass.
  const Case cases[] = {
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {".hidden", false},
      {"a b.mp4", false},
      {"a/b.mp4", false},
      {"a\nb", false},
      {"caf\xc3\xa9.png", false},
      {"..", false},
      {"-", true},
      {"_", true},
      {"a..b", true},
      {"x.mp4.partial", true},
      {"Rec_2024-01-02.MP4", true},
      {"noextension", true},
      {std::string("a\0b", 3), false},
  };
  TempDir tmp;
  MediaDir dir(tmp.path(), tmp.path());
  for (const auto& c : cases) {
    // Accepted names are joined onto the current folder; a refused name is echoed in the invalid
    // message.
    auto path = media_path(dir, c.name);
    ASSERT_EQ(path.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*path, tmp.path() / c.name);
    } else {
      EXPECT_EQ(path.error(), core::AppError::invalid("not a media file name: " + c.name));
    }
  }
}

TEST(MediaResolve, PrefersTheCurrentFolderAndFallsBackToThePreviousOne) {
  TempDir tmp;
  auto current = tmp.path() / "now";
  auto previous = tmp.path() / "before";
  fs::create_directories(current);
  fs::create_directories(previous);
  touch(current / "both.mp4");
  touch(previous / "both.mp4");
  touch(previous / "old.mp4");
  // The own folder differs from the current one, and no previous folder is set yet.
  MediaDir dir(tmp.path() / "own", current);

  // No previous folder: always the current one, even for a file only the other folder holds.
  EXPECT_EQ(media_resolve(dir, "old.mp4"), current / "old.mp4");

  media_dir_set_previous(dir, previous);
  // Once a previous folder is set, a name held only there resolves there; a name in both folders,
  // or in neither, resolves to the current folder.
  EXPECT_EQ(media_resolve(dir, "old.mp4"), previous / "old.mp4");
  EXPECT_EQ(media_resolve(dir, "both.mp4"), current / "both.mp4");
  EXPECT_EQ(media_resolve(dir, "none.mp4"), current / "none.mp4");
  // The rule holds before any look-up, so the previous folder cannot be used to escape either.
  EXPECT_EQ(media_resolve(dir, "../now/both.mp4").error().message, "not a media file name: ../now/both.mp4");

  media_dir_set_previous(dir, std::nullopt);
  EXPECT_EQ(media_dir_previous(dir), std::nullopt);
  EXPECT_EQ(media_resolve(dir, "old.mp4"), current / "old.mp4");
}

TEST(FolderWriteTest, LeavesNoProbeAndCreatesNoFolder) {
  TempDir tmp;
  // Succeeds on a writable folder and removes its probe, leaving the folder empty.
  EXPECT_TRUE(folder_write_test(tmp.path()));
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  auto missing = tmp.path() / "missing";
  // A missing folder fails with ENOENT and is not created.
  auto result = folder_write_test(missing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), core::AppError::io_errno(ENOENT));
  EXPECT_FALSE(fs::exists(missing));
}

TEST(FolderWriteTest, FailsOnAReadOnlyFolder) {
  // Root bypasses mode bits, so the probe would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder modes";
  TempDir tmp;
  auto folder = tmp.path() / "ro";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  auto result = folder_write_test(folder);
  // Write permission is restored before any assertion can stop the test, so TempDir can remove the
  // folder.
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), core::AppError::io_errno(EACCES));
}

TEST(MediaFolderPrepare, SweepsOnlyThePartialFilesItsOwnWritesLeaveAndCreatesMissingParents) {
  TempDir tmp;
  auto folder = tmp.path() / "a" / "b";
  // Both missing parents are made.
  ASSERT_TRUE(media_folder_prepare(folder));
  EXPECT_TRUE(fs::is_directory(folder));

  // Ours: a capture's name, a screenshot's with its random number, a move's temporary name.
  for (auto name : {"a.mp4.partial", "b.partial", "shot.png.0123456789abcdef.partial", ".kestrovia-move-a1B2c3.partial",
                    // Not ours: no name, the wrong case, no capture's name, another program's hidden file.
                    ".partial", "c.PARTIAL", "d.mp4", "e.partial.mp4", "my report.pdf.partial",
                    "R\xc3\xa9sum\xc3\xa9.partial", ".kestrovia-move-abc.partial", ".config.partial"}) {
    touch(folder / name);
  }
  // Folders and a symlink with .partial names survive: only regular files are swept.
  fs::create_directory(folder / "sub.partial");
  fs::create_directory(folder / "empty.partial");
  touch(folder / "sub.partial" / "inner.partial");
  touch(tmp.path() / "target");
  fs::create_symlink(tmp.path() / "target", folder / "link.mp4.partial");
  ASSERT_TRUE(media_folder_prepare(folder));

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename());
  // Only the first four names were swept; .kestrovia-move-abc.partial differs from the swept move
  // name only in its shorter suffix.
  EXPECT_EQ(left, (std::set<std::string>{".partial", "c.PARTIAL", "d.mp4", "e.partial.mp4", "my report.pdf.partial",
                                         "R\xc3\xa9sum\xc3\xa9.partial", ".kestrovia-move-abc.partial",
                                         ".config.partial", "empty.partial", "sub.partial", "link.mp4.partial"}));
  EXPECT_TRUE(fs::exists(folder / "sub.partial" / "inner.partial"));  // sub-folders are not entered
}

TEST(MediaFolderPrepare, FailsWhereAFileBlocksTheFolder) {
  TempDir tmp;
  touch(tmp.path() / "file");
  // A regular file on the way fails with ENOTDIR, and the file itself fails as io.
  auto result = media_folder_prepare(tmp.path() / "file" / "sub");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), core::AppError::io_errno(ENOTDIR));
  EXPECT_EQ(media_folder_prepare(tmp.path() / "file").error().kind, core::ErrorKind::Io);
}

TEST(MediaFolderInfo, ComparesPathsComponentByComponent) {
  TempDir tmp;
  auto own = tmp.path() / "media";
  MediaDir dir(own, own);
  auto info = media_folder_info(dir).to_json();
  // Dumped text is compared, so the key order path, ownPath, isOwn is fixed.
  EXPECT_EQ(info.dump(), Json({{"path", own.string()}, {"ownPath", own.string()}, {"isOwn", true}}).dump());

  // A doubled slash and a trailing slash still name the own folder. media2 shares a string prefix
  // but no component, and the parent is not own either.
  media_dir_set_current(dir, tmp.path().string() + "//media/");
  EXPECT_TRUE(media_folder_info(dir).is_own);
  media_dir_set_current(dir, tmp.path() / "media2");
  EXPECT_FALSE(media_folder_info(dir).is_own);
  media_dir_set_current(dir, tmp.path());
  EXPECT_FALSE(media_folder_info(dir).is_own);
}

}  // namespace
}  // namespace kestrovia::media
