// describe_recording on the telemetry of a 60-minute recording, against jq counting the clicks of the same file.
// The file is written as the recorder writes it: 225,000 moves (one each 16 ms), 2,000 clicks among them, one
// viewport of 1440 x 900 points at scale 2 (about 11 MB). Ours is the worker page's describe step, the edit model
// under Node (the same module the page runs): read, parse, describe. jq reads and parses the whole file and counts
// the clicks: `[.events[] | select(.kind == "click")] | length`. Both run as processes, each start included.
//
// BM_DescribeRecording reports ours_ms and jq_ms (wall time of each process), model_ms (the model's own time inside
// Node, reading included) and ratio (ours over jq; goal at most 2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "support/test_app.h"

namespace {

using namespace kestrovia;
namespace fs = std::filesystem;

constexpr int kMoves = 225000;
constexpr int kClicks = 2000;
constexpr long kDurationMs = 60L * 60 * 1000;

void write_telemetry(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  out << R"({"keyboardCaptured":false,"events":[)";
  char line[160];
  int clicks = 0;
  for (int i = 0; i < kMoves; ++i) {
    const long t = long(i) * 16;
    const double x = (i * 7) % 1440 + 0.5, y = (i * 3) % 900;
    std::snprintf(line, sizeof line, R"(%s{"kind":"move","t":%ld,"x":%.1f,"y":%.1f})", i ? "," : "", t, x, y);
    out << line;
    if (i % (kMoves / kClicks) == 0 && clicks < kClicks) {
      std::snprintf(line, sizeof line, R"(,{"kind":"click","t":%ld,"x":%.1f,"y":%.1f%s})", t, x, y,
                    clicks % 10 == 0 ? R"(,"hint":true)" : "");
      out << line;
      ++clicks;
    }
  }
  out << R"(],"viewports":[{"t":0,"devicePixelRatio":2,"innerWidth":1440,"innerHeight":900,"visualScale":1,)"
         R"("scrollX":0,"scrollY":0}],"marks":[]})";
}

// The command's standard output and its wall time in ms.
std::pair<std::string, double> timed(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    pclose(pipe);
  }
  return {out, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()};
}

void BM_DescribeRecording(benchmark::State& state) {
  if (!timed("command -v node && command -v jq").first.ends_with("jq\n")) {
    state.SkipWithError("node and jq are needed");
    return;
  }
  kestrovia::testing::TempDir dir;
  const auto file = dir.path() / "Recording.telemetry.json";
  write_telemetry(file);
  const std::string ours = "node '" KESTROVIA_SOURCE_DIR "/bench/describe_recording.mjs' '" + file.string() + "' " +
                           std::to_string(kDurationMs);
  const std::string jq = "jq '[.events[] | select(.kind == \"click\")] | length' '" + file.string() + "'";
  double ours_ms = 0, jq_ms = 0, model_ms = 0;
  for (auto _ : state) {
    auto [ours_out, ours_time] = timed(ours);
    auto [jq_out, jq_time] = timed(jq);
    auto answer = core::parse_json(ours_out);
    if (!answer || (*answer)["clicks"] != kClicks || std::stoi(jq_out) != kClicks) {
      state.SkipWithError(("the clicks were not all counted: " + ours_out + " / " + jq_out).c_str());
      return;
    }
    ours_ms += ours_time;
    jq_ms += jq_time;
    model_ms += (*answer)["ms"].get<double>();
  }
  const double n = double(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["jq_ms"] = jq_ms / n;
  state.counters["model_ms"] = model_ms / n;
  state.counters["ratio"] = ours_ms / jq_ms;
  state.counters["file_mb"] = double(fs::file_size(file)) / 1e6;
}
BENCHMARK(BM_DescribeRecording)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
