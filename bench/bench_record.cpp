// Recording ten seconds of a 1920x1080 picture at 30 fps: CPU seconds per recorded second of
// Mp4Writer (worker mode, frames pushed at their real times, so a drop means the encoder could not
// keep up; encoded as the application records the screen) beside the ffmpeg program encoding the same
// frames from a pipe with the same preset, quality and keyframe interval and its own defaults for the
// rest, both in one run. Each records in a process of its own, so that their peak memory compares too.
// Goals: no dropped frames, no more CPU per recorded second than ffmpeg, at most 150 MB at the peak.
//
// Counters: cpu_per_s (ours), ffmpeg_cpu_per_s, ratio (ours / ffmpeg; at most 1 is the goal),
// frames_dropped, peak_rss_mb and ffmpeg_peak_rss_mb, and both files' sizes as a check that the two
// encoders did comparable work.
//
// A second case records the virtual desktop's 1920x1080 display the way the application does: a
// real-time virtual stream at 30 fps into a recording output for 10 seconds, the pointer moving every
// frame; its CPU time covers painting the frames, the sound-free stream and the encoding. ffmpeg
// encodes the same pictures (the desktop with the pointer on the same path) for comparison;
// frames_skipped counts frames the stream's clock left out, frames_dropped every frame of the nominal
// rate that never reached the file (left out by the stream or dropped by the writer), frames_written
// what did, and file_s the file's length, which follows capture time whatever was dropped. A third case
// does the same for a scale-2 display recorded at full size, 2880x1800 at 60 fps.
//
// A last case measures the application as a user runs it: `kestrovia --headless` records its virtual
// desktop's 1920x1080 display at 30 fps for 10 seconds through the IPC socket; its peak memory (VmHWM
// when the recording has stopped: start-up, libraries and recording together) stands beside ffmpeg's
// encoding 10 seconds of 1080p30 frames the same way as above. Goal: at most 150 MB.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
}

#include "host/app_process.h"
#include "platform/media/mp4_probe.h"
#include "platform/media/mp4_writer.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_frames.h"
#include "support/test_app.h"

extern char** environ;

namespace {

namespace media = kestrovia::platform::media;
using kestrovia::testing::TempDir;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kSeconds = 10;
constexpr int kCrf = 23;
constexpr int kKeyframes = 2 * kFps;
constexpr const char* kPreset = "veryfast";

// A recorded picture's size in pixels and its frame rate.
struct Format {
  int width;
  int height;
  int fps;
};
constexpr Format k1080p30{kWidth, kHeight, kFps};
// A scale-2 display of 1440 x 900 points, at the highest frame rate a recording asks for by default.
constexpr Format kRetina60{2880, 1800, 60};

// A texture twice as wide as a frame: frame i is the window that starts 8 pixels further right than
// frame i-1's, so every frame differs everywhere (a moving gradient with fine grain on it) while
// making one costs nothing. The virtual desktop's frames take its place once the engine exists.
class MovingGradient {
 public:
  MovingGradient() : stride_(2 * kWidth * 4), pixels_(static_cast<std::size_t>(stride_) * kHeight) {
    for (int y = 0; y < kHeight; ++y) {
      std::uint8_t* row = pixels_.data() + static_cast<std::size_t>(stride_) * y;
      for (int x = 0; x < 2 * kWidth; ++x) {
        const unsigned grain = (static_cast<unsigned>(x) * 2654435761u ^ static_cast<unsigned>(y) * 40503u) >> 28;
        row[x * 4 + 0] = static_cast<std::uint8_t>(((x + y) / 3 + grain) & 255);
        row[x * 4 + 1] = static_cast<std::uint8_t>(y * 255 / kHeight);
        row[x * 4 + 2] = static_cast<std::uint8_t>((x * 255 / (2 * kWidth) + grain) & 255);
        row[x * 4 + 3] = 255;
      }
    }
  }

  media::BgraFrame frame(int index) const {
    const int left = (index * 8) % kWidth;
    return {pixels_.data() + static_cast<std::size_t>(left) * 4, kWidth, kHeight, stride_,
            std::int64_t{index} * 1'000'000 / kFps};
  }

 private:
  int stride_;
  std::vector<std::uint8_t> pixels_;
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double rusage_seconds(const rusage& u) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Outcome {
  double cpu = 0;
  std::uint64_t dropped = 0;
  std::uintmax_t bytes = 0;
  std::string error;
  double peak_rss_mb = 0;  // of the process that recorded, when it had one of its own
};

// Runs `record` in a child process of its own, so that its peak memory (and CPU time) is the recording's
// alone, measured the way ffmpeg's is: by wait4 when it ends. The outcome's figures come back through a
// pipe; the error text is cut to what fits.
Outcome in_child(const std::function<Outcome()>& record) {
  struct Wire {
    std::uint64_t dropped;
    std::uintmax_t bytes;
    char error[240];
  };
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {.error = std::strerror(errno)};
  const pid_t pid = fork();
  if (pid < 0) return {.error = std::strerror(errno)};
  if (pid == 0) {
    ::close(fds[0]);
    const Outcome out = record();
    Wire wire{out.dropped, out.bytes, {}};
    std::strncpy(wire.error, out.error.c_str(), sizeof(wire.error) - 1);
    const bool sent = ::write(fds[1], &wire, sizeof(wire)) == static_cast<ssize_t>(sizeof(wire));
    _exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Wire wire{};
  const bool got = ::read(fds[0], &wire, sizeof(wire)) == static_cast<ssize_t>(sizeof(wire));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {.error = "the recording process failed"};
  return {.cpu = rusage_seconds(usage),
          .dropped = wire.dropped,
          .bytes = wire.bytes,
          .error = wire.error,
          .peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024};
}

// CPU per recorded second of both encoders, their ratio, what was dropped and the file sizes; the peak
// memory of each recording process when ours had one of its own.
void report(benchmark::State& state, const Outcome& ours, const Outcome& theirs) {
  if (ours.peak_rss_mb > 0) {
    state.counters["peak_rss_mb"] = ours.peak_rss_mb;
    state.counters["ffmpeg_peak_rss_mb"] = theirs.peak_rss_mb;
  }
  state.counters["cpu_per_s"] = ours.cpu / kSeconds;
  state.counters["ffmpeg_cpu_per_s"] = theirs.cpu / kSeconds;
  state.counters["ratio"] = ours.cpu / theirs.cpu;
  state.counters["frames_dropped"] = static_cast<double>(ours.dropped);
  state.counters["bytes"] = static_cast<double>(ours.bytes);
  state.counters["ffmpeg_bytes"] = static_cast<double>(theirs.bytes);
}

Outcome record_with_writer(const MovingGradient& source, const std::filesystem::path& path) {
  Outcome out;
  media::Mp4WriterOptions options;
  // Encoded as the application records the screen.
  options.video = media::recording_video_settings(kWidth, kHeight, kFps);
  options.video.preset = kPreset;
  options.video.crf = kCrf;
  options.video.keyframe_interval = kKeyframes;
  options.queue_frames = 8;
  const double before = process_cpu_seconds();
  auto writer = media::Mp4Writer::open(path, options);
  if (!writer) return {.error = writer.error().message};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSeconds * kFps; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(std::int64_t{i} * 1'000'000 / kFps));
    if (auto ok = (*writer)->push_video(source.frame(i)); !ok) return {.error = ok.error().message};
  }
  if (auto ok = (*writer)->finish(); !ok) return {.error = ok.error().message};
  out.cpu = process_cpu_seconds() - before;
  out.dropped = (*writer)->stats().frames_dropped;
  out.bytes = std::filesystem::file_size(path);
  return out;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The same frames through `ffmpeg` reading raw BGRA from its standard input; its CPU time comes from
// wait4, so this process's own work (copying rows into the pipe) is not counted for it.
template <class Source>
Outcome record_with_ffmpeg(const Source& source, const std::filesystem::path& path, Format format = k1080p30) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {.error = std::strerror(errno)};
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  const std::string size = std::to_string(format.width) + "x" + std::to_string(format.height);
  const std::string fps = std::to_string(format.fps), crf = std::to_string(kCrf), gop = std::to_string(2 * format.fps);
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f",         "rawvideo", "-pix_fmt",
                                   "bgra",   "-s",           size,        "-r",    fps,          "-i",       "-",
                                   "-c:v",   "libx264",      "-preset",   kPreset, "-crf",       crf,        "-g",
                                   gop,      "-pix_fmt",     "yuv420p",   "-y",    path.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (spawned != 0) {
    ::close(fds[1]);
    return {.error = std::string("could not start ffmpeg: ") + std::strerror(spawned)};
  }
  const auto row = static_cast<std::size_t>(format.width) * 4;
  std::vector<std::uint8_t> frame(row * format.height);
  bool fed = true;
  for (int i = 0; i < kSeconds * format.fps && fed; ++i) {
    const auto f = source.frame(i);
    for (int y = 0; y < format.height; ++y) {
      std::memcpy(frame.data() + row * y, f.data + static_cast<std::size_t>(y) * f.stride, row);
    }
    fed = write_all(fds[1], frame.data(), frame.size());
  }
  ::close(fds[1]);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!fed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {.error = "ffmpeg failed"};
  return {.cpu = rusage_seconds(usage),
          .dropped = 0,
          .bytes = std::filesystem::file_size(path),
          .error = {},
          .peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024};
}

void BM_Record1080p30VsFfmpeg(benchmark::State& state) {
  av_log_set_level(AV_LOG_ERROR);
  signal(SIGPIPE, SIG_IGN);  // an ffmpeg that dies early must fail the run, not end it
  const MovingGradient source;
  TempDir dir;
  for (auto _ : state) {
    std::filesystem::remove(dir.path() / "ours.mp4");
    // In a process of its own, like ffmpeg, so that the peak memory compared is the recording's.
    const Outcome ours = in_child([&] { return record_with_writer(source, dir.path() / "ours.mp4"); });
    if (!ours.error.empty()) {
      state.SkipWithError(ours.error.c_str());
      return;
    }
    const Outcome theirs = record_with_ffmpeg(source, dir.path() / "ffmpeg.mp4");
    if (!theirs.error.empty()) {
      state.SkipWithError(theirs.error.c_str());
      return;
    }
    report(state, ours, theirs);
  }
}
BENCHMARK(BM_Record1080p30VsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond);

// ---- through the virtual desktop's stream -----------------------------------------------------------

namespace platform = kestrovia::platform;

// Where the pointer is at frame i: a slow ellipse over the display.
platform::PointF pointer_at(int i) {
  return {960 + 700 * std::cos(i * 0.03), 540 + 380 * std::sin(i * 0.05)};
}

platform::ContentFilter main_display() {
  platform::ContentFilter f;
  f.display_id = 1;
  return f;
}

platform::StreamConfig stream_config(Format format) {
  platform::StreamConfig c;
  c.width = static_cast<std::uint64_t>(format.width);
  c.height = static_cast<std::uint64_t>(format.height);
  c.minimum_frame_interval = 1.0 / format.fps;
  c.shows_cursor = true;
  return c;
}

// One display of the format's size: at scale 1 up to 1920 pixels wide, at scale 2 beyond.
std::shared_ptr<platform::VirtualDesktop> busy_desktop(Format format) {
  auto desktop = std::make_shared<platform::VirtualDesktop>();
  if (format.width > 1920) {
    platform::VirtualDesktop::Display display;
    display.id = 1;
    display.name = "Main";
    display.width = format.width / 2;
    display.height = format.height / 2;
    display.scale = 2;
    desktop->set_displays({display});
  }
  std::vector<platform::ShareableWindow> windows;
  for (std::uint32_t i = 0; i < 4; ++i) {
    platform::ShareableWindow w;
    w.id = 100 + i;
    w.frame = {120.0 + 260 * i, 80.0 + 140 * i, 900, 600};
    windows.push_back(w);
  }
  desktop->set_windows(windows);
  desktop->set_pointer(pointer_at(0));
  desktop->set_recording_encoding(kPreset, kCrf);
  return desktop;
}

// The pictures the stream makes, for ffmpeg: the same desktop with the pointer on the same path.
class VirtualFrames {
 public:
  VirtualFrames(platform::VirtualScene scene, Format format) : scene_(std::move(scene)), format_(format) {}
  media::BgraFrame frame(int index) const {
    scene_.pointer = pointer_at(index);
    auto view = renderer_.render(scene_, main_display(), stream_config(format_));
    return {view->data, view->width, view->height, view->stride, std::int64_t{index} * 1'000'000 / format_.fps};
  }

 private:
  mutable platform::VirtualScene scene_;
  Format format_;
  mutable platform::FrameRenderer renderer_;
};

// Hears when the output's file is complete.
class FileDone : public platform::StreamDelegate {
 public:
  void stream_stopped(const platform::CaptureFailure& f) override { end(f.description); }
  void output_started(platform::RecordingOutput&) override {}
  void output_failed(platform::RecordingOutput&, const platform::CaptureFailure& f) override { end(f.description); }
  void output_finished(platform::RecordingOutput&) override { end(""); }
  std::string wait() { return future_.get(); }

 private:
  void end(std::string error) {
    std::lock_guard lock(mutex_);
    if (!ended_) promise_.set_value(std::move(error));
    ended_ = true;
  }
  std::mutex mutex_;
  bool ended_ = false;
  std::promise<std::string> promise_;
  std::future<std::string> future_ = promise_.get_future();
};

std::optional<std::string> wait_done(const std::function<void(platform::CaptureDone)>& call) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  call([promise](std::optional<std::string> error) { promise->set_value(std::move(error)); });
  return future.get();
}

struct StreamOutcome : Outcome {
  std::uint64_t skipped = 0;
  std::uint64_t written = 0;
  double file_seconds = 0;
};

StreamOutcome record_through_stream(platform::VirtualDesktop& desktop, const std::filesystem::path& path,
                                    Format format) {
  StreamOutcome out;
  auto delegate = std::make_shared<FileDone>();
  const double before = process_cpu_seconds();
  auto stream = std::dynamic_pointer_cast<platform::VirtualStream>(
      desktop.create_stream(main_display(), stream_config(format), delegate));
  auto output =
      std::dynamic_pointer_cast<platform::VirtualRecordingOutput>(desktop.create_recording_output(path, delegate));
  if (auto refused = stream->add_recording_output(output)) return {{.error = *refused}, 0};
  if (auto error = wait_done([&](platform::CaptureDone d) { stream->start(std::move(d)); })) {
    return {{.error = *error}, 0};
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < kSeconds * format.fps; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(std::int64_t{i} * 1'000'000 / format.fps));
    desktop.set_pointer(pointer_at(i));
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(kSeconds));
  (void)stream->remove_recording_output(output);
  if (auto error = delegate->wait(); !error.empty()) return {{.error = error}, 0};
  (void)wait_done([&](platform::CaptureDone d) { stream->stop(std::move(d)); });
  out.cpu = process_cpu_seconds() - before;
  out.dropped = output->frame_counts().dropped;
  out.written = output->frame_counts().written;
  out.bytes = std::filesystem::file_size(path);
  out.skipped = stream->frames_skipped();
  if (auto info = media::mp4_probe(path)) out.file_seconds = info->duration;
  return out;
}

// frames_dropped: frames of the nominal rate that never reached the file (the stream's clock left them
// out, or the writer's queue was full); file_s: the file's length, which follows capture time whatever
// was dropped, against the ten seconds recorded.
void record_virtual_stream(benchmark::State& state, Format format) {
  av_log_set_level(AV_LOG_ERROR);
  signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  for (auto _ : state) {
    auto desktop = busy_desktop(format);
    std::filesystem::remove(dir.path() / "stream.mp4");
    const StreamOutcome ours = record_through_stream(*desktop, dir.path() / "stream.mp4", format);
    if (!ours.error.empty()) {
      state.SkipWithError(ours.error.c_str());
      return;
    }
    const VirtualFrames frames(desktop->scene(), format);
    const Outcome theirs = record_with_ffmpeg(frames, dir.path() / "stream-ffmpeg.mp4", format);
    if (!theirs.error.empty()) {
      state.SkipWithError(theirs.error.c_str());
      return;
    }
    report(state, ours, theirs);
    state.counters["frames_skipped"] = static_cast<double>(ours.skipped);
    state.counters["frames_written"] = static_cast<double>(ours.written);
    state.counters["file_s"] = ours.file_seconds;
  }
}

void BM_VirtualStream1080p30VsFfmpeg(benchmark::State& state) {
  record_virtual_stream(state, k1080p30);
}
BENCHMARK(BM_VirtualStream1080p30VsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond);

void BM_VirtualStream2880x1800p60VsFfmpeg(benchmark::State& state) {
  record_virtual_stream(state, kRetina60);
}
BENCHMARK(BM_VirtualStream2880x1800p60VsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond);

// ---- the application itself ---------------------------------------------------------------------------

// The process's peak resident memory so far, in MB; 0 when unreadable.
double vm_hwm_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;  // kB
  }
  return 0;
}

void BM_HeadlessAppRecording1080p30VsFfmpeg(benchmark::State& state) {
  using kestrovia::Json;
  using kestrovia::testing::AppProcess;
  using kestrovia::testing::IpcClient;
  signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  for (auto _ : state) {
    AppProcess app({"--headless"});
    if (!app.wait_ready()) {
      state.SkipWithError(app.error().c_str());
      return;
    }
    IpcClient client(app.socket());
    auto call = [&](const std::string& cmd, Json args = Json::object()) {
      return client.request({{"label", "home"}, {"cmd", cmd}, {"args", std::move(args)}}, std::chrono::seconds(60));
    };
    Json request = {{"id", "bench"}, {"target", {{"kind", "display"}, {"id", 1}}}, {"fps", kFps}, {"telemetry", false}};
    if (Json started = call("recording_start", {{"request", request}}); !started.contains("ok")) {
      state.SkipWithError(("the recording did not start: " + started.dump()).c_str());
      return;
    }
    // The countdown comes first; the recording's own clock says when ten seconds are in the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (call("recording_status")["ok"].value("elapsedMs", std::uint64_t{0}) < kSeconds * 1000u &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (Json stopped = call("recording_stop"); !stopped.contains("ok")) {
      state.SkipWithError(("the recording did not stop: " + stopped.dump()).c_str());
      return;
    }
    const double ours = vm_hwm_mb(app.pid());
    const Outcome theirs = record_with_ffmpeg(MovingGradient{}, dir.path() / "ffmpeg.mp4");
    if (!theirs.error.empty()) {
      state.SkipWithError(theirs.error.c_str());
      return;
    }
    state.counters["peak_rss_mb"] = ours;
    state.counters["ffmpeg_peak_rss_mb"] = theirs.peak_rss_mb;
    state.counters["ratio"] = ours / theirs.peak_rss_mb;
  }
}
BENCHMARK(BM_HeadlessAppRecording1080p30VsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
