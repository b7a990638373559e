// The IPC server in process while the application is still setting itself up: the socket accepts, and the
// requests wait for the release, then answer in order from what set-up made; requests still waiting when the
// server stops are dropped with the connection.

#include <gtest/gtest.h>

#include "host/app_process.h"
#include "host/headless/ipc_server.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

class IpcHold : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::thread([this] { host_.main_thread().run(); });
  }
  void TearDown() override {
    server_.stop();
    host_.main_thread().stop();
    if (loop_.joinable()) loop_.join();
  }

  TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "ipc.sock";
  host::HeadlessHost host_{platform::Platform{}, {"Kestrovia", "0", "com.kestrovia.desktop"}};
  std::thread loop_;
  host::IpcServer server_{host_.core()};
};

TEST_F(IpcHold, RequestsWaitForTheReleaseThenAnswerInOrder) {
  server_.hold_requests();
  ASSERT_TRUE(server_.listen(socket_));
  IpcClient client(socket_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_text("{\"id\":1,\"host\":\"windows\"}\n{\"id\":2,\"host\":\"app\"}\n"));
  EXPECT_EQ(client.next_line(Clock::now() + 200ms), std::nullopt);

  // What set-up makes before the release is what the held requests see.
  host::WindowOptions home;
  home.kind = "home";
  home.page = "windows/home.html";
  ASSERT_TRUE(host_.build_window("home", home));
  server_.release_requests();
  auto first = client.next_answer(Clock::now() + 30s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], 1);
  ASSERT_EQ((*first)["ok"].size(), 1u) << first->dump();
  EXPECT_EQ((*first)["ok"][0]["label"], "home");
  auto second = client.next_answer(Clock::now() + 30s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["id"], 2);
  EXPECT_TRUE(second->contains("ok"));
}

TEST_F(IpcHold, RequestsStillHeldAtStopAreDropped) {
  server_.hold_requests();
  ASSERT_TRUE(server_.listen(socket_));
  IpcClient client(socket_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_text("{\"id\":1,\"host\":\"app\"}\n"));
  server_.stop();
  EXPECT_EQ(client.next_line(Clock::now() + 30s), std::nullopt);
}

}  // namespace
}  // namespace kestrovia::testing
