// Transcription speed on a minute of speech (real-time factor, against decoding the same sound alone) and
// the CPU a running microphone meter costs per second (against the same polling with no meter), on a
// private PulseAudio server.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>

#include "av/audio_reader.h"
#include "av/speech_fixture.h"
#include "av/transcription_file.h"
#include "linux/desktop_services.h"
#include "platform/linux/pulse_microphones.h"

namespace {

using namespace kestrovia;

constexpr double kFixtureSeconds = 60.0;

// A minute of speech with the pauses of someone reading aloud.
const std::filesystem::path& fixture() {
  static kestrovia::testing::TempDir dir;
  static std::filesystem::path file = [] {
    auto path = dir.path() / "minute.mp4";
    std::string text;
    const char* lines[] = {"the quick brown fox jumps over the lazy dog.",
                           "please record the screen and save the video in the library.",
                           "we will meet again at the station at seven in the evening.",
                           "open the window, then press the button to start the recording."};
    for (int i = 0; i < 24; ++i) text += std::string(lines[i % 4]) + " ";
    // espeak pauses at full stops; the speech is cut (or padded) to the minute.
    auto wav = dir.path() / "minute.wav";
    const std::string speak =
        "espeak-ng -s 150 -w " + wav.string() + " " + av::testing_speech::quoted(text) + " >/dev/null 2>&1";
    const std::string mux = "ffmpeg -nostdin -y -loglevel error -i " + wav.string() + " -af apad -t 60 -c:a aac " +
                            path.string() + " >/dev/null 2>&1";
    if (std::system(speak.c_str()) != 0 || std::system(mux.c_str()) != 0) std::filesystem::remove(path);
    return path;
  }();
  return file;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reading the sound alone, as the transcription does before any recognition: the baseline.
double decode_seconds() {
  const auto start = std::chrono::steady_clock::now();
  auto reader = av::AudioReader::open(fixture(), 16000, 1);
  if (!reader) return 0;
  std::size_t samples = 0;
  while (auto block = (*reader)->next()) {
    if (!*block) break;
    samples += (*block)->samples.size();
  }
  benchmark::DoNotOptimize(samples);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Transcribe(benchmark::State& state) {
  if (!std::filesystem::exists(fixture())) {
    state.SkipWithError("espeak-ng or ffmpeg could not make the fixture");
    return;
  }
  const double decode = decode_seconds();
  std::size_t words = 0;
  double spent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> cancel{false};
    auto segments = av::transcribe_file(fixture(), "en_US", cancel, [](std::uint64_t, std::uint64_t) {});
    if (!segments) {
      state.SkipWithError(segments.error().message.c_str());
      return;
    }
    words = segments->size();
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  spent /= static_cast<double>(state.iterations());
  state.counters["words"] = static_cast<double>(words);
  state.counters["decode_rtf"] = decode / kFixtureSeconds;
  state.counters["x_decode"] = decode > 0 ? spent / decode : 0;
  // Seconds of work per second of audio.
  state.counters["rtf"] =
      benchmark::Counter(kFixtureSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Transcribe)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// CPU of this process over 2 s of polling at 60 Hz (as a page redraws), first with no meter (the baseline),
// then with a meter running on the private server's microphone.
double polling_cpu_ms_per_s(platform::MicrophoneMeter* meter) {
  const double before = cpu_seconds();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    if (meter) benchmark::DoNotOptimize(meter->levels());
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
  }
  return (cpu_seconds() - before) * 1000.0 / 2.0;
}

void BM_MeterCpuPerSecond(benchmark::State& state) {
  static kestrovia::linux_test::PulseServer server;
  if (!server.ok()) {
    state.SkipWithError(server.why_not().c_str());
    return;
  }
  platform::PulseMicrophones mics;
  double idle = 0, metered = 0;
  for (auto _ : state) {
    idle = polling_cpu_ms_per_s(nullptr);
    auto meter = mics.open_meter("mic");
    if (!meter) {
      state.SkipWithError(meter.error().message.c_str());
      return;
    }
    metered = polling_cpu_ms_per_s(meter->get());
  }
  state.counters["idle_cpu_ms_per_s"] = idle;
  state.counters["meter_cpu_ms_per_s"] = metered;
  state.counters["meter_extra_ms_per_s"] = metered - idle;
}
BENCHMARK(BM_MeterCpuPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
