// Scrolling capture on one core: summarising a frame and stitching it onto the previous one, at 1920 x
// 1080, 2880 x 1800 and 3024 x 1964, with and without a wheel hint and with and without fixed elements (a
// header bar and a textured element floating over the content); and finishing a strip of 32,767 rows at
// width 3024 into a PNG.
//
// BM_StitchFrame reports ms_per_frame (goal: at most 2 at 1920 x 1080 and 8 at 3024 x 1964) beside a
// baseline measured in the same run on the same frames: a hash of every row and an offset found by
// matching the hashes (baseline_ms), and their ratio. Frames are a page of text-like lines scrolled by 37
// rows a frame; the strip goes to a temporary file as in a capture.
//
// BM_FinishPng streams the strip into the PNG row by row and reports its time and the peak resident
// memory added while it ran (peak_mib), beside the baseline of reading the whole strip into memory and
// encoding it in one piece with the screenshot encoder (baseline_ms, baseline_peak_mib); a shorter strip of
// 4,096 rows shows that the streamed finish does not grow with the height (peak_mib_4096).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/image_codec.h"
#include "core/fs.h"
#include "scroll/stitch.h"
#include "scroll/strip_png.h"
#include "scroll/synthetic.h"

namespace {

using namespace kestrovia;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using scroll::testing::DocKind;
using scroll::testing::Floating;
using scroll::testing::View;

constexpr std::uint32_t kStep = 37;
constexpr int kFrames = 60;

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "bench-scroll-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The baseline: every row hashed, and the offset that most rows' hashes agree on.
std::uint32_t hash_offset(const std::vector<std::uint64_t>& previous, const std::uint8_t* pixels, std::uint32_t width,
                          std::uint32_t height, std::vector<std::uint64_t>& hashes) {
  hashes.resize(height);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* row = pixels + r * row_bytes;
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < row_bytes; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, row + i, 8);
      h = (h ^ w) * 1099511628211ull;
    }
    hashes[r] = h;
  }
  std::unordered_map<std::uint64_t, std::uint32_t> where;
  where.reserve(previous.size());
  for (std::uint32_t r = 0; r < previous.size(); ++r) where.emplace(previous[r], r);
  std::vector<std::uint32_t> votes(height, 0);
  for (std::uint32_t g = 0; g < height; ++g) {
    auto it = where.find(hashes[g]);
    if (it != where.end() && it->second > g) ++votes[it->second - g];
  }
  return static_cast<std::uint32_t>(std::max_element(votes.begin(), votes.end()) - votes.begin());
}

void BM_StitchFrame(benchmark::State& bench) {
  const auto width = static_cast<std::uint32_t>(bench.range(0));
  const auto height = static_cast<std::uint32_t>(bench.range(1));
  const bool hinted = bench.range(2) != 0;
  const bool fixed = bench.range(3) != 0;
  View view{height, 0, 0, {}, 0};
  if (fixed) {
    view = View{height - 60, 60, 0, Floating{width / 2, height / 2, width / 8, 48}, 0};
  }
  const auto doc = scroll::testing::make_doc(DocKind::Text, width, kStep * (kFrames + 2) + height);
  const auto dir = temp_dir();
  auto writer = scroll::StripWriter::create(dir / "bench.strip");
  auto state = std::make_unique<scroll::StitchState>(dir / "bench.strip", std::move(*writer), 32767, nullptr);
  std::vector<std::uint64_t> prev_hashes, hashes;

  auto frame0 = scroll::testing::make_frame(doc, view, 0, 0);
  hash_offset({}, frame0.data(), width, scroll::testing::frame_height(view), prev_hashes);
  auto summary0 = scroll::summarize_frame(frame0.data(), width, scroll::testing::frame_height(view));
  (void)scroll::stitch_frame(*state, std::move(frame0), std::move(summary0), std::nullopt);

  const std::uint32_t H = scroll::testing::frame_height(view);
  std::uint32_t top = 0;
  double ours = 0, baseline = 0, summarise = 0;
  int frames = 0, added = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    top += kStep;
    auto frame = scroll::testing::make_frame(doc, view, top, 0);
    auto copy = frame;
    bench.ResumeTiming();
    const auto start = Clock::now();
    auto summary = scroll::summarize_frame(frame.data(), width, H);
    summarise += ms_since(start);
    auto outcome = scroll::stitch_frame(*state, std::move(frame), std::move(summary),
                                        hinted ? std::optional<std::uint32_t>(kStep) : std::nullopt);
    ours += ms_since(start);
    bench.PauseTiming();
    added += outcome && outcome->kind == scroll::FrameOutcome::Kind::Added && outcome->rows == kStep;
    const auto base_start = Clock::now();
    const auto found = hash_offset(prev_hashes, copy.data(), width, H, hashes);
    baseline += ms_since(base_start);
    benchmark::DoNotOptimize(found);
    prev_hashes.swap(hashes);
    ++frames;
    bench.ResumeTiming();
  }
  state.reset();
  fs::remove_all(dir);
  bench.counters["ms_per_frame"] = ours / frames;
  bench.counters["baseline_ms"] = baseline / frames;
  bench.counters["summarise_ms"] = summarise / frames;
  bench.counters["ratio"] = ours / baseline;
  bench.counters["frames_matched"] = added;
  bench.counters["frames"] = frames;
}

// Peak resident memory since the last reset, in MiB (the kernel's high-water mark, reset by clear_refs).
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
double current_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A strip of text-like rows, written through a small buffer.
void write_strip(const fs::path& path, std::uint32_t width, std::uint32_t rows) {
  const auto doc = scroll::testing::make_doc(DocKind::Text, width, 2048);
  std::ofstream out(path, std::ios::binary);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t r = 0; r < rows; ++r) out.write(reinterpret_cast<const char*>(doc.row(r % 2048)), row_bytes);
}

double finish_peak(const fs::path& strip, std::uint32_t width, std::uint32_t rows, const fs::path& out, double& ms) {
  reset_peak();
  const double before = current_mib();
  const auto start = Clock::now();
  auto written = scroll::write_strip_png(strip, width, rows, out);
  ms = ms_since(start);
  if (!written) std::fprintf(stderr, "finish failed: %s\n", written.error().message.c_str());
  return peak_mib() - before;
}

void BM_FinishPng(benchmark::State& bench) {
  constexpr std::uint32_t kWidth = 3024;
  constexpr std::uint32_t kRows = 32767;
  const auto dir = temp_dir();
  write_strip(dir / "tall.strip", kWidth, kRows);
  write_strip(dir / "short.strip", kWidth, 4096);
  double ms = 0, peak = 0, short_ms = 0, short_peak = 0, base_ms = 0, base_peak = 0;
  for (auto _ : bench) {
    peak = finish_peak(dir / "tall.strip", kWidth, kRows, dir / "tall.png", ms);
    short_peak = finish_peak(dir / "short.strip", kWidth, 4096, dir / "short.png", short_ms);
    bench.PauseTiming();
    reset_peak();
    const double before = current_mib();
    const auto start = Clock::now();
    {
      auto bytes = core::read_file(dir / "tall.strip");
      capture::RgbaView view{reinterpret_cast<const std::uint8_t*>(bytes->data()), kWidth, kRows,
                             std::size_t{kWidth} * 4};
      auto written = capture::png_write_file(dir / "whole.png", view);
      benchmark::DoNotOptimize(written);
    }
    base_ms = ms_since(start);
    base_peak = peak_mib() - before;
    bench.ResumeTiming();
  }
  bench.counters["ms"] = ms;
  bench.counters["peak_mib"] = peak;
  bench.counters["peak_mib_4096"] = short_peak;
  bench.counters["png_mib"] = static_cast<double>(fs::file_size(dir / "tall.png")) / (1024.0 * 1024.0);
  bench.counters["baseline_ms"] = base_ms;
  bench.counters["baseline_peak_mib"] = base_peak;
  bench.counters["time_ratio"] = ms / base_ms;
  bench.counters["peak_ratio"] = peak / base_peak;
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_StitchFrame)
    ->ArgNames({"w", "h", "hint", "fixed"})
    ->ArgsProduct({{1920}, {1080}, {0, 1}, {0, 1}})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StitchFrame)
    ->ArgNames({"w", "h", "hint", "fixed"})
    ->ArgsProduct({{2880}, {1800}, {0, 1}, {0, 1}})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StitchFrame)
    ->ArgNames({"w", "h", "hint", "fixed"})
    ->ArgsProduct({{3024}, {1964}, {0, 1}, {0, 1}})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinishPng)->Iterations(1)->Unit(benchmark::kMillisecond);
