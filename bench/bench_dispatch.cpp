// A page's call of a synchronous command, from the host's page_call to the answer: the hop to the main
// thread, the table lookup, the argument decoding and the answer. Goal: at most 10 µs. The baseline in
// the same run is a bare parse and dump of the same payload (what any JSON message costs), reported as
// baseline_ns, with the round trip's multiple of it as over_baseline.

#include <benchmark/benchmark.h>

#include <chrono>

#include "core/json.h"
#include "support/test_app.h"

namespace {

using kestrovia::Json;
using kestrovia::testing::TestApp;

// Nanoseconds for one parse of the payload's text and one dump of the result.
double parse_and_dump_ns(const Json& payload) {
  const std::string text = payload.dump();
  constexpr int kRounds = 20000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto parsed = kestrovia::core::parse_json(text);
    benchmark::DoNotOptimize(parsed->dump());
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kRounds;
}

void dispatch(benchmark::State& state, const char* command, const Json& args, bool answers_ok) {
  TestApp app(TestApp::Options{.args = {}, .desktop = nullptr});  // starts with the home window
  const double baseline_ns = parse_and_dump_ns(args);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto answer = app.call("home", command, args);
    if (answer.ok != answers_ok) {
      state.SkipWithError(("unexpected answer: " + answer.value.dump()).c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  const double round_trip_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                               static_cast<double>(state.iterations());
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["over_baseline"] = round_trip_ns / baseline_ns;
}

void BM_WindowIsOpen(benchmark::State& state) { dispatch(state, "window_is_open", {{"kind", "home"}}, true); }
void BM_CursorLocation(benchmark::State& state) { dispatch(state, "cursor_location", Json::object(), true); }
// A refusal costs its formatting on top of the lookup.
void BM_MissingArgumentRefusal(benchmark::State& state) {
  dispatch(state, "window_is_open", Json::object(), false);
}

BENCHMARK(BM_WindowIsOpen)->UseRealTime();
BENCHMARK(BM_CursorLocation)->UseRealTime();
BENCHMARK(BM_MissingArgumentRefusal)->UseRealTime();

}  // namespace
