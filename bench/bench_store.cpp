// The settings store on its hot paths: a page's store_set (answered from memory, the index following
// on the flush thread), a large value that goes to its own file, a page's store_get of a full store,
// and the flush of a large index.

#include <benchmark/benchmark.h>

#include "platform/virtual/virtual_keychain.h"
#include "services/store.h"
#include "support/test_app.h"

namespace {

using kestrovia::Json;
using kestrovia::testing::TempDir;
using kestrovia::testing::TestApp;
namespace services = kestrovia::services;

std::string members(int count, int first = 0) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(R"("kestrovia_key_{}":{{"n":{},"on":true,"name":"value {}"}})", first + i, first + i, i);
  }
  return out + "}";
}

std::shared_ptr<services::SecretBackend> keychain() {
  return services::keychain_secret_backend(std::make_shared<kestrovia::platform::VirtualKeychain>(), "bench");
}

void store_set(benchmark::State& state, const std::string& body) {
  TestApp app(TestApp::Options{.args = {}, .desktop = nullptr});  // the home window receives the events
  for (auto _ : state) {
    auto answer = app.call_raw("home", "store_set", body);
    if (!answer.ok) {
      state.SkipWithError(("store_set failed: " + answer.value.dump()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

// Goal: under 50 µs, with no wait for the disk.
void BM_StoreSetSmall(benchmark::State& state) {
  store_set(state, R"({"kestrovia_theme":"dark"})");
}

// Spilled: the blob file is written and flushed before the answer.
void BM_StoreSet1MiB(benchmark::State& state) {
  store_set(state, R"({"kestrovia_big":")" + std::string(1 << 20, 'x') + "\"}");
}

void BM_StoreGet1000Keys(benchmark::State& state) {
  TestApp app(TestApp::Options{.args = {}, .desktop = nullptr});
  if (!app.call_raw("home", "store_set", members(1000)).ok) state.SkipWithError("could not fill the store");
  for (auto _ : state) {
    auto answer = app.call("home", "store_get");
    if (!answer.ok || answer.value.size() != 1000) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
}

// The core of a write without the page's round trip.
void BM_WriteCoreSmall(benchmark::State& state) {
  TempDir dir;
  services::StoreOptions options;
  options.flush_delay = std::chrono::milliseconds(300);
  auto store = services::store_open(dir.path() / "store", keychain(), options);
  for (auto _ : state) benchmark::DoNotOptimize(services::store_write_core(**store, R"({"kestrovia_theme":"dark"})"));
}

// Goal: under 50 ms for 10,000 keys, the flush to the disk included.
void BM_IndexFlush10000Keys(benchmark::State& state) {
  TempDir dir;
  services::StoreOptions options;
  options.flush_delay = std::chrono::hours(1);  // only the benchmark writes the index
  auto store = services::store_open(dir.path() / "store", keychain(), options);
  if (!store || !services::store_write_core(**store, members(10000))) state.SkipWithError("could not fill the store");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)services::store_write_core(**store, fmt::format(R"({{"kestrovia_key_0":{}}})", ++n));
    state.ResumeTiming();
    if (!services::store_write_index(**store)) {
      state.SkipWithError("index write failed");
      break;
    }
  }
}

BENCHMARK(BM_StoreSetSmall)->UseRealTime();
BENCHMARK(BM_StoreSet1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreGet1000Keys)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteCoreSmall);
BENCHMARK(BM_IndexFlush10000Keys)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
