#include "host/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace kestrovia::host {
namespace {

using namespace std::chrono_literals;
using Message = SingleInstance::Message;

// What a running copy received.
class Inbox {
 public:
  SingleInstance::Handler handler() {
    return [this](Message m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(m));
      changed_.notify_all();
    };
  }
  // Waits until `count` messages have come.
  std::vector<Message> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

// The first copy's claim, listening into `inbox`.
void listen_into(core::Result<SingleInstance::Claim>& owner, Inbox& inbox) {
  ASSERT_TRUE(owner && !owner->handed_over());
  ASSERT_TRUE(owner->owner->serve(inbox.handler()));
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// Connects and sends raw bytes, the way a stranger to the protocol would. The listener may hang up on a
// long message before all of it is sent.
void send_raw(const std::filesystem::path& socket, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

TEST(SingleInstance, TheFirstLaunchListensPrivatelyAndLaterOnesHandOverToIt) {
  testing::TempDir dir;
  auto socket = dir.path() / "run" / "com.kestrovia.desktop" / "instance.sock";
  auto first = SingleInstance::claim(socket, {{"kestrovia"}, "/"});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_FALSE(first->handed_over());
  EXPECT_EQ(mode_of(socket.parent_path()) & 07777, 0700u);
  EXPECT_EQ(mode_of(socket) & 07777, 0600u);
  EXPECT_TRUE(S_ISSOCK(mode_of(socket)));

  // A launch before the first copy serves waits in the backlog and is not lost.
  const Message early{{"/opt/kestrovia", "--background"}, "/home/me"};
  auto second = SingleInstance::claim(socket, early);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->handed_over());

  Inbox inbox;
  ASSERT_TRUE(first->owner->serve(inbox.handler()));
  // The desktop's activation token travels with the launch it started.
  const Message later{{"/opt/kestrovia", "caf\u00e9 \"quoted\"\n"}, "/tmp/a b", "gnome-shell/kestrovia/1-0_TIME41"};
  ASSERT_TRUE(SingleInstance::claim(socket, later)->handed_over());
  EXPECT_EQ(inbox.wait_for(2), (std::vector<Message>{early, later}));

  first->owner->stop();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
}

TEST(SingleInstance, MalformedMessagesAreRefusedAndTheListenerGoesOn) {
  testing::TempDir dir;
  auto socket = dir.path() / "s" / "instance.sock";
  Inbox inbox;
  auto owner = SingleInstance::claim(socket, {});
  ASSERT_NO_FATAL_FAILURE(listen_into(owner, inbox));
  for (const char* bad : {"", "not json\n", "[1,2]\n", "{\"args\": \"x\", \"cwd\": \"/\"}\n",
                          "{\"args\": [1], \"cwd\": \"/\"}\n", "{\"args\": []}\n", "{\"cwd\": \"/\"}\n",
                          "{\"args\": [], \"cwd\": 7}\n", "{\"args\": [], \"cwd\": \"/\", \"activation\": 1}\n"}) {
    send_raw(socket, bad);
  }
  send_raw(socket, std::string(2 << 20, 'x'));
  const Message good{{"a"}, "/"};
  ASSERT_TRUE(SingleInstance::claim(socket, good)->handed_over());
  EXPECT_EQ(inbox.wait_for(1), std::vector<Message>{good});
}

// A peer that sends a byte now and then (each within any per-read time-out) and one that sends nothing:
// neither holds up the hand-over of a launch that comes after them, and both are dropped once their time
// for the whole message is over.
TEST(SingleInstance, PeersThatTrickleOrSayNothingHoldNoLaunchBack) {
  testing::TempDir dir;
  auto socket = dir.path() / "s" / "instance.sock";
  Inbox inbox;
  auto owner = SingleInstance::claim(socket, {});
  ASSERT_NO_FATAL_FAILURE(listen_into(owner, inbox));

  auto connect_peer = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  };
  const int silent = connect_peer();
  const int trickler = connect_peer();
  std::mutex mutex;
  std::condition_variable stop_signal;
  bool stop = false;
  std::thread trickle([&] {
    const std::string message = SingleInstance::encode({{std::string(200, 'n')}, "/"});
    std::unique_lock lock(mutex);
    for (size_t i = 0; i < message.size() && !stop; ++i) {
      if (::send(trickler, &message[i], 1, MSG_NOSIGNAL) != 1) return;  // cut off
      stop_signal.wait_for(lock, 500ms, [&] { return stop; });
    }
  });

  const Message good{{"kestrovia", "--record"}, "/"};
  ASSERT_TRUE(SingleInstance::claim(socket, good)->handed_over());
  EXPECT_EQ(inbox.wait_for(1), std::vector<Message>{good});
  // The server ends both connections: each then reads the end of the stream.
  for (int fd : {silent, trickler}) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1);
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  stop_signal.notify_all();
  trickle.join();
  ::close(silent);
  ::close(trickler);
  EXPECT_EQ(inbox.wait_for(1), std::vector<Message>{good});
}

TEST(SingleInstance, AStaleSocketIsReplacedAndAForeignFileIsNot) {
  testing::TempDir dir;
  auto folder = dir.path() / "f";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto socket = folder / "instance.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);  // bound, never listening: what a copy that crashed leaves
  }
  auto claimed = SingleInstance::claim(socket, {});
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_FALSE(claimed->handed_over());
  claimed->owner.reset();

  { std::ofstream(folder / "instance.sock") << "not a socket"; }
  EXPECT_FALSE(SingleInstance::claim(socket, {}));
}

TEST(SingleInstance, TheFolderMustBeThisUsersOwn) {
  testing::TempDir dir;
  auto real = dir.path() / "real";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  auto via_link = SingleInstance::claim(dir.path() / "link" / "instance.sock", {});
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().kind, core::ErrorKind::Permission);

  // A folder of this user that others may enter is closed to them first.
  auto open_folder = dir.path() / "open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0777), 0);
  ::chmod(open_folder.c_str(), 0777);
  auto claimed = SingleInstance::claim(open_folder / "instance.sock", {});
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_EQ(mode_of(open_folder) & 07777, 0700u);
}

TEST(SingleInstance, TheSocketLivesInTheRuntimeFolderElseTheDataFolder) {
  core::Paths p;
  p.data_dir = "/d/com.kestrovia.desktop";
  p.runtime_dir = "/run/user/7";
  EXPECT_EQ(SingleInstance::socket_path(p), "/run/user/7/com.kestrovia.desktop/instance.sock");
  p.runtime_dir.clear();
  EXPECT_EQ(SingleInstance::socket_path(p), "/d/com.kestrovia.desktop/instance/instance.sock");
}

}  // namespace
}  // namespace kestrovia::host
