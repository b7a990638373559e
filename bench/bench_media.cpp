// A long recording served through the `media` scheme in process, its body read piece by piece the way a
// web view reads it: the whole 1 GiB file, the windows a player asks for, and a player walking the whole
// file in open-ended windows. Besides bytes per second each reports how much the process's resident
// memory grew (its peak and its end), which must stay flat whatever the size of the file.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "media/media_dir.h"
#include "support/test_app.h"

namespace {

using kestrovia::testing::TestApp;
namespace host = kestrovia::host;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileBytes = 1024 * kMiB;
constexpr std::size_t kReadBytes = 1 * kMiB;
constexpr const char* kUrl = "media://localhost/bench-1g.mp4";

// One application and one real 1 GiB capture (written once, so it is read like any recording) for every
// benchmark here; both go when the program ends.
struct Fixture {
  TestApp app;
  std::string error;

  Fixture() {
    auto dir = app.application().app().states.try_get<kestrovia::media::MediaDir>();
    if (!dir) {
      error = "no captures folder";
      return;
    }
    auto path = kestrovia::media::media_dir_current(*dir) / "bench-1g.mp4";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = "cannot create the capture";
      return;
    }
    std::string block(4 * kMiB, '\0');
    for (std::uint64_t written = 0; written < kFileBytes; written += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>((written + i) / 4096);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        error = "cannot write the capture";
        break;
      }
    }
    ::close(fd);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:").
long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Reads one streamed answer to its end; the bytes read, or nullopt with the reason in `error`.
std::optional<std::uint64_t> drain(host::HttpResponse& response, std::string& buffer, std::string& error) {
  if (!response.stream) {
    error = "status " + std::to_string(response.status) + " without a streamed body";
    return std::nullopt;
  }
  std::uint64_t total = 0;
  for (;;) {
    auto n = response.stream->read(buffer.data(), buffer.size());
    if (!n) {
      error = n.error().message;
      return std::nullopt;
    }
    if (*n == 0) break;
    total += *n;
  }
  if (total != response.stream->size()) {
    error = "short body";
    return std::nullopt;
  }
  return total;
}

// Lowers the peak to the current resident size, so that a peak reached before the measurement (the
// application's start, the writing of the capture) cannot hide one reached during it.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void report_memory(benchmark::State& state, long hwm_before, long rss_before) {
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(status_kib("VmHWM:") - hwm_before) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(status_kib("VmRSS:") - rss_before) / 1024.0;
}

void BM_MediaServe(benchmark::State& state, std::optional<std::string> range) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  host::Headers headers;
  if (range) headers.emplace_back("range", *range);
  std::string buffer(kReadBytes, '\0');
  std::string error;
  std::uint64_t bytes = 0;
  reset_peak();
  const long hwm_before = status_kib("VmHWM:");
  const long rss_before = status_kib("VmRSS:");
  for (auto _ : state) {
    auto response = f.app.fetch_stream("home", kUrl, "GET", headers);
    auto n = drain(response, buffer, error);
    if (!n) {
      state.SkipWithError(error.c_str());
      return;
    }
    bytes += *n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  report_memory(state, hwm_before, rss_before);
}

// A player reading the whole file: open-ended requests, each taking up where the last window ended.
void BM_MediaPlayerWalk(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::string buffer(kReadBytes, '\0');
  std::string error;
  std::uint64_t bytes = 0;
  std::int64_t requests = 0;
  reset_peak();
  const long hwm_before = status_kib("VmHWM:");
  const long rss_before = status_kib("VmRSS:");
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < kFileBytes;) {
      auto response = f.app.fetch_stream("home", kUrl, "GET", {{"range", "bytes=" + std::to_string(at) + "-"}});
      auto n = drain(response, buffer, error);
      if (!n) {
        state.SkipWithError(error.c_str());
        return;
      }
      at += *n;
      bytes += *n;
      ++requests;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  report_memory(state, hwm_before, rss_before);
}

BENCHMARK_CAPTURE(BM_MediaServe, whole_1GiB, std::nullopt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MediaServe, window_64MiB, std::string("bytes=0-1073741823"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MediaServe, open_ended_8MiB, std::string("bytes=0-"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MediaPlayerWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
