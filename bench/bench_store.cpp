// The settings store on its hot paths: a page's store_set (answered from memory, the index following
// on the flush thread), a large value that goes to its own file, a page's store_get of a full store,
// and the flush of a large index. The page's store_set runs beside its baseline in the same run: a bare
// write(2) of the same bytes to a file (baseline_ns), with store_set's multiple of it (over_baseline).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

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

// Nanoseconds for one write(2) of the bytes at the start of an open file.
double bare_write_ns(const std::string& bytes) {
  TempDir dir;
  const int fd = ::open((dir.path() / "bare").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const int rounds = bytes.size() > 4096 ? 200 : 20000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(::pwrite(fd, bytes.data(), bytes.size(), 0));
  const auto t1 = std::chrono::steady_clock::now();
  ::close(fd);
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
}

void store_set(benchmark::State& state, const std::string& body) {
  TestApp app(TestApp::Options{.args = {}, .desktop = nullptr});  // the home window receives the events
  const double baseline_ns = bare_write_ns(body);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto answer = app.call_raw("home", "store_set", body);
    if (!answer.ok) {
      state.SkipWithError(("store_set failed: " + answer.value.dump()).c_str());
      break;
    }
  }
  const double set_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                        static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["over_baseline"] = set_ns / baseline_ns;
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
