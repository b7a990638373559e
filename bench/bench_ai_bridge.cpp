// A tool call's round trip as kestrovia-mcp sees it: a connection to the assistant socket, the hello, one job
// queued for a scripted worker that answers at once, and the result line. The baseline is the same exchange
// with a bare Unix-socket server that answers one line per connection, the least such a call costs; the
// ratio and the difference of the p99s are printed at the end. Goal: p99 under 1 ms beyond the worker's work.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "ai_bridge/bridge.h"
#include "support/test_app.h"

namespace {

using kestrovia::Json;
using namespace kestrovia;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::pair<double, double>> g_us;  // p50, p99

void report(benchmark::State& state, const std::string& name, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  double p50 = us[us.size() / 2];
  double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  g_us[name] = {p50, p99};
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `lines` line feeds have arrived or the stream ends.
bool read_lines(int fd, int lines) {
  char buf[8192];
  while (lines > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    lines -= static_cast<int>(std::count(buf, buf + n, '\n'));
  }
  return true;
}

const std::string kRequest = R"({"v":3,"hello":{"client":"claude-code","session":"bench-1"}})"
                             "\n"
                             R"({"id":"call-1","tool":"kestrovia_status","args":{}})"
                             "\n";

void BM_BareSocketCall(benchmark::State& state) {
  kestrovia::testing::TempDir dir;
  std::string path = (dir.path() / "bare.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listener, 64);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      // The same lines as the bridge: the hello reply, then the result.
      if (read_lines(fd, 2)) {
        std::string answer = R"({"v":3,"ok":true,"app":"0.2.0"})"
                             "\n"
                             R"({"id":"call-1","image":null,"result":{"enabled":true}})"
                             "\n";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int fd = connect_to(path);
    (void)::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    read_lines(fd, 2);
    ::close(fd);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  report(state, "bare", us);
}
BENCHMARK(BM_BareSocketCall)->Iterations(3000)->UseRealTime();

// The worker page, scripted: takes each job as soon as it is told of it and answers it.
class ScriptedWorker {
 public:
  explicit ScriptedWorker(std::shared_ptr<ai_bridge::JobQueue> queue) : queue_(std::move(queue)) {
    queue_->set_worker_hook([this](const ai_bridge::WorkerJob&) -> std::optional<common::Failure> {
      {
        std::lock_guard lock(mutex_);
        ++pending_;
      }
      wake_.notify_one();
      return std::nullopt;
    });
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    Json result = {{"version", "0.2.0"}, {"enabled", true}};
    while (true) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || pending_ > 0; });
        if (stop_) return;
        --pending_;
      }
      while (auto job = queue_->take_next()) queue_->finish(job->id, ai_bridge::JobDone{result, std::nullopt});
    }
  }

  std::shared_ptr<ai_bridge::JobQueue> queue_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int pending_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

void BM_BridgeToolCall(benchmark::State& state) {
  kestrovia::testing::TempDir dir;
  ai_bridge::ListenerConfig config;
  config.path = (dir.path() / "s" / "ai.sock").string();
  config.queue = std::make_shared<ai_bridge::JobQueue>();
  config.version = "0.2.0";
  config.hello_check = [](const common::Hello&) { return true; };
  ScriptedWorker worker(config.queue);
  auto path = config.path;
  auto listener = ai_bridge::bridge_listen(std::move(config));
  if (!listener) {
    state.SkipWithError(listener.error().message.c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int fd = connect_to(path);
    (void)::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    if (!read_lines(fd, 2)) state.SkipWithError("no answer");
    ::close(fd);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ai_bridge::bridge_listener_stop(std::move(*listener));
  report(state, "bridge", us);
}
BENCHMARK(BM_BridgeToolCall)->Iterations(3000)->UseRealTime();

struct Ratios {
  ~Ratios() {
    if (!g_us.count("bare") || !g_us.count("bridge")) return;
    auto [bare50, bare99] = g_us["bare"];
    auto [bridge50, bridge99] = g_us["bridge"];
    std::printf(
        "tool call through the bridge / bare socket call: p50 %.1f / %.1f us (x%.2f), p99 %.1f / %.1f us (x%.2f)\n",
        bridge50, bare50, bridge50 / bare50, bridge99, bare99, bridge99 / bare99);
    std::printf("p99 beyond the bare socket: %.1f us (goal: under 1000 us)\n", bridge99 - bare99);
  }
} g_ratios;

}  // namespace
