// Level my voice on a 10-minute recording's sound, against ffmpeg measuring it with ebur128 and levelling it with
// loudnorm. The sound is espeak-ng reading a paragraph, looped to ten minutes, 12 dB under its own level, stereo
// at 48 kHz. Ours is the export's sound path with Level my voice on: the mix read through once and measured, then
// mixed again at the gain found and encoded as AAC (in an MP4 whose picture is one small frame). ffmpeg runs two
// passes over the same file, `-af ebur128` to measure and `-af loudnorm=I=-16:TP=-1` to level, encoding AAC at the
// same rate. Both are timed whole, and both results measured again with ebur128.
//
// BM_VoiceLevel reports ours_ms and ffmpeg_ms (wall time), the loudness of each result (ours_lufs, ffmpeg_lufs;
// the goal is -16) and ratio (ours over ffmpeg; goal at most 1.5).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "av/edit_export.h"
#include "av/speech_fixture.h"
#include "support/test_app.h"

namespace {

using namespace kestrovia;
namespace fs = std::filesystem;
using av::testing_speech::quoted;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 600;

std::pair<std::string, double> timed(const std::string& command) {
  auto start = Clock::now();
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    pclose(pipe);
  }
  return {out, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

bool make_fixture(const fs::path& dir) {
  const std::string text =
      "Open the studio and choose the recording you made this morning. The captions show what was said, and the "
      "voice over tells the story again, a little slower. Press export when the trim is right, then share it.";
  const auto speech = dir / "speech.wav";
  if (std::system(("espeak-ng -s 150 -w " + quoted(speech.string()) + " " + quoted(text) + " >/dev/null 2>&1").c_str()))
    return false;
  const std::string loop = "ffmpeg -nostdin -y -loglevel error -stream_loop -1 -i " + quoted(speech.string()) +
                           " -t " + std::to_string(kSeconds) + " -af volume=-12dB -ar 48000 -ac 2 ";
  return std::system((loop + "-c:a pcm_f32le " + quoted((dir / "voice.wav").string())).c_str()) == 0;
}

// The integrated loudness ebur128 gives a file's sound, NaN when it gives none.
double loudness_of(const fs::path& file) {
  auto [out, _] = timed("ffmpeg -nostdin -hide_banner -i " + quoted(file.string()) + " -af ebur128 -f null - 2>&1");
  static const std::regex integrated(R"(I:\s+(-?[0-9.]+) LUFS)");
  std::string last;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), integrated); it != std::sregex_iterator(); ++it)
    last = (*it)[1];
  return last.empty() ? std::nan("") : std::stod(last);
}

// The export's sound path with Level my voice on; false when it failed.
bool ours(const fs::path& voice, const fs::path& out) {
  av::ExportSpec spec;
  spec.canvas_width = spec.width = 16;
  spec.canvas_height = spec.height = 16;
  spec.frame_rate = 30;
  spec.duration = kSeconds;
  spec.level_voice = true;
  spec.sound.push_back({voice, 0, double(kSeconds), 0, 1, 1, 0, 0});
  auto writer = av::ExportWriter::open(out, spec);
  if (!writer) return false;
  const std::string frame(std::size_t(16) * 16 * 4, '\x80');
  return (*writer)->push(frame, false) && (*writer)->finish();
}

void BM_VoiceLevel(benchmark::State& state) {
  if (!timed("command -v ffmpeg && command -v espeak-ng").first.ends_with("espeak-ng\n")) {
    state.SkipWithError("ffmpeg and espeak-ng are needed");
    return;
  }
  kestrovia::testing::TempDir dir;
  if (!make_fixture(dir.path())) {
    state.SkipWithError("the ten minutes of speech could not be made");
    return;
  }
  const auto wav = dir.path() / "voice.wav", mine = dir.path() / "ours.mp4", theirs = dir.path() / "ffmpeg.m4a";
  const std::string measure = "ffmpeg -nostdin -hide_banner -i " + quoted(wav.string()) + " -af ebur128 -f null - 2>&1";
  const std::string apply = "ffmpeg -nostdin -y -loglevel error -i " + quoted(wav.string()) +
                            " -af loudnorm=I=-16:TP=-1 -ar 48000 -c:a aac -b:a 128k " + quoted(theirs.string());
  double ours_ms = 0, ffmpeg_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool done = ours(wav, mine);
    ours_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto [measured, measure_time] = timed(measure);
    auto [applied, apply_time] = timed(apply);
    if (!done || !applied.empty()) {
      state.SkipWithError(("a run failed: " + applied).c_str());
      return;
    }
    ffmpeg_ms += measure_time + apply_time;
  }
  const double n = double(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["ffmpeg_ms"] = ffmpeg_ms / n;
  state.counters["ours_lufs"] = loudness_of(mine);
  state.counters["ffmpeg_lufs"] = loudness_of(theirs);
  state.counters["ratio"] = ours_ms / ffmpeg_ms;
}
BENCHMARK(BM_VoiceLevel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
