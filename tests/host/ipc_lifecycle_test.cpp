// The IPC socket's streamed bodies and its lifecycle: background starts, a running copy's socket, stale
// sockets and an orderly end on SIGTERM.

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/fs.h"
#include "host/app_process.h"
#include "host/headless/ipc_server.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// A body that yields `good` bytes and then fails, as a file cut short under a running answer does.
class BreakingBody : public host::BodySource {
 public:
  explicit BreakingBody(std::uint64_t good) : good_(good) {}
  std::uint64_t size() const override { return good_ + 100; }
  core::Result<std::size_t> read(char* buffer, std::size_t max) override {
    if (at_ == good_) return core::fail(core::AppError::io("unexpected end of file"));
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>({max, good_ - at_, 300 * 1024}));
    std::fill_n(buffer, n, 'k');
    at_ += n;
    return n;
  }

 private:
  std::uint64_t good_;
  std::uint64_t at_ = 0;
};

TEST(IpcStream, StreamedBodyGoesOutAsHeadChunksAndEnd) {
  host::HeadlessHost host(platform::Platform{}, {"Kestrovia", "0", "com.kestrovia.desktop"});
  const std::uint64_t good = 2 * 1024 * 1024 + 5;
  host.register_scheme("x", [good](host::HttpRequest, host::HttpResponder respond) {
    host::HttpResponse r{206, {{"content-length", std::to_string(good + 100)}}, {}};
    r.stream = std::make_shared<BreakingBody>(good);
    respond(std::move(r));
  });
  host::IpcServer server(host.core());
  const std::string request = R"({"id":7,"label":"home","fetch":"x://h/f","method":"GET"})";

  std::vector<Json> lines;
  server.handle_line(request, [&](std::string line) {
    lines.push_back(core::parse_json(line).value_or(Json(line)));
    return true;
  });
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], (Json{{"id", 7}, {"status", 206}, {"headers", {{"content-length", std::to_string(good + 100)}}},
                            {"stream", true}}));
  // Chunks are filled up to 1 MiB whatever the size of the source's reads.
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(lines[i].size(), 2u) << lines[i].dump().substr(0, 100);
    EXPECT_EQ(lines[i]["id"], 7);
    auto bytes = core::base64_decode(lines[i]["chunk"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), i < 3 ? 1024u * 1024u : 5u);
    EXPECT_EQ(bytes->find_first_not_of('k'), std::string::npos);
  }
  EXPECT_EQ(lines[4], (Json{{"id", 7}, {"end", true}, {"error", "unexpected end of file"}}));

  // A client that can take no more lines stops the stream: nothing is read or written after.
  lines.clear();
  server.handle_line(request, [&](std::string line) {
    lines.push_back(core::parse_json(line).value_or(Json(line)));
    return lines.size() < 2;
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].contains("chunk"));
}

// ---- start and end ----------------------------------------------------------------------------

TEST(IpcLifecycle, BackgroundStartOpensNoWindowAndLogsToItsFile) {
  AppProcess app({"--background"});
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient client(app.socket());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.request({{"host", "windows"}})["ok"], Json::array());

  auto log = core::read_file(app.home() / ".local/state/com.kestrovia.desktop/logs/Kestrovia.log");
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_NE(log->find("][kestrovia_lib::ipc][INFO] ipc: listening on " + app.socket().string() + "\n"),
            std::string::npos)
      << *log;
}

TEST(IpcLifecycle, SocketOfARunningCopyIsNotTakenOver) {
  AppProcess first({"--background"});
  ASSERT_TRUE(first.wait_ready()) << first.error();

  AppProcess second({"--background"}, first.socket());
  auto status = second.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
  EXPECT_NE(second.output().find("Kestrovia could not start: socket already in use: " + first.socket().string()),
            std::string::npos)
      << second.output();

  IpcClient client(first.socket());
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.request({{"host", "windows"}}).contains("ok"));
}

TEST(IpcLifecycle, StaleSocketIsReplaced) {
  TempDir dir;
  auto path = dir.path() / "stale.sock";
  {
    // A socket file left behind by a copy that ended without cleaning up: bound, no longer listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  AppProcess app({"--background"}, path);
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient client(path);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.request({{"host", "windows"}}).contains("ok"));
}

TEST(IpcLifecycle, SigtermEndsTheProcessWithStatusZeroAndRemovesTheSocket) {
  AppProcess app;
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient idle(app.socket());
  IpcClient busy(app.socket());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(busy.connected());
  ASSERT_TRUE(idle.request({{"host", "windows"}}).contains("ok"));

  // A client keeps the host busy with requests that run on the main thread while the exit happens.
  std::string burst;
  for (int i = 0; i < 20000; ++i) {
    burst += Json{{"id", i}, {"host", "navigate"}, {"label", "home"}, {"url", "kestrovia://localhost/windows/home.html"}}
                 .dump() +
             "\n";
  }
  std::thread sender([&] { busy.send_text(burst); });
  ASSERT_TRUE(busy.next_line(Clock::now() + 10s).has_value()) << "the burst is being answered";

  app.signal(SIGTERM);
  auto status = app.wait_exit();
  if (!status) app.signal(SIGKILL);  // frees the sender
  sender.join();
  ASSERT_TRUE(status.has_value()) << "the process did not end; its output:\n" << app.output();
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(app.socket())));
  // The idle client sees its connection end, after the accent scripts of the pages the burst loaded.
  auto line = idle.next_line(Clock::now() + 10s);
  while (line && line->starts_with(R"({"eval":)")) line = idle.next_line(Clock::now() + 10s);
  EXPECT_EQ(line, std::nullopt);
}

// Quitting while a recording counts down: the countdown waits on the blocking pool for its ticks, and the
// exit used to wait on that pool for it, neither ever ending.
TEST(IpcLifecycle, SigtermDuringARecordingsCountdownEndsTheProcess) {
  AppProcess app;
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient client(app.socket());
  ASSERT_TRUE(client.connected());
  Json targets = client.request({{"label", "home"}, {"cmd", "capture_targets"}, {"args", Json::object()}});
  ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
  const Json request = {{"id", "countdown-quit"},
                        {"target", {{"kind", "display"}, {"id", targets["ok"][0]["id"]}}},
                        {"microphone", false},
                        {"systemAudio", false}};
  ASSERT_TRUE(client.send_text(
      Json{{"id", "rec"}, {"label", "home"}, {"cmd", "recording_start"}, {"args", {{"request", request}}}}.dump() +
      "\n"));
  // The first count has been shown: the countdown is under way.
  bool counting = false;
  const auto deadline = Clock::now() + 60s;
  while (!counting && Clock::now() < deadline) {
    for (const auto& event : client.take_events(1, 5s)) counting = counting || event["event"] == "countdown://tick";
  }
  ASSERT_TRUE(counting) << app.output();

  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the process did not end; its output:\n" << app.output();
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace kestrovia::testing
