// Level my voice on a 10-minute recording's sound, against ffmpeg measuring it with ebur128 and levelling it with
// loudnorm. The sound is espeak-ng reading a paragraph, looped to ten minutes, 12 dB under its own level, stereo
// at 48 kHz. Ours is the studio export's levelling step under Node (the same module the page runs) on the mix as
// the export holds it (interleaved 32-bit float): read, measure, apply, write. ffmpeg reads the same sound as a WAV
// file and runs two passes, `-af ebur128` to measure and `-af loudnorm=I=-16:TP=-1` to level, writing raw float
// at 48 kHz. Every process is timed whole, its start included.
//
// BM_VoiceLevel reports ours_ms and ffmpeg_ms (wall time), model_ms (the module's own time inside Node), both
// loudness readings (ours_lufs, ffmpeg_lufs) and ratio (ours over ffmpeg; goal at most 1.5).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "av/speech_fixture.h"
#include "core/json.h"
#include "support/test_app.h"

namespace {

using namespace kestrovia;
namespace fs = std::filesystem;
using av::testing_speech::quoted;

constexpr int kSeconds = 600;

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

bool make_fixture(const fs::path& dir) {
  const std::string text =
      "Open the studio and choose the recording you made this morning. The captions show what was said, and the "
      "voice over tells the story again, a little slower. Press export when the trim is right, then share it.";
  const auto speech = dir / "speech.wav";
  if (std::system(("espeak-ng -s 150 -w " + quoted(speech.string()) + " " + quoted(text) + " >/dev/null 2>&1").c_str()))
    return false;
  const std::string loop = "ffmpeg -nostdin -y -loglevel error -stream_loop -1 -i " + quoted(speech.string()) +
                           " -t " + std::to_string(kSeconds) + " -af volume=-12dB -ar 48000 -ac 2 ";
  return std::system((loop + "-c:a pcm_f32le " + quoted((dir / "voice.wav").string())).c_str()) == 0 &&
         std::system((loop + "-f f32le " + quoted((dir / "voice.raw").string())).c_str()) == 0;
}

void BM_VoiceLevel(benchmark::State& state) {
  if (!timed("command -v node && command -v ffmpeg && command -v espeak-ng").first.ends_with("espeak-ng\n")) {
    state.SkipWithError("node, ffmpeg and espeak-ng are needed");
    return;
  }
  kestrovia::testing::TempDir dir;
  if (!make_fixture(dir.path())) {
    state.SkipWithError("the ten minutes of speech could not be made");
    return;
  }
  const auto wav = (dir.path() / "voice.wav").string(), raw = (dir.path() / "voice.raw").string();
  const std::string ours = "node '" KESTROVIA_SOURCE_DIR "/bench/voice_level.mjs' " + quoted(raw) + " " +
                           quoted((dir.path() / "ours.raw").string());
  const std::string measure = "ffmpeg -nostdin -hide_banner -i " + quoted(wav) + " -af ebur128 -f null - 2>&1";
  const std::string apply = "ffmpeg -nostdin -y -loglevel error -i " + quoted(wav) +
                            " -af loudnorm=I=-16:TP=-1 -ar 48000 -f f32le " + quoted((dir.path() / "ffmpeg.raw").string());
  const std::regex integrated(R"(I:\s+(-?[0-9.]+) LUFS)");
  double ours_ms = 0, ffmpeg_ms = 0, model_ms = 0, ours_lufs = 0, ffmpeg_lufs = 0;
  for (auto _ : state) {
    auto [ours_out, ours_time] = timed(ours);
    auto [measured, measure_time] = timed(measure);
    auto [applied, apply_time] = timed(apply);
    auto answer = core::parse_json(ours_out);
    std::smatch m;
    std::string::const_iterator from = measured.cbegin();
    std::string last;
    while (std::regex_search(from, measured.cend(), m, integrated)) {
      last = m[1];
      from = m.suffix().first;
    }
    if (!answer || !(*answer)["lufs"].is_number() || last.empty() || !applied.empty()) {
      state.SkipWithError(("a run failed: " + ours_out + " / " + applied).c_str());
      return;
    }
    ours_ms += ours_time;
    ffmpeg_ms += measure_time + apply_time;
    model_ms += (*answer)["ms"].get<double>();
    ours_lufs = (*answer)["lufs"].get<double>();
    ffmpeg_lufs = std::stod(last);
  }
  const double n = double(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["ffmpeg_ms"] = ffmpeg_ms / n;
  state.counters["model_ms"] = model_ms / n;
  state.counters["ours_lufs"] = ours_lufs;
  state.counters["ffmpeg_lufs"] = ffmpeg_lufs;
  state.counters["ratio"] = ours_ms / ffmpeg_ms;
}
BENCHMARK(BM_VoiceLevel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
