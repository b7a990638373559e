// The real program's socket under hostile input and load: deep JSON, slow and stalled clients, and
// descriptors running out.

#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "host/app_process.h"
#include "host/shared_app.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

class IpcLoad : public SharedAppTest<IpcLoad> {
 protected:
  // No client of the suite's: each test opens the connections it counts.
  void SetUp() override { ASSERT_TRUE(ready_) << app_->error(); }

  static void expect_alive() {
    IpcClient probe(app_->socket());
    ASSERT_TRUE(probe.connected()) << app_->output();
    EXPECT_TRUE(probe.request({{"host", "app"}}).contains("ok")) << app_->output();
  }
};

std::string deep_array(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(IpcLoad, DeeplyNestedValuesAreRefusedWhereverTheyStand) {
  IpcClient client(app_->socket());
  ASSERT_TRUE(client.connected());
  const std::string deep = deep_array(100000);
  const std::string lines[] = {
      R"({"id":)" + deep + R"(,"host":"app"})",
      R"({"id":1,"label":"home","cmd":"window_is_open","args":{"kind":)" + deep + "}}",
      R"({"id":2,"label":"home","cmd":"edits_put","body":"e30=","headers":{"x-edits-kind":)" + deep + "}}",
      R"({"id":3,"label":"home","shell":"window.set_size","args":{"width":)" + deep + "}}",
      R"({"id":4,"label":"home","fetch":"/windows/home.html","headers":{"range":)" + deep + "}}",
  };
  const Json refusal = {{"id", nullptr}, {"err", "malformed request: nested deeper than 128 levels"}};
  auto deadline = Clock::now() + 10s;
  for (const auto& line : lines) {
    ASSERT_TRUE(client.send_text(line + "\n"));
    EXPECT_EQ(client.next_answer(deadline), refusal) << line.substr(0, 60);
  }
  // Nesting within the limit is a value like any other.
  Json answer = client.request({{"host", "app"}, {"extra", Json::parse(deep_array(100))}});
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  expect_alive();
}

TEST_F(IpcLoad, SlowReadersOfAMediaStreamDoNotHoldUpAnotherClientsFetch) {
  const auto captures = app_->home() / ".local/share/com.kestrovia.desktop/media";
  ASSERT_TRUE(core::write_file_atomic(captures / "slow.mp4", std::string(8 * 1024 * 1024, 's')));
  // Sixteen clients ask for the whole file and never read a byte of it.
  std::vector<std::unique_ptr<IpcClient>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<IpcClient>(app_->socket()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send_text(R"({"id":"slow","label":"home","fetch":"media://localhost/slow.mp4"})"
                                       "\n"));
  }
  // The slow streams have begun: each has bytes waiting unread.
  for (const auto& client : slow) {
    ASSERT_TRUE(eventually([&] { return client->unread_bytes() > 0; })) << app_->output();
  }

  IpcClient fast(app_->socket());
  auto began = Clock::now();
  Json two = fast.fetch(
      {{"label", "home"}, {"fetch", "media://localhost/slow.mp4"}, {"headers", {{"range", "bytes=0-1"}}}}, 30s);
  // Every slow reader used to hold a thread of the shared pool until its send timed out after 5 s: 20 s
  // for sixteen. The bound leaves room for slow (sanitizer) builds.
  EXPECT_LT(Clock::now() - began, 8s);
  EXPECT_EQ(two["status"], 206);
  EXPECT_EQ(two["body"], core::base64_encode("ss"));
  // A slow reader that starts reading still gets its whole body.
  Json whole = slow[0]->fetch({{"label", "home"}, {"fetch", "media://localhost/slow.mp4"}}, 30s);
  EXPECT_EQ(whole["status"], 200);
  EXPECT_EQ(whole["chunks"], 8);
}

TEST_F(IpcLoad, AStalledClientDoesNotHoldUpTheSenderOfAnEvent) {
  IpcClient stalled(app_->socket());
  ASSERT_TRUE(stalled.request({{"host", "app"}}).contains("ok"));
  IpcClient busy(app_->socket());
  const Json payload = std::string(256 * 1024, 'v');
  auto longest = Clock::duration::zero();
  for (int i = 0; i < 24; ++i) {
    auto began = Clock::now();
    Json answer = busy.request(
        {{"label", "home"}, {"shell", "event.emit"}, {"args", {{"event", "x://big"}, {"payload", payload}}}});
    longest = std::max(longest, Clock::now() - began);
    ASSERT_EQ(answer["ok"], nullptr) << answer.dump().substr(0, 200);
    busy.take_events(100, 0ms);  // what has come already, so the busy client keeps up
  }
  // Each emit used to wait up to 5 s for the stalled client's socket.
  EXPECT_LT(longest, 4s);
  expect_alive();
}

// ---- descriptors -------------------------------------------------------------------------------

// User and system CPU time of a process, from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(IpcDescriptors, TheLimitIsRaisedAtStartAndRunningOutNeitherSpinsNorSticks) {
  // Started under a low soft limit, the program raises it to what the hard limit allows.
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit low = mine;
  low.rlim_cur = std::min<rlim_t>(mine.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  AppProcess app({"--background"});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(app.wait_ready()) << app.error();
  rlimit theirs{};
  ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, nullptr, &theirs), 0);
  const rlim_t expected = mine.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(mine.rlim_max, 65536);
  EXPECT_EQ(theirs.rlim_cur, std::max<rlim_t>(expected, low.rlim_cur));

  // Now the program has a few descriptors to spare, and more clients come than it can take.
  IpcClient first(app.socket());
  ASSERT_TRUE(first.request({{"host", "app"}}).contains("ok"));
  const rlim_t tight = open_descriptors(app.pid()) + 6;
  rlimit cut{tight, tight};
  ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &cut, nullptr), 0);
  std::vector<std::unique_ptr<IpcClient>> crowd;
  for (int i = 0; i < 30; ++i) {
    crowd.push_back(std::make_unique<IpcClient>(app.socket(), 0ms));
    crowd.back()->send_text(R"({"id":1,"host":"app"})"
                            "\n");
  }
  ASSERT_TRUE(app.wait_output("ipc: cannot accept a client")) << app.output();
  // The time a spinning accept would burn the processor: the sleep is the span measured.
  auto before = cpu_time(app.pid());
  std::this_thread::sleep_for(1s);
  // Failing accepts used to be retried at once, at full speed, for as long as the limit held.
  EXPECT_LT(cpu_time(app.pid()) - before, 300ms);

  // Once the clients have gone, new ones are served again.
  crowd.clear();
  bool served = false;
  for (auto deadline = Clock::now() + 10s; !served && Clock::now() < deadline;) {
    IpcClient again(app.socket(), 1s);
    served = again.connected() && again.request({{"host", "app"}}, 2s).contains("ok");
  }
  EXPECT_TRUE(served) << app.output();
  EXPECT_TRUE(first.request({{"host", "app"}}, 2s).contains("ok"));
}

}  // namespace
}  // namespace kestrovia::testing
