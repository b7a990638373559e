// A page's call of a synchronous command, from the host's page_call to the answer: the hop to the main
// thread, the table lookup, the argument decoding and the answer.

#include <benchmark/benchmark.h>

#include "support/test_app.h"

namespace {

using kestrovia::Json;
using kestrovia::testing::TestApp;

void dispatch(benchmark::State& state, const char* command, const Json& args, bool answers_ok) {
  TestApp app(TestApp::Options{.args = {}, .desktop = nullptr});  // starts with the home window
  for (auto _ : state) {
    auto answer = app.call("home", command, args);
    if (answer.ok != answers_ok) {
      state.SkipWithError(("unexpected answer: " + answer.value.dump()).c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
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
