// The real program, killed with SIGKILL while pages stream store_set calls at it, and started on a
// store it cannot open.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "host/app_process.h"
#include "platform/virtual/virtual_keychain.h"
#include "services/store.h"
#include "support.h"

namespace kestrovia::services {
namespace {

using ::kestrovia::testing::Clock;
using ::kestrovia::testing::IpcClient;
using testing::LogLines;
using testing::Plain;
using testing::plain;

// `kestrovia --headless-ipc <home>/ipc.sock` on a HOME that the test prepares and keeps across runs.
class Child {
 public:
  explicit Child(const std::filesystem::path& home) : socket_(home / "ipc.sock") {
    std::filesystem::create_directories(home / "run");
    std::filesystem::create_directories(home / "tmp");
    std::filesystem::remove(socket_);
    int out_fd = -1;
    if (::kestrovia::testing::spawn_kestrovia(home, {"--headless-ipc", socket_.string()}, pid_, out_fd) != 0) return;
    reader_ = std::thread([this, fd = out_fd] {
      char chunk[4096];
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) break;
        output_.append(chunk, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }

  ~Child() {
    kill();
    if (reader_.joinable()) reader_.join();
  }

  bool wait_ready() {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (output().find("ipc: listening on") != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The wait status once the program has ended by itself.
  std::optional<int> wait_exit() {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (exited()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  void kill() {
    if (pid_ > 0 && !exited()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
  }

  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  bool exited() {
    if (status_) return true;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

constexpr int kKeys = 40;

// The value of write n: its number and padding whose length follows from it; every seventh is big
// enough to be spilled, so spilled and inline values keep replacing each other under one key.
std::string value_text(int n) {
  size_t pad = n % 7 == 0 ? 20000 + n % 13 : n % 50;
  return fmt::format(R"({{"n":{},"pad":"{}"}})", n, std::string(pad, static_cast<char>('a' + n % 26)));
}

// Whether a value read back is one that value_text wrote for this key.
bool well_formed(const std::string& key, const Plain& v) {
  if (!v.is_object() || !v.contains("n") || !v["n"].is_number_integer()) return false;
  int n = v["n"].get<int>();
  return fmt::format("k{}", n % kKeys) == key && plain(value_text(n)) == v;
}

TEST(StoreCrash, KilledMidWriteTheStoreKeepsWhatTheFlushMadeDurable) {
  ::kestrovia::testing::TempDir home;
  const auto folder = home.path() / ".local/share/com.kestrovia.desktop/store";
  std::mt19937 random(20261214);
  int next = 0;  // writes go on numbering across the runs

  for (int round = 0; round < 4; ++round) {
    Child child(home.path());
    ASSERT_TRUE(child.wait_ready()) << child.output();

    const std::string index_before = testing::read_text(folder / "index.json");
    std::atomic<bool> stop{false};
    std::atomic<int> acknowledged{0};
    int first = next;
    std::thread pages([&] {
      IpcClient client(child.socket());
      for (int n = first; !stop && client.connected(); ++n) {
        Json request = {{"label", "home"},
                        {"cmd", "store_set"},
                        {"headers", Json::object()},
                        {"body", core::base64_encode(fmt::format(R"({{"k{}":{}}})", n % kKeys, value_text(n)))}};
        auto answer = client.request(request, std::chrono::seconds(2));
        if (!answer.is_object() || !answer.contains("ok")) break;
        ++acknowledged;
      }
    });
    // Once the flush has written an index in this run, a kill at a moment of no one's choosing.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (testing::read_text(folder / "index.json") == index_before && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 600)(random)));
    std::string durable = testing::read_text(folder / "index.json");
    child.kill();
    stop = true;
    pages.join();
    next = first + acknowledged + 1;
    ASSERT_GT(acknowledged.load(), 0) << child.output();
    ASSERT_NE(durable, index_before) << "no index was written before the kill";

    LogLines log;
    auto store = store_open(folder, keychain_secret_backend(std::make_shared<platform::VirtualKeychain>(), "crash"));
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(log.count("index unreadable"), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder / "index.corrupt.json"));
    auto text = store_get_json(**store, std::nullopt);
    ASSERT_TRUE(text) << text.error().message;
    Plain reopened = plain(*text);
    ASSERT_TRUE(reopened.is_object()) << *text;

    for (auto& [key, value] : reopened.items()) EXPECT_TRUE(well_formed(key, value)) << key << " in round " << round;
    // Every key the index on the disk held before the kill is still there, at least as new as it was.
    Plain before = plain(durable);
    ASSERT_TRUE(before.is_object()) << durable;
    for (auto& [key, value] : before["inline"].items()) {
      ASSERT_TRUE(reopened.contains(key)) << key << " lost in round " << round;
      EXPECT_GE(reopened[key]["n"].get<int>(), value["n"].get<int>()) << key;
    }
    for (auto& [key, size] : before["spilled"].items()) {
      EXPECT_TRUE(reopened.contains(key)) << key << " (spilled) lost in round " << round;
    }
    store_close(**store);
  }
}

TEST(StoreCrash, AStoreThatCannotBeOpenedEndsStartUp) {
  ::kestrovia::testing::TempDir home;
  // "blobs" taken by a file: the store's folder cannot be made.
  testing::write_text(home.path() / ".local/share/com.kestrovia.desktop/store/blobs", "in the way");
  Child child(home.path());
  auto status = child.wait_exit();
  ASSERT_TRUE(status) << child.output();
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(child.output().find("Kestrovia could not start: "), std::string::npos) << child.output();
}

}  // namespace
}  // namespace kestrovia::services
