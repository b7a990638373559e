// The library listing of a captures folder holding 10,000 captures, warm (the folder's entries cached by
// the system after the first pass): `media_list` called directly, the same through the page command
// (dispatch and the JSON answer included), and as the baseline a plain scan of the folder that only reads
// each entry's status. Each iteration times all three; the counters give milliseconds per listing and the
// ratios to the plain scan. Goal: under 100 ms for the command.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "media/library.h"
#include "media/media_dir.h"
#include "support/test_app.h"

namespace {

using kestrovia::testing::TestApp;
namespace media = kestrovia::media;
using Clock = std::chrono::steady_clock;

constexpr int kCaptures = 10000;

struct Fixture {
  TestApp app;
  std::shared_ptr<media::MediaDir> dir = app.application().app().states.try_get<media::MediaDir>();
  std::filesystem::path folder = media::media_dir_current(*dir);

  Fixture() {
    for (int i = 0; i < kCaptures; ++i) {
      std::ofstream(folder / fmt::format("capture-{:05}.{}", i, i % 3 == 0 ? "mp4" : "png")) << "x";
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Every entry's status, nothing else: what any listing must at least do.
std::size_t plain_scan(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  std::size_t files = 0;
  int fd = ::dirfd(dir);
  while (auto* entry = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ++files;
  }
  ::closedir(dir);
  return files;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_LibraryListing(benchmark::State& state) {
  auto& f = fixture();
  plain_scan(f.folder);  // warm
  double scan_ms = 0, list_ms = 0, command_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(plain_scan(f.folder));
    scan_ms += ms_since(t0);
    auto t1 = Clock::now();
    auto listed = media::media_list(*f.dir);
    list_ms += ms_since(t1);
    if (listed.size() != kCaptures) state.SkipWithError("the listing missed captures");
    auto t2 = Clock::now();
    auto answer = f.app.call("home", "media_list");
    command_ms += ms_since(t2);
    if (!answer.ok || answer.value.size() != kCaptures) state.SkipWithError("the command missed captures");
  }
  double n = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = scan_ms / n;
  state.counters["media_list_ms"] = list_ms / n;
  state.counters["command_ms"] = command_ms / n;
  state.counters["list_vs_scan"] = list_ms / scan_ms;
  state.counters["command_vs_scan"] = command_ms / scan_ms;
}
BENCHMARK(BM_LibraryListing)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
