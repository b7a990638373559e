// A YouTube upload of a large sparse file to the fake YouTube server on the loopback, through the real
// platform and engine (8 MiB chunks, one request per step). Throughput in MB/s and the growth of peak RSS
// during the upload, for 64 MiB and 1 GiB files (memory must not follow the file's size). Baseline in the
// same run: the same bytes read from the file and written to a plain TCP socket on the loopback that a
// thread drains; `over_baseline` is the baseline's throughput divided by the upload's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "publish/accounts.h"
#include "publish/db.h"
#include "publish/engine.h"
#include "publish/youtube.h"
#include "support/fake_youtube.h"
#include "support/test_app.h"

namespace {

using namespace kestrovia::publish;
using kestrovia::testing::FakeYouTube;
using kestrovia::testing::TempDir;

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Seconds to push the file through a plain loopback socket.
double baseline_seconds(const std::filesystem::path& file) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(server, 1);
  socklen_t len = sizeof a;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread drain([server] {
    int c = ::accept(server, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    while (::read(c, buf.data(), buf.size()) > 0) {
    }
    ::close(c);
  });
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int fd = ::open(file.c_str(), O_RDONLY);
  std::vector<char> buf(1 << 20);
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    ssize_t n = fd < 0 ? -1 : ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(client, buf.data() + off, static_cast<size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
  }
  ::shutdown(client, SHUT_WR);
  drain.join();
  auto t1 = std::chrono::steady_clock::now();
  ::close(fd);
  ::close(client);
  ::close(server);
  return std::chrono::duration<double>(t1 - t0).count();
}

void upload(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
  TempDir dir;
  FakeYouTube youtube;
  youtube.set_keep_bytes(false);
  youtube.accept_token("tok");
  auto db = *publish_db_open(dir.path());
  {
    std::ofstream(db->staging / "big.mp4");
    std::filesystem::resize_file(db->staging / "big.mp4", size);
  }
  auto secrets = kestrovia::Json::parse(
      R"({"credentials":{"youtube":{"clientId":"c","clientSecret":"s"}},"refresh":{"youtube:acc":"r"}})");
  auto store = std::make_shared<PublishAccountStore>(
      [&](std::string_view key) -> std::optional<kestrovia::Json> {
        return key == kSecretsKey ? secrets : kestrovia::Json(nullptr);
      },
      nullptr);
  EngineConfig config;
  config.threaded = false;
  auto platform = std::make_shared<YouTubePlatform>(YouTubeApi(youtube.base(), youtube.base() + "/token"));
  PublishEngine engine(db, {platform}, store, nullptr, config);
  // Before the upload: a finished upload removes its staged file.
  const double base = baseline_seconds(db->staging / "big.mp4");
  double seconds = 0;
  long growth_kb = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(db->mutex);
      auto ok = db->connection.exec(
          "INSERT INTO jobs (id, target, account_id, file, bytes_total, mime, request, title, state, "
          "requested_privacy, created_at, updated_at) VALUES ('big', 'youtube', 'youtube:acc', 'big.mp4', " +
          std::to_string(size) + ", 'video/mp4', '{}', 'Big', 'queued', 'private', 1, 1)");
      if (!ok) state.SkipWithError("insert failed");
    }
    engine.token_store("youtube:acc", {"tok", "", std::chrono::steady_clock::now() + std::chrono::hours(1)});
    reset_peak_rss();
    const long before = status_kb("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; ++i) {
      auto stored = job_get(*db, "big");
      if (!stored || !*stored || (*stored)->state == JobState::Processing || !job_state_active((*stored)->state)) break;
      engine.pass();
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    growth_kb = status_kb("VmHWM:") - before;
    if (youtube.held() != size) state.SkipWithError("the fake did not receive every byte");
  }
  const double mb = static_cast<double>(size) / 1e6;
  state.counters["upload_MBps"] = mb / seconds;
  state.counters["baseline_MBps"] = mb / base;
  state.counters["over_baseline"] = (mb / base) / (mb / seconds);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kb) / 1024.0;
}

BENCHMARK(upload)->Arg(64)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
