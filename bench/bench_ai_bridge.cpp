// A tool call's round trip as kestrovia-mcp sees it: a connection to the assistant socket, the hello, one job
// queued for a scripted worker that answers at once, and the result line. The baseline is the same exchange
// with a bare Unix-socket server that answers one line per connection, the least such a call costs; the
// ratio and the difference of the p99s are printed at the end. Goal: p99 under 1 ms beyond the worker's work.
//
// Under load, in the whole application (its usage analytics included): two assistants with four calls in
// flight each, 1,000 calls in all, against one assistant with four in flight alone. Goal: no call fails,
// and the p99 of the two is within 5 times that of the one.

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
#include <optional>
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

// What one load run saw.
struct LoadFigures {
  int calls = 0;
  int failed = 0;
  double p50 = 0;
  double p99 = 0;
};
std::map<std::string, LoadFigures> g_load;

// One tool call as kestrovia-mcp makes it: the hello, its reply, the job, then lines up to the final one.
bool assistant_call(const std::string& path, const std::string& hello, const std::string& id) {
  int fd = connect_to(path);
  if (fd < 0) return false;
  std::string buffer;
  auto next_line = [&]() -> std::optional<std::string> {
    char buf[8192];
    while (true) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  };
  bool ok = false;
  std::string job = R"({"id":")" + id + R"(","tool":"kestrovia_status","args":{}})" + "\n";
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
    auto reply = next_line();
    if (reply && reply->find(R"("ok":true)") != std::string::npos &&
        ::send(fd, job.data(), job.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(job.size())) {
      while (auto line = next_line()) {
        if (line->find(R"("progress":)") != std::string::npos) continue;
        ok = line->find(R"("result":)") != std::string::npos;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

// `assistants` assistants, each with its presence connection and `in_flight` calls at a time, make `calls`
// calls in all on the application's socket.
LoadFigures run_load(const std::string& path, int assistants, int in_flight, int calls) {
  std::vector<int> presence;
  for (int a = 0; a < assistants; ++a) {
    int fd = connect_to(path);
    std::string watch = R"({"v":3,"hello":{"client":"assistant-)" + std::to_string(a) + R"(","session":"s-)" +
                        std::to_string(a) + R"("},"watch":true})" + "\n";
    (void)::send(fd, watch.data(), watch.size(), MSG_NOSIGNAL);
    read_lines(fd, 1);
    presence.push_back(fd);
  }
  std::mutex mutex;
  std::vector<double> us;
  int failed = 0;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int a = 0; a < assistants; ++a) {
    std::string hello =
        R"({"v":3,"hello":{"client":"assistant-)" + std::to_string(a) + R"(","session":"s-)" + std::to_string(a) + "\"}}\n";
    for (int t = 0; t < in_flight; ++t) {
      threads.emplace_back([&, hello] {
        for (int i; (i = next.fetch_add(1)) < calls;) {
          auto t0 = Clock::now();
          bool ok = assistant_call(path, hello, "call-" + std::to_string(i));
          double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
          std::lock_guard lock(mutex);
          us.push_back(took);
          failed += ok ? 0 : 1;
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  for (int fd : presence) ::close(fd);
  std::sort(us.begin(), us.end());
  LoadFigures f;
  f.calls = static_cast<int>(us.size());
  f.failed = failed;
  if (!us.empty()) {
    f.p50 = us[us.size() / 2];
    f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  return f;
}

// The whole application with AI Assistants on and the scripted worker in place of the worker page.
void BM_AssistantsUnderLoad(benchmark::State& state) {
  const int assistants = static_cast<int>(state.range(0));
  kestrovia::testing::TestApp app;
  if (!app.open("settings", "settings").ok) {
    state.SkipWithError("no settings window");
    return;
  }
  auto bridge = app.application().app().states.try_get<ai_bridge::Bridge>();
  ScriptedWorker worker(bridge->queue);
  if (!app.call("settings", "ai_set_enabled", {{"enabled", true}}).ok || !bridge->socket_path) {
    state.SkipWithError("AI Assistants did not start");
    return;
  }
  LoadFigures figures;
  for (auto _ : state) figures = run_load(*bridge->socket_path, assistants, 4, 1000);
  state.counters["failed"] = figures.failed;
  state.counters["p50_us"] = figures.p50;
  state.counters["p99_us"] = figures.p99;
  g_load[assistants == 1 ? "one" : "two"] = figures;
  (void)app.call("settings", "ai_set_enabled", {{"enabled", false}});
}
BENCHMARK(BM_AssistantsUnderLoad)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Ratios {
  ~Ratios() {
    if (g_load.count("one") && g_load.count("two")) {
      const auto& one = g_load["one"];
      const auto& two = g_load["two"];
      std::printf("one assistant, 4 in flight: %d calls, %d failed, p50 %.1f us, p99 %.1f us\n", one.calls,
                  one.failed, one.p50, one.p99);
      std::printf("two assistants, 4 in flight each: %d calls, %d failed, p50 %.1f us, p99 %.1f us\n", two.calls,
                  two.failed, two.p50, two.p99);
      std::printf("p99 of two assistants / one alone: x%.2f (goal: no call failed, at most x5)\n",
                  one.p99 > 0 ? two.p99 / one.p99 : 0.0);
    }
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
