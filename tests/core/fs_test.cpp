#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A link planted at the temporary name is replaced, never written through, as is a second name of
// another file (a hard link), which a truncating open would have emptied.
TEST(WriteFileAtomic, NeverWritesThroughWhatIsPlantedAtTheTemporaryName) {
  testing::TempDir dir;
  auto outside = dir.path() / "outside";
  ASSERT_TRUE(write_file_atomic(outside, "keep me"));
  auto file = dir.path() / "settings.json";
  std::filesystem::create_symlink(outside, dir.path() / "settings.json.tmp");
  ASSERT_TRUE(write_file_atomic(file, "new"));
  EXPECT_EQ(*read_file(outside), "keep me");
  EXPECT_EQ(*read_file(file), "new");
  EXPECT_FALSE(std::filesystem::is_symlink(file));

  std::filesystem::create_hard_link(outside, dir.path() / "settings.json.tmp");
  ASSERT_TRUE(write_file_atomic(file, "newer"));
  EXPECT_EQ(*read_file(outside), "keep me");
  EXPECT_EQ(*read_file(file), "newer");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"outside", "settings.json"}));
}

TEST(CreateFreshFile, ReplacesWhatIsThereAndRefusesAFolder) {
  testing::TempDir dir;
  auto target = dir.path() / "target";
  ASSERT_TRUE(write_file_atomic(target, "untouched"));
  std::filesystem::create_symlink(target, dir.path() / "x.partial");
  auto fd = create_fresh_file(dir.path() / "x.partial", 0600);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(*fd, "ab", 2), 2);
  ::close(*fd);
  EXPECT_EQ(*read_file(target), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "x.partial"));
  EXPECT_EQ(*read_file(dir.path() / "x.partial"), "ab");

  // Only a file or a link is removed: a pipe (as a device) at the name is left alone.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.partial").c_str(), 0600), 0);
  auto pipe = create_fresh_file(dir.path() / "pipe.partial", 0600);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, ErrorKind::Io);
  EXPECT_TRUE(std::filesystem::is_fifo(dir.path() / "pipe.partial"));

  std::filesystem::create_directories(dir.path() / "folder.partial/inner");
  auto refused = create_fresh_file(dir.path() / "folder.partial", 0600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder.partial/inner"));
}

TEST(OpenRegularFile, OpensOnlyARegularFileAndNeverWaitsOnAPipe) {
  testing::TempDir dir;
  const auto file = dir.path() / "clip.mp4";
  ASSERT_TRUE(write_file_atomic(file, "video"));
  std::filesystem::create_symlink(file, dir.path() / "link.mp4");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.mp4").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.mp4");

  // A regular file, also through a link unless links are refused; the descriptor blocks as usual.
  for (auto name : {"clip.mp4", "link.mp4"}) {
    auto fd = open_regular_file(dir.path() / name);
    ASSERT_TRUE(fd) << name << ": " << fd.error().error(dir.path() / name).message;
    const int status = ::fcntl(fd->get(), F_GETFL);
    EXPECT_EQ(status & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    char buffer[8] = {};
    EXPECT_EQ(::read(fd->get(), buffer, sizeof buffer), 5);
  }
  EXPECT_EQ(*read_regular_file(dir.path() / "link.mp4"), "video");

  struct Case {
    std::string name;
    int flags;
    std::string message;
  };
  const std::string at = dir.path().string() + "/";
  const std::vector<Case> refused = {
      {"pipe.mp4", 0, at + "pipe.mp4 is a named pipe, not a regular file"},
      {"link.mp4", O_NOFOLLOW, at + "link.mp4 is a symbolic link, not a regular file"},
      {"folder.mp4", 0, AppError::io_errno(EISDIR).message},
      {"missing.mp4", 0, AppError::io_errno(ENOENT).message},
  };
  for (const auto& c : refused) {
    auto fd = open_regular_file(dir.path() / c.name, c.flags);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().error(dir.path() / c.name), AppError::io(c.message)) << c.name;
  }
  EXPECT_EQ(open_regular_file(dir.path() / "missing.mp4").error().err, ENOENT);
  auto device = read_regular_file("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message, "/dev/zero is a character device, not a regular file");
  EXPECT_EQ(read_regular_file(dir.path() / "pipe.mp4").error().message,
            at + "pipe.mp4 is a named pipe, not a regular file");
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
