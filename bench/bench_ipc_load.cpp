// The IPC socket of the real program under load, each case beside its baseline in the same run:
// - a burst of 10,000 pipelined requests from 100 clients at once, against the same 10,000 from one client;
// - a client's two-byte ranged media fetch while 16 other clients stream a capture and never read,
//   against the same fetch with nobody else connected.

#include <algorithm>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/fs.h"
#include "host/app_process.h"

namespace {

using kestrovia::Json;
using kestrovia::testing::AppProcess;
using kestrovia::testing::Clock;
using kestrovia::testing::IpcClient;
using Ms = std::chrono::duration<double, std::milli>;
using Us = std::chrono::duration<double, std::micro>;

AppProcess& program() {
  static AppProcess app;
  return app;
}

bool ready(benchmark::State& state) {
  if (program().wait_ready()) return true;
  state.SkipWithError(program().error().c_str());
  return false;
}

// Sends `count` requests in one go and reads until every answer has come; false on a missing answer.
bool pipelined(IpcClient& client, int count) {
  std::string burst;
  for (int i = 0; i < count; ++i) {
    burst += Json{{"id", i}, {"label", "home"}, {"cmd", "window_is_open"}, {"args", {{"kind", "home"}}}}.dump();
    burst += '\n';
  }
  std::thread sender([&] { client.send_text(burst); });
  int answered = 0;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (answered < count) {
    auto line = client.next_line(deadline);
    if (!line) break;
    if (line->starts_with(R"({"id":)")) ++answered;
  }
  sender.join();
  return answered == count;
}

// All clients connected first, then the burst: the time from its start until the last answer.
std::optional<Ms> burst(int clients, int per_client) {
  std::vector<std::unique_ptr<IpcClient>> connections;
  for (int i = 0; i < clients; ++i) {
    connections.push_back(std::make_unique<IpcClient>(program().socket()));
    if (!connections.back()->request({{"host", "app"}}).contains("ok")) return std::nullopt;
  }
  std::atomic<int> failed{0};
  auto began = Clock::now();
  std::vector<std::thread> threads;
  for (auto& c : connections) {
    threads.emplace_back([&, client = c.get()] {
      if (!pipelined(*client, per_client)) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return std::nullopt;
  return Ms(Clock::now() - began);
}

void BM_IpcBurst10kFrom100Clients(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    auto one = burst(1, 10000);
    auto hundred = burst(100, 100);
    if (!one || !hundred) {
      state.SkipWithError("answers went missing");
      return;
    }
    state.counters["one_client_ms"] = one->count();
    state.counters["100_clients_ms"] = hundred->count();
    state.counters["ratio"] = hundred->count() / one->count();
    state.counters["req_per_s_100"] = 10000.0 / (hundred->count() / 1000.0);
  }
}

struct Latency {
  double p50, p99, max;  // microseconds
};

// The fast client's ranged fetches.
std::optional<Latency> fast_fetches(int slow_readers) {
  std::vector<std::unique_ptr<IpcClient>> slow;
  for (int i = 0; i < slow_readers; ++i) {
    slow.push_back(std::make_unique<IpcClient>(program().socket()));
    slow.back()->send_text(R"({"id":"slow","label":"home","fetch":"media://localhost/bench-load.mp4"})"
                           "\n");
  }
  // The slow streams have begun and filled their sockets.
  std::this_thread::sleep_for(std::chrono::milliseconds(slow_readers ? 300 : 0));
  IpcClient fast(program().socket());
  std::vector<double> took;
  for (int i = 0; i < 200; ++i) {
    auto began = Clock::now();
    Json answer = fast.fetch(
        {{"label", "home"}, {"fetch", "media://localhost/bench-load.mp4"}, {"headers", {{"range", "bytes=0-1"}}}});
    if (answer.value("status", 0) != 206) return std::nullopt;
    took.push_back(Us(Clock::now() - began).count());
  }
  std::sort(took.begin(), took.end());
  return Latency{took[took.size() / 2], took[took.size() * 99 / 100], took.back()};
}

void BM_IpcFastFetchBeside16SlowReaders(benchmark::State& state) {
  if (!ready(state)) return;
  const auto captures = program().home() / ".local/share/com.kestrovia.desktop/media";
  if (!kestrovia::core::write_file_atomic(captures / "bench-load.mp4", std::string(32 * 1024 * 1024, 'b'))) {
    state.SkipWithError("could not write the capture");
    return;
  }
  for (auto _ : state) {
    auto alone = fast_fetches(0);
    auto beside = fast_fetches(16);
    if (!alone || !beside) {
      state.SkipWithError("a fetch failed");
      return;
    }
    state.counters["alone_p50_us"] = alone->p50;
    state.counters["alone_p99_us"] = alone->p99;
    state.counters["alone_max_us"] = alone->max;
    state.counters["beside16_p50_us"] = beside->p50;
    state.counters["beside16_p99_us"] = beside->p99;
    state.counters["beside16_max_us"] = beside->max;
    state.counters["ratio_p50"] = beside->p50 / alone->p50;
    state.counters["ratio_max"] = beside->max / alone->max;
  }
}

BENCHMARK(BM_IpcBurst10kFrom100Clients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IpcFastFetchBeside16SlowReaders)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
