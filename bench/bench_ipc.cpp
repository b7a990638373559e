// A client's round trip over the IPC socket of the real program: one request line out, its answer line
// back.

#include <benchmark/benchmark.h>

#include "host/app_process.h"

namespace {

using kestrovia::Json;
using kestrovia::testing::AppProcess;
using kestrovia::testing::Clock;
using kestrovia::testing::IpcClient;

// One program for every benchmark here; it is ended when the benchmark program exits.
AppProcess& program() {
  static AppProcess app;
  return app;
}

void round_trip(benchmark::State& state, const Json& request) {
  if (!program().wait_ready()) {
    state.SkipWithError(program().error().c_str());
    return;
  }
  IpcClient client(program().socket());
  if (!client.connected()) {
    state.SkipWithError("could not connect");
    return;
  }
  const std::string line = request.dump() + "\n";
  size_t bytes = 0;
  for (auto _ : state) {
    client.send_text(line);
    auto answer = client.next_line(Clock::now() + std::chrono::seconds(10));
    if (!answer) {
      state.SkipWithError("no answer");
      break;
    }
    bytes += answer->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_IpcSyncCommand(benchmark::State& state) {
  round_trip(state, {{"id", 1}, {"label", "home"}, {"cmd", "window_is_open"}, {"args", {{"kind", "home"}}}});
}
void BM_IpcWindowList(benchmark::State& state) { round_trip(state, {{"id", 1}, {"host", "windows"}}); }
void BM_IpcFetchPage(benchmark::State& state) {
  round_trip(state, {{"id", 1}, {"label", "home"}, {"fetch", "/windows/home.html"}, {"method", "GET"}});
}

BENCHMARK(BM_IpcSyncCommand)->UseRealTime();
BENCHMARK(BM_IpcWindowList)->UseRealTime();
BENCHMARK(BM_IpcFetchPage)->UseRealTime();

}  // namespace
