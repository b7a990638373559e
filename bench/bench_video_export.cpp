// The studio's export path at 1080p30: 90 rendered frames pushed one at a time through a video encoder
// session (the worker thread and libx264 as the application runs them, each push waiting for its
// packet), beside the ffmpeg program encoding the same raw frames from a file with the same preset,
// tuning, profile, bitrate and key-frame interval, both in one run.
// Goals: no more CPU per frame than ffmpeg (ratio at most 1), and a push-to-packet latency under one
// frame time (33 ms).
//
// Counters: fps (ours, pushing as fast as the packets come back), cpu_ms_per_frame and
// ffmpeg_cpu_ms_per_frame, ratio (ours / ffmpeg), latency_ms_median, latency_ms_p95 and latency_ms_max,
// and both outputs' sizes as a check that the encoders did comparable work.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "av/video_encoder.h"
#include "support/test_app.h"

extern char** environ;

namespace {

using namespace kestrovia;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kFrames = 90;
constexpr std::uint32_t kBitrate = 8'000'000;

double cpu_seconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

// A picture that changes everywhere from frame to frame, as a rendered export does: a gradient drifting
// with the frame number and a block moving across it.
std::string bgra_frame(int index) {
  std::string pixels(static_cast<std::size_t>(kWidth) * kHeight * 4, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(pixels.data());
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x, p += 4) {
      const bool block = std::abs(x - (index * 16) % kWidth) < 120 && std::abs(y - 540) < 120;
      p[0] = static_cast<std::uint8_t>(block ? 250 : (x + index * 3) * 255 / (kWidth + 300));
      p[1] = static_cast<std::uint8_t>(block ? 30 : (y * 255) / kHeight);
      p[2] = static_cast<std::uint8_t>(block ? 30 : ((x ^ y) + index) & 0xff);
      p[3] = 255;
    }
  }
  return pixels;
}

std::string header(int index) {
  std::string h(24, '\0');
  const double time = index / double(kFps), duration = 1.0 / kFps;
  const std::uint32_t key = 0, order = 1;
  std::memcpy(h.data(), &time, 8);
  std::memcpy(h.data() + 8, &duration, 8);
  std::memcpy(h.data() + 16, &key, 4);
  std::memcpy(h.data() + 20, &order, 4);
  return h;
}

struct FfmpegRun {
  double cpu = 0;
  std::uint64_t bytes = 0;
  bool ok = false;
};

FfmpegRun run_ffmpeg(const std::string& raw, const std::string& out) {
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  std::vector<std::string> args = {"ffmpeg",     "-nostdin",
                                   "-v",         "error",
                                   "-f",         "rawvideo",
                                   "-pix_fmt",   "bgra",
                                   "-s",         size,
                                   "-r",         std::to_string(kFps),
                                   "-i",         raw,
                                   "-c:v",       "libx264",
                                   "-preset",    av::kExportPreset,
                                   "-tune",      "zerolatency",
                                   "-profile:v", "high",
                                   "-b:v",       std::to_string(kBitrate),
                                   "-g",         std::to_string(2 * kFps),
                                   "-bf",        "0",
                                   "-pix_fmt",   "yuv420p",
                                   "-f",         "h264",
                                   "-y",         out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  FfmpegRun run;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return run;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.cpu = cpu_seconds(usage);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  struct stat st {};
  if (::stat(out.c_str(), &st) == 0) run.bytes = static_cast<std::uint64_t>(st.st_size);
  return run;
}

void BM_VideoExport1080p(benchmark::State& state) {
  kestrovia::testing::TempDir tmp;
  std::vector<std::string> frames;
  const auto raw = (tmp.path() / "frames.bgra").string();
  {
    std::ofstream file(raw, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      frames.push_back(bgra_frame(i));
      file << frames.back();
    }
  }

  for (auto _ : state) {
    av::EncoderState encoders;
    const av::VideoConfig config{kWidth, kHeight, kBitrate, double(kFps)};
    if (auto opened = av::open_session(encoders, "studio", "bench", config); !opened) {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    auto session = av::find_session(encoders, "bench", "studio");
    std::vector<double> latencies;
    std::uint64_t bytes = 0;
    const double cpu_before = process_cpu();
    const auto wall_before = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
      // The page's body arrives as one buffer: header and pixels.
      std::string body = header(i) + frames[i];
      const auto pushed = Clock::now();
      auto packet = av::send_request(encoders, *session, std::move(body));
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - pushed).count());
      if (!packet) {
        state.SkipWithError(packet.error().message.c_str());
        return;
      }
      bytes += packet->size();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    const double cpu = process_cpu() - cpu_before;
    av::remove_session(encoders, "bench", "studio");

    const FfmpegRun theirs = run_ffmpeg(raw, (tmp.path() / "ffmpeg.h264").string());
    std::sort(latencies.begin(), latencies.end());
    state.counters["fps"] = kFrames / wall;
    state.counters["cpu_ms_per_frame"] = cpu * 1000 / kFrames;
    state.counters["latency_ms_median"] = latencies[latencies.size() / 2];
    state.counters["latency_ms_p95"] = latencies[latencies.size() * 95 / 100];
    state.counters["latency_ms_max"] = latencies.back();
    state.counters["bytes"] = static_cast<double>(bytes);
    if (theirs.ok) {
      state.counters["ffmpeg_cpu_ms_per_frame"] = theirs.cpu * 1000 / kFrames;
      state.counters["ratio"] = cpu / theirs.cpu;
      state.counters["ffmpeg_bytes"] = static_cast<double>(theirs.bytes);
    }
  }
}
BENCHMARK(BM_VideoExport1080p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
