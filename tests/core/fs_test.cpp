#include "core/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/test_app.h"

namespace kestrovia::core {
namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomic, ReplacesTheContentAndLeavesNoTemporaryBehind) {
  testing::TempDir dir;
  auto file = dir.path() / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "first, and longer than the second"));
  ASSERT_TRUE(write_file_atomic(file, "second"));
  EXPECT_EQ(*read_file(file), "second");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomic, StaleTemporaryFromACrashIsOverwrittenAndGone) {
  testing::TempDir dir;
  auto file = dir.path() / "a.bin";
  ASSERT_TRUE(write_file_atomic(dir.path() / "a.bin.tmp", "torn half of an earlier write"));
  ASSERT_TRUE(write_file_atomic(file, std::string("\0\x01\x02", 3)));
  EXPECT_EQ(*read_file(file), std::string("\0\x01\x02", 3));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.bin"});
}

TEST(WriteFileAtomic, GivesTheNewFileItsModeAndItsOwnSuffix) {
  testing::TempDir dir;
  auto file = dir.path() / "secret";
  ASSERT_TRUE(write_file_atomic(file, "k", 0600, ".partial"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"secret"});
}

TEST(WriteFileAtomic, FailureLeavesTheOldFileAndNothingElse) {
  testing::TempDir dir;
  auto missing = write_file_atomic(dir.path() / "no/such/folder/x", "data");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);

  // Renaming over a folder fails after the temporary was written: the temporary is removed again.
  std::filesystem::create_directories(dir.path() / "taken/inner");
  auto over_folder = write_file_atomic(dir.path() / "taken", "data");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "taken/inner"));

  auto read = read_file(dir.path() / "nothing-here");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::Io);
  // A folder where a file is expected is an error answer, not an exception out of the stream library.
  auto folder = read_file(dir.path() / "taken");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ErrorKind::Io);
}

TEST(Paths, FollowTheXdgFoldersAndIgnoreRelativeOnes) {
  testing::TempDir dir;
  testing::ScopedHome home(dir.path());
  auto p = Paths::from_environment();
  EXPECT_EQ(p.home, dir.path());
  EXPECT_EQ(p.data_dir, dir.path() / ".local/share/com.kestrovia.desktop");
  EXPECT_EQ(p.cache_dir, dir.path() / ".cache/com.kestrovia.desktop");
  EXPECT_EQ(p.log_file(), dir.path() / ".local/state/com.kestrovia.desktop/logs/Kestrovia.log");

  setenv("XDG_DATA_HOME", "relative/data", 1);
  setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
  p = Paths::from_environment();
  EXPECT_EQ(p.data_dir, dir.path() / ".local/share/com.kestrovia.desktop");
  EXPECT_EQ(p.log_dir, dir.path() / "state/com.kestrovia.desktop/logs");
}

}  // namespace
}  // namespace kestrovia::core
