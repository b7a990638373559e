// The socket file and its folder, straight through the listener.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "bridge_fixture.h"
#include "common/socket_path.h"

namespace kestrovia::testing {
namespace {

using ai_bridge::bridge_listen;
using ai_bridge::bridge_listener_stop;

// Each call makes a fresh JobQueue, so two listeners on one path never share jobs. The version set
// here is what a hello reply echoes back as app, as the exact reply checked below shows.
ai_bridge::ListenerConfig config_for(const std::string& path) {
  ai_bridge::ListenerConfig c;
  c.path = path;
  c.queue = std::make_shared<ai_bridge::JobQueue>();
  c.version = "1.2.3";
  return c;
}

// A socket file with nothing listening behind it, as a crashed run leaves it.
void leave_stale_socket(const std::string& path) {
  // Binding creates the socket file. Closing without listen or unlink leaves that file on disk
  // with nothing to accept, so a connect to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

// Each test gets a fresh temporary directory. The folder f beneath it is not created here, so a
// test that skips create_directories relies on bridge_listen making it.
class ListenerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string folder() { return (dir.path() / "f").string(); }
  std::string path() { return folder() + "/ai.sock"; }
};

TEST_F(ListenerTest, AStaleSocketIsReplacedAndALiveOneIsNot) {
  std::filesystem::create_directories(folder());
  leave_stale_socket(path());
  auto first = bridge_listen(config_for(path()));
  ASSERT_TRUE(first) << first.error().message;
  struct stat before {};
  ::lstat(path().c_str(), &before);

  // The first listener is live now, so the second must refuse instead of unlinking. The inode
  // comparison below shows the file was not removed and bound again, which would give it a new
  // inode number.
  auto second = bridge_listen(config_for(path()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another assistant bridge is listening");
  struct stat after {};
  ASSERT_EQ(::lstat(path().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  LineClient client(path());
  client.send(hello_line());
  auto reply = client.json();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"v":3,"ok":true,"app":"1.2.3"})");
  // Stopping removes the socket file this listener bound.
  bridge_listener_stop(std::move(*first));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ListenerTest, FilesThatAreNotOurSocketAreLeftAlone) {
  std::filesystem::create_directories(folder());
  std::ofstream(path()) << "keep";
  // A regular file at the path is refused and its content is kept.
  auto refused = bridge_listen(config_for(path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Refusing to replace an existing file at the assistant socket path");
  EXPECT_EQ(read_text(path()), "keep");

  std::filesystem::remove(path());
  // The link points at a name that does not exist, so the refusal shows the path's own entry is
  // examined rather than followed.
  std::filesystem::create_symlink(dir.path() / "elsewhere", path());
  EXPECT_EQ(bridge_listen(config_for(path())).error().message,
            "Refusing to replace an existing file at the assistant socket path");
}

TEST_F(ListenerTest, TheFolderMustBeAPrivateDirectory) {
  std::filesystem::create_directories(dir.path() / "real");
  // The folder is a symlink to a real directory, and it is refused even though its target is a
  // directory.
  std::filesystem::create_directory_symlink(dir.path() / "real", folder());
  auto refused = bridge_listen(config_for(path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The assistant socket directory must be a private directory owned by this user");

  std::filesystem::remove(folder());
  std::filesystem::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  auto started = bridge_listen(config_for(path()));
  ASSERT_TRUE(started) << started.error().message;
  struct stat st {};
  ::lstat(folder().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::lstat(path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bridge_listener_stop(std::move(*started));
}

TEST_F(ListenerTest, ALongHomeFallsBackToTheTemporaryFolder) {
  // A 120-character home segment pushes the primary path past the socket path limit, so the path
  // under the temporary folder is chosen. Its folder name holds fnv1a_64 of the identifier as 16
  // hex digits.
  std::string data_home = (dir.path() / std::string(120, 'h') / ".local/share").string();
  std::string temp = (dir.path() / "t").string();
  auto path = common::assistant_socket_path(data_home, temp, "com.kestrovia.desktop");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path,
            temp + "/kestrovia-" + fmt::format("{:016x}", common::fnv1a_64("com.kestrovia.desktop")) + "/ai.sock");
  auto started = bridge_listen(config_for(*path));
  ASSERT_TRUE(started) << started.error().message;
  LineClient client(*path);
  client.send(hello_line());
  auto reply = client.json();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  bridge_listener_stop(std::move(*started));
  // When the temporary fallback is too long as well, with a 100-character segment, no path is
  // returned.
  EXPECT_FALSE(common::assistant_socket_path(data_home, temp + "/" + std::string(100, 't'), "com.kestrovia.desktop"));
}

TEST_F(ListenerTest, ASocketReplacedByAnotherProcessIsNotRemovedAtStop) {
  // Here the folder is left for bridge_listen to create. The socket is then swapped for another at
  // the same path, which stop must leave in place; symlink_status checks the entry without
  // following it.
  auto started = bridge_listen(config_for(path()));
  ASSERT_TRUE(started);
  std::filesystem::remove(path());
  leave_stale_socket(path());
  bridge_listener_stop(std::move(*started));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path())));
}

}  // namespace
}  // namespace kestrovia::testing
