// A 1080p still of a Wayland session through the desktop portal and PipeWire, side by side in one run with
// its peer: the first frame `gst-launch-1.0 pipewiresrc` takes from the same compositor node. And a 10 s
// 1080p30 recording of the same display through the portal path against `gst-launch-1.0 pipewiresrc !
// videoconvert ! x264enc` at our encoder's preset (see the second case's notes).
//
// The session is the Wayland tests' own (a headless mutter with a 1920x1080 monitor, PipeWire, WirePlumber,
// the fake portal serving mutter's streams, a known full-screen client). Ours: a new capture facility
// asked for one still of the display, the portal session's start (the restore token spares the dialog)
// and its first frame included. Peer: a new gst-launch-1.0 process reading one buffer of a screencast
// node of the same compositor, from start to exit. Counters: ours_ms, gst_ms, ratio (gst / ours: above 1, ours
// is faster). A screencast node serves one reader: the peer reads a node of a session of its own, which
// the portal starts before the peer's clock does.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/media/mp4_probe.h"
#include "platform/wayland/portal_capture.h"
#include "platform/wayland/portal_session.h"
#include "support/eventually.h"
#include "wayland/wayland_session.h"

namespace {

using namespace kestrovia;
using Clock = std::chrono::steady_clock;

std::optional<std::string> still(platform::PortalCapture& capture) {
  platform::ContentFilter filter;
  filter.display_id = 1;
  platform::StreamConfig config;
  config.width = 1920;
  config.height = 1080;
  std::promise<std::optional<std::string>> answered;
  auto future = answered.get_future();
  capture.capture_image(filter, config, [&](std::optional<platform::Bitmap> bitmap, std::optional<std::string> error) {
    answered.set_value(bitmap && bitmap->data ? std::nullopt
                                              : std::optional<std::string>(error.value_or("no picture")));
  });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
  return future.get();
}

// A screencast session of the portal whose node nobody reads yet: the peer's own. Kept open while `bus`
// lives; none when the portal refused.
std::optional<std::uint32_t> free_node(platform::portal::Bus& bus, const std::optional<std::string>& token) {
  namespace portal = platform::portal;
  constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
  const auto session = portal::create_session(bus, kScreenCast, "bench_session", std::chrono::seconds(30));
  if (!session) return std::nullopt;
  auto selected = bus.request(
      kScreenCast, "SelectSources",
      [&](const std::string& t) {
        portal::Options options(t);
        if (token) options.add("restore_token", g_variant_new_string(token->c_str()));
        return g_variant_new("(o@a{sv})", session->c_str(), options.end());
      },
      std::chrono::seconds(30));
  if (!selected) return std::nullopt;
  auto started = bus.request(
      kScreenCast, "Start",
      [&](const std::string& t) { return g_variant_new("(os@a{sv})", session->c_str(), "", portal::Options(t).end()); },
      std::chrono::seconds(30));
  if (!started) return std::nullopt;
  const auto streams = portal::started_streams(started->get());
  if (streams.empty()) return std::nullopt;
  return streams.front().node;
}

// One buffer of the node through a gst-launch-1.0 process; false when it did not get one.
bool gst_first_frame(std::uint32_t node, const std::filesystem::path& log) {
  linux_test::Child gst;
  if (!gst.spawn({"gst-launch-1.0", "-q", "pipewiresrc", "path=" + std::to_string(node), "num-buffers=1",
                  "always-copy=true", "!", "videoconvert", "!", "fakesink"},
                 {}, log)) {
    return false;
  }
  // Its end is waited for within a bound only a fault reaches (the child goes with `gst` then).
  const bool ended = kestrovia::testing::eventually(
      [&] {
        siginfo_t info{};
        return waitid(P_PID, id_t(gst.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == gst.pid();
      },
      std::chrono::seconds(60));
  if (!ended) return false;
  const auto status = gst.wait();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The Wayland tests' session, a capture facility of it that keeps its restore token, and a first still (the
// client on the screen, the token kept); `failure` says what could not start.
struct Running {
  linux_test::WaylandSession session;
  linux_test::TokenBox tokens;
  std::shared_ptr<platform::PortalCapture> capture;
  std::optional<std::string> failure;

  Running() {
    if (!session.ok()) {
      failure = "no Wayland session: " + session.why_not();
      return;
    }
    capture = platform::PortalCapture::create(nullptr);
    capture->set_tokens(tokens.hooks());
    failure = still(*capture);
  }
};

void BM_PortalStillAgainstPipewiresrc(benchmark::State& state) {
  // A running session: the client on the screen, the token kept, the node the peer reads.
  Running running;
  if (running.failure) {
    state.SkipWithError(running.failure->c_str());
    return;
  }
  linux_test::TempDir dir;

  double ours_ms = 0, gst_ms = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    auto capture = platform::PortalCapture::create(nullptr);
    capture->set_tokens(running.tokens.hooks());
    const auto t0 = Clock::now();
    auto error = still(*capture);
    const auto t1 = Clock::now();
    if (error) {
      state.SkipWithError(error->c_str());
      return;
    }
    // The peer reads a node of its own: a PipeWire screencast node serves one reader.
    auto bus = platform::portal::Bus::connect();
    const auto node = bus ? free_node(*bus, running.tokens.token) : std::nullopt;
    if (!node) {
      state.SkipWithError("the portal gave the peer no node");
      return;
    }
    const auto t2 = Clock::now();
    if (!gst_first_frame(*node, dir.path() / "gst.log")) {
      state.SkipWithError(("gst-launch-1.0 took no frame: " + linux_test::read_text(dir.path() / "gst.log")).c_str());
      return;
    }
    const auto t3 = Clock::now();
    ours_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    gst_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    ++rounds;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (rounds == 0) return;
  state.counters["ours_ms"] = ours_ms / rounds;
  state.counters["gst_ms"] = gst_ms / rounds;
  state.counters["ratio"] = gst_ms / ours_ms;
  std::printf("portal still %.1f ms, gst-launch-1.0 pipewiresrc first frame %.1f ms, ratio %.2f\n", ours_ms / rounds,
              gst_ms / rounds, gst_ms / ours_ms);
}

BENCHMARK(BM_PortalStillAgainstPipewiresrc)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- a 10 s 1080p30 recording ---------------------------------------------------------------------------------
//
// Ours: a portal capture's stream of display 1 at 30 frames a second into its recording output (libx264 at
// the application's preset and quality, fragmented MP4), from the stream's start to the file's end; its CPU
// is this process's over that span (the fake portal and the session's other helpers are processes of their
// own or idle). Peer: a gst-launch-1.0 process reading a node of a screencast session of its own:
// `pipewiresrc ! videorate ! 30 fps ! videoconvert ! x264enc` at the same preset, quality and keyframe
// interval, into an MP4 file; its CPU is the process's own from PLAYING to the end of its file (start-up and
// plugin loading left out). The compositor sends a frame when the screen changes, so both repeat the newest
// frame to keep 30 a second. Counters: cpu_per_s and gst_cpu_per_s (CPU seconds per recorded second), ratio
// (ours / gst: at most 1 is the goal), frames_dropped (ours; the goal is 0), and both files' lengths.

constexpr int kRecordSeconds = 10;
constexpr char kPreset[] = "veryfast";
constexpr int kCrf = 23;

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// utime + stime of a running process, from /proc; none when it is gone.
std::optional<double> child_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is 3rd of the file; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// What the stream and its output told, for a failure's sentence.
std::string told(linux_test::RecordingEvents& events) {
  std::string out;
  for (const auto& e : events.events()) out += (out.empty() ? "" : ", ") + e;
  return out;
}

struct Recorded {
  double cpu = 0;      // CPU seconds over the recording
  double seconds = 0;  // the file's length
  std::uint64_t dropped = 0;
  std::int64_t frames = 0;
};

std::expected<Recorded, std::string> record_ours(platform::PortalCapture& capture, const std::filesystem::path& path) {
  platform::ContentFilter filter;
  filter.kind = platform::ContentFilter::Kind::DisplayExcludingWindows;
  filter.display_id = 1;
  platform::StreamConfig config;
  config.width = 1920;
  config.height = 1080;
  config.minimum_frame_interval = 1.0 / 30;
  auto delegate = std::make_shared<linux_test::RecordingEvents>();
  auto stream = capture.create_stream(filter, config, delegate);
  auto output = capture.create_recording_output(path, delegate);
  if (auto refused = stream->add_recording_output(output)) return std::unexpected(*refused);
  const double cpu0 = process_cpu_seconds();
  if (auto error = linux_test::wait_done([&](auto done) { stream->start(std::move(done)); })) {
    return std::unexpected(*error);
  }
  if (!delegate->heard("started")) return std::unexpected("the recording did not start: " + told(*delegate));
  // The recording's span is what is measured: ten seconds of the screen.
  std::this_thread::sleep_for(std::chrono::seconds(kRecordSeconds));
  if (auto error = linux_test::wait_done([&](auto done) { stream->stop(std::move(done)); })) {
    return std::unexpected(*error);
  }
  if (!delegate->heard("finished")) return std::unexpected("the recording did not finish: " + told(*delegate));
  Recorded r;
  r.cpu = process_cpu_seconds() - cpu0;
  r.dropped = output->frame_counts().dropped;
  auto info = platform::media::mp4_probe(path);
  if (!info) return std::unexpected(info.error().message);
  r.seconds = info->duration;
  if (const auto* video = info->first(platform::media::StreamKind::Video)) r.frames = video->frames;
  return r;
}

std::expected<Recorded, std::string> record_gst(std::uint32_t node, const std::filesystem::path& path,
                                                const std::filesystem::path& log) {
  const std::vector<std::string> args = {"gst-launch-1.0",
                                         "-e",
                                         "pipewiresrc",
                                         "path=" + std::to_string(node),
                                         "always-copy=true",
                                         "keepalive-time=100",
                                         "!",
                                         "videorate",
                                         "!",
                                         "video/x-raw,framerate=30/1",
                                         "!",
                                         "videoconvert",
                                         "!",
                                         "x264enc",
                                         std::string("speed-preset=") + kPreset,
                                         "pass=qual",
                                         "quantizer=" + std::to_string(kCrf),
                                         "key-int-max=60",
                                         "!",
                                         "mp4mux",
                                         "!",
                                         "filesink",
                                         "location=" + path.string()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("gst-launch-1.0 cannot be started");
  auto reap = [&](int sig) {
    ::kill(pid, sig);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return usage;
  };
  // Playing: the pipeline has negotiated with the stream and frames flow.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (linux_test::read_text(log).find("PLAYING") == std::string::npos) {
    if (Clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid) {
      if (Clock::now() > deadline) reap(SIGKILL);
      return std::unexpected("gst-launch-1.0 did not play: " + linux_test::read_text(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto cpu0 = child_cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(kRecordSeconds));
  // -e: an interrupt sends end-of-stream, so the encoder drains and the file is finished before it exits.
  ::kill(pid, SIGINT);
  int status = 0;
  rusage usage{};
  const auto stop_deadline = Clock::now() + std::chrono::seconds(60);
  while (wait4(pid, &status, WNOHANG, &usage) != pid) {
    if (Clock::now() > stop_deadline) {
      reap(SIGKILL);
      return std::unexpected("gst-launch-1.0 did not end: " + linux_test::read_text(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!cpu0) return std::unexpected("gst-launch-1.0 ended early: " + linux_test::read_text(log));
  Recorded r;
  r.cpu = double(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6 + double(usage.ru_stime.tv_sec) +
          usage.ru_stime.tv_usec / 1e6 - *cpu0;
  auto info = platform::media::mp4_probe(path);
  if (!info) return std::unexpected("the peer's file: " + info.error().message + "\n" + linux_test::read_text(log));
  r.seconds = info->duration;
  if (const auto* video = info->first(platform::media::StreamKind::Video)) r.frames = video->frames;
  return r;
}

void BM_PortalRecordingAgainstGstX264(benchmark::State& state) {
  Running running;
  if (running.failure) {
    state.SkipWithError(running.failure->c_str());
    return;
  }
  auto& capture = running.capture;
  capture->set_recording_encoding(kPreset, kCrf);
  linux_test::TempDir dir;
  Recorded ours_total, gst_total;
  for (auto _ : state) {
    auto ours = record_ours(*capture, dir.path() / "ours.mp4");
    if (!ours) {
      state.SkipWithError(ours.error().c_str());
      return;
    }
    auto bus = platform::portal::Bus::connect();
    const auto node = bus ? free_node(*bus, running.tokens.token) : std::nullopt;
    if (!node) {
      state.SkipWithError("the portal gave the peer no node");
      return;
    }
    auto gst = record_gst(*node, dir.path() / "gst.mp4", dir.path() / "gst.log");
    if (!gst) {
      state.SkipWithError(gst.error().c_str());
      return;
    }
    std::filesystem::remove(dir.path() / "ours.mp4");
    std::filesystem::remove(dir.path() / "gst.mp4");
    ours_total.cpu += ours->cpu, ours_total.seconds += ours->seconds, ours_total.dropped += ours->dropped;
    ours_total.frames += ours->frames;
    gst_total.cpu += gst->cpu, gst_total.seconds += gst->seconds, gst_total.frames += gst->frames;
    state.SetIterationTime(ours->seconds);
  }
  if (ours_total.seconds <= 0 || gst_total.seconds <= 0) return;
  const double ours_per_s = ours_total.cpu / ours_total.seconds, gst_per_s = gst_total.cpu / gst_total.seconds;
  state.counters["cpu_per_s"] = ours_per_s;
  state.counters["gst_cpu_per_s"] = gst_per_s;
  state.counters["ratio"] = ours_per_s / gst_per_s;
  state.counters["frames_dropped"] = double(ours_total.dropped);
  state.counters["file_s"] = ours_total.seconds;
  state.counters["gst_file_s"] = gst_total.seconds;
  std::printf(
      "portal recording %.3f CPU s per recorded s (%.1f s, %lld frames, %llu dropped); gst-launch-1.0 pipewiresrc ! "
      "x264enc %.3f CPU s per recorded s (%.1f s, %lld frames); ratio ours/gst %.2f\n",
      ours_per_s, ours_total.seconds, static_cast<long long>(ours_total.frames),
      static_cast<unsigned long long>(ours_total.dropped), gst_per_s, gst_total.seconds,
      static_cast<long long>(gst_total.frames), ours_per_s / gst_per_s);
}

BENCHMARK(BM_PortalRecordingAgainstGstX264)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
