// The IPC server in process under bad input and load, with limits small enough to reach quickly.

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "host/app_process.h"
#include "host/headless/ipc_server.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// A body of `size` bytes made on demand, so a test can stream gigabytes without a file.
class PatternBody : public host::BodySource {
 public:
  explicit PatternBody(std::uint64_t size) : size_(size) {}
  std::uint64_t size() const override { return size_; }
  core::Result<std::size_t> read(char* buffer, std::size_t max) override {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size_ - at_));
    std::fill_n(buffer, n, 'p');
    at_ += n;
    return n;
  }

 private:
  std::uint64_t size_;
  std::uint64_t at_ = 0;
};

// Whether the program closes the connection (after whatever it had sent) before the deadline.
bool closed_by_server(IpcClient& client, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (!client.next_line(deadline)) return Clock::now() < deadline;
  }
  return false;
}

class IpcLimits : public ::testing::Test {
 protected:
  static host::IpcServer::Limits limits(size_t line, size_t backlog, size_t clients) {
    host::IpcServer::Limits l;
    if (line) l.max_line_bytes = line;
    if (backlog) l.max_backlog_bytes = backlog;
    if (clients) l.max_clients = clients;
    return l;
  }

  void start(host::IpcServer::Limits limits) {
    loop_ = std::thread([this] { host_.main_thread().run(); });
    host::WindowOptions home;
    home.kind = "home";
    home.page = "windows/home.html";
    ASSERT_TRUE(host_.build_window("home", home));
    server_ = std::make_unique<host::IpcServer>(host_.core(), limits);
    ASSERT_TRUE(server_->listen(socket_));
  }

  void TearDown() override {
    if (server_) server_->stop();
    host_.main_thread().stop();
    if (loop_.joinable()) loop_.join();
  }

  // "x://h/small" answers a streamed body of two bytes, any other path one of 8 MiB. Fetches are
  // answered on a shared pool of two threads, as the media scheme answers on its pool.
  void serve_streams(core::Runtime& runtime) {
    host_.register_scheme("x", [&runtime](host::HttpRequest request, host::HttpResponder respond) {
      runtime.spawn_blocking([request = std::move(request), respond = std::move(respond)] {
        std::uint64_t size = request.path == "/small" ? 2 : 8ull * 1024 * 1024;
        host::HttpResponse r{200, {{"content-length", std::to_string(size)}}, {}};
        r.stream = std::make_shared<PatternBody>(size);
        respond(std::move(r));
      });
    });
  }

  // The client once the server has surely taken it (it has had an answer).
  std::unique_ptr<IpcClient> connect() {
    auto client = std::make_unique<IpcClient>(socket_);
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->request({{"host", "app"}}).contains("ok"));
    return client;
  }

  TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "ipc.sock";
  host::HeadlessHost host_{platform::Platform{}, {"Kestrovia", "0", "com.kestrovia.desktop"}};
  std::thread loop_;
  std::unique_ptr<host::IpcServer> server_;
};

TEST_F(IpcLimits, ALineLongerThanTheCapIsRefusedAndItsClientCutOff) {
  constexpr size_t kCap = 64 * 1024;
  start(limits(kCap, 0, 0));
  const Json refusal = {{"id", nullptr},
                        {"err", fmt::format("malformed request: a line may hold at most {} bytes; the connection is "
                                            "closed",
                                            kCap)}};

  // A line just under the cap is served.
  auto fits = connect();
  std::string padding(kCap - 100, 'a');
  EXPECT_EQ(fits->request({{"host", "app"}, {"padding", padding}})["ok"], (Json{{"dockVisible", true}}));

  // A whole line over the cap, and one that never ends.
  for (const std::string& text : {Json{{"id", 1}, {"host", "app"}, {"padding", std::string(kCap, 'b')}}.dump() + "\n",
                                  std::string(3 * kCap, 'c')}) {
    auto client = connect();
    ASSERT_TRUE(client->send_text(text));
    auto deadline = Clock::now() + 10s;
    EXPECT_EQ(client->next_answer(deadline), refusal);
    EXPECT_TRUE(closed_by_server(*client, deadline));
  }
  // The others carry on.
  EXPECT_TRUE(fits->request({{"host", "app"}}).contains("ok"));
  // The real cap takes the largest raw body a page sends in one piece, a 256 MiB video frame, in base64.
  EXPECT_GE(host::IpcServer::kMaxLineBytes, (268'435'480u + 2) / 3 * 4 + 4096);
}

// Text that is not UTF-8 (a path or a device name from the disk) reaches the clients with U+FFFD in place of
// its bad bytes; writing it out used to throw on the server's thread and end the process.
TEST_F(IpcLimits, TextThatIsNotUtf8ReachesTheClientsMended) {
  start(limits(0, 0, 0));
  auto client = connect();
  host_.emit_to("home", "x://name", Json(std::string("clip-\xff\xfe.mp4")));
  auto events = client->take_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"], "clip-\xef\xbf\xbd\xef\xbf\xbd.mp4");
  EXPECT_TRUE(client->request({{"host", "app"}}).contains("ok"));
}

TEST_F(IpcLimits, AClientThatNeverReadsIsCutOffWithoutHoldingUpTheSenderOfAnEvent) {
  start(limits(0, 1024 * 1024, 0));
  auto stalled = connect();
  auto reader = connect();
  // 64 events of 64 KiB, each read by the other client before the next: four times what the stalled
  // client may have waiting, far beyond what its socket holds.
  const Json payload = std::string(64 * 1024, 'e');
  auto longest = Clock::duration::zero();
  size_t received = 0;
  for (int i = 0; i < 64; ++i) {
    auto began = Clock::now();
    host_.emit_to("home", "x://big", payload);
    longest = std::max(longest, Clock::now() - began);
    received += reader->take_events(1).size();
  }
  // Writing to a socket that took nothing more used to wait for a send time-out of 5 s.
  EXPECT_LT(longest, 4s);
  EXPECT_EQ(received, 64u);
  EXPECT_TRUE(closed_by_server(*stalled, Clock::now() + 10s));
  EXPECT_TRUE(reader->request({{"host", "app"}}).contains("ok"));
}

// A line far longer than the backlog (a large answer) is on its way while events come: only what waits
// behind it counts, so a client that reads it is not cut off.
TEST_F(IpcLimits, AClientReadingALongLineIsNotCutOffByTheEventsBehindIt) {
  start(limits(0, 1024 * 1024, 0));
  auto client = connect();
  host_.emit_to("home", "x://long", Json(std::string(8 * 1024 * 1024, 'l')));
  const Json small = std::string(16 * 1024, 's');
  for (int i = 0; i < 16; ++i) host_.emit_to("home", "x://small", small);
  auto events = client->take_events(17, 30s);
  ASSERT_EQ(events.size(), 17u);
  EXPECT_EQ(events[0]["event"], "x://long");
  EXPECT_EQ(events[0]["payload"].get_ref<const std::string&>().size(), 8u * 1024 * 1024);
  EXPECT_EQ(events[16]["event"], "x://small");
  EXPECT_TRUE(client->request({{"host", "app"}}).contains("ok"));
}

TEST_F(IpcLimits, SlowReadersOfStreamsCostOnlyTheirOwnStream) {
  core::Runtime runtime(1, 2);
  serve_streams(runtime);
  start(limits(0, 0, 0));
  std::vector<std::unique_ptr<IpcClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(connect());
    ASSERT_TRUE(slow.back()->send_text(R"({"id":1,"label":"home","fetch":"x://h/big"})"
                                       "\n"));
  }
  auto fast = connect();
  auto began = Clock::now();
  Json small = fast->fetch({{"label", "home"}, {"fetch", "x://h/small"}}, 30s);
  // Eight slow readers on a pool of two used to wait four rounds of a 5 s send time-out.
  EXPECT_LT(Clock::now() - began, 8s);
  EXPECT_EQ(small["status"], 200);
  EXPECT_EQ(small["body"], core::base64_encode("pp"));
  // A slow reader that starts reading gets its whole stream.
  Json big = slow[0]->fetch({{"label", "home"}, {"fetch", "x://h/big"}}, 60s);
  EXPECT_EQ(big["chunks"], 8);
  server_->stop();
  runtime.shutdown();
}

TEST_F(IpcLimits, AClientStreamsAtMost32BodiesAtOnce) {
  core::Runtime runtime(1, 2);
  serve_streams(runtime);
  start(limits(0, 0, 0));
  auto client = connect();
  std::string requests;
  for (int i = 0; i < 40; ++i) requests += Json{{"id", i}, {"label", "home"}, {"fetch", "x://h/big"}}.dump() + "\n";
  ASSERT_TRUE(client->send_text(requests));
  size_t heads = 0, refused = 0;
  auto deadline = Clock::now() + 20s;
  while (refused < 8 && Clock::now() < deadline) {
    auto line = client->next_answer(deadline);
    ASSERT_TRUE(line) << heads << " heads, " << refused << " refused";
    if (line->contains("stream")) ++heads;
    if (line->value("error", "") == "too many bodies streaming at once") ++refused;
  }
  EXPECT_EQ(heads, 40u);
  EXPECT_EQ(refused, 8u);
  client.reset();
  server_->stop();
  runtime.shutdown();
}

TEST_F(IpcLimits, ClientsBeyondTheBoundAreRefusedAndServedOnceOthersLeave) {
  start(limits(0, 0, 3));
  std::vector<std::unique_ptr<IpcClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect());
  IpcClient extra(socket_);
  auto deadline = Clock::now() + 10s;
  EXPECT_EQ(extra.next_answer(deadline), (Json{{"id", nullptr}, {"err", "too many clients: at most 3 at once"}}));
  EXPECT_TRUE(closed_by_server(extra, deadline));

  clients.pop_back();
  // The departed client is reaped in the background; a new one is served once it has been.
  bool served = false;
  while (!served && Clock::now() < deadline) {
    IpcClient again(socket_, 1s);
    served = again.request({{"host", "app"}}, 2s).contains("ok");
  }
  EXPECT_TRUE(served);
  EXPECT_LE(server_->client_count(), 3u);
}

}  // namespace
}  // namespace kestrovia::testing
