// The real desktop under an Xvfb of the benchmark's own (1920x1080 showing a realistic screen: the
// virtual desktop's photo-like wallpaper with windows of text, sidebars and title bars, painted onto the
// root), side by side in one run:
//
// - capture_screenshot of the display through the IPC socket of the real program (started with
//   --headless-ipc on that display) to a PNG on disk, against the `scrot` and `maim` commands (a whole
//   process each). Goal: at least 5 times faster than scrot, a PNG at most 15% larger. A peer that is not
//   installed is left out. Counters: ours_ms, scrot_ms, maim_ms (a picture each), speedup_vs_scrot,
//   speedup_vs_maim, png_ratio_vs_scrot, png_ratio_vs_maim (our size / theirs).
// - a 10-second recording at 1080p30 through the IPC socket (recording_start / recording_stop), the
//   pointer moving all along, against `ffmpeg -f x11grab -framerate 30 -video_size 1920x1080 ... -c:v
//   libx264` at the preset ours uses (veryfast, crf 23). Goal: CPU seconds per recorded second no more
//   than ffmpeg's, no dropped frames, peak RSS at most 150 MB. Counters: cpu_per_s and ffmpeg_cpu_per_s,
//   cpu_ratio, frames and ffmpeg_frames (300 expected), dropped and ffmpeg_dropped, rss_mb (the program's
//   peak during the recording, its start-up included) and ffmpeg_rss_mb.
//
// The program runs with --headless: the recording is measured, not the window host.

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "host/app_process.h"
#include "linux/desktop_services.h"
#include "platform/media/mp4_probe.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_pixels.h"

// Last: Xlib's macros (None, Status, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using kestrovia::Json;
using kestrovia::testing::AppProcess;
using kestrovia::testing::Clock;
using kestrovia::testing::IpcClient;
using kestrovia::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace platform = kestrovia::platform;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kShots = 20;
constexpr int kSeconds = 10;
constexpr int kFps = 30;

// The virtual desktop's rendering of a busy screen, set as the root's background.
bool paint_screen(const std::string& display) {
  platform::VirtualScene scene;
  scene.displays.push_back({1, {0, 0, kWidth, kHeight}, 1});
  auto window = [](std::uint32_t id, double x, double y, double w, double h, const char* title) {
    platform::ShareableWindow win;
    win.id = id;
    win.frame = {x, y, w, h};
    win.title = title;
    return win;
  };
  scene.windows = {window(11, 120, 90, 900, 620, "Editor"), window(12, 700, 300, 1000, 680, "Browser"),
                   window(13, 60, 760, 520, 280, "Terminal")};
  platform::ContentFilter filter;
  filter.display_id = 1;
  platform::StreamConfig config;
  config.shows_cursor = false;
  auto picture = platform::render_capture(scene, filter, config);
  if (!picture) return false;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  Pixmap pixmap = XCreatePixmap(d, root, kWidth, kHeight, 24);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                               const_cast<char*>(reinterpret_cast<const char*>(picture->data->data())), kWidth, kHeight,
                               32, static_cast<int>(picture->bytes_per_row));
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, kWidth, kHeight);
  XFreeGC(d, gc);
  image->data = nullptr;
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XClearWindow(d, root);
  // The pixmap must outlive this connection: the root keeps it as its background.
  XSetCloseDownMode(d, RetainPermanent);
  XCloseDisplay(d);
  return true;
}

struct Desktop {
  kestrovia::linux_test::Xvfb server{kWidth, kHeight};
  bool painted = server.ok() && paint_screen(server.display());
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool installed(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

// Runs a command to its end with DISPLAY set; its resource use, or none when it failed.
std::optional<rusage> run_command(const std::vector<std::string>& args, const std::string& display,
                                  const fs::path& log = "/dev/null") {
  kestrovia::linux_test::Child child;
  if (!child.spawn(args, {"DISPLAY=" + display}, log)) return std::nullopt;
  rusage usage{};
  auto status = child.wait(&usage);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return usage;
}

// The program's CPU time so far (user + system), in seconds, and its peak resident size in MB.
double process_cpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}
double process_peak_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Program {
  AppProcess app;
  IpcClient* client = nullptr;
  std::unique_ptr<IpcClient> owned;
  std::string error;
  fs::path folder;
  Json display_id;

  // Headless: with DISPLAY set the program would otherwise open its GTK/WebKit window host, whose web
  // processes and libraries are not the capture's cost.
  explicit Program(const std::string& display) : app({"--headless"}, std::nullopt, {"DISPLAY=" + display}) {
    if (!app.wait_ready()) {
      error = app.error();
      return;
    }
    owned = std::make_unique<IpcClient>(app.socket());
    client = owned.get();
    auto targets = call("capture_targets", Json::object());
    if (!targets.contains("ok") || targets["ok"].empty()) {
      error = "no capture targets: " + targets.dump();
      return;
    }
    display_id = targets["ok"][0]["id"];
    auto dir = call("media_dir", Json::object());
    if (dir.contains("ok") && dir["ok"].is_string()) folder = dir["ok"].get<std::string>();
    if (folder.empty()) error = "no captures folder: " + dir.dump();
  }
  Json call(const std::string& command, const Json& args, std::chrono::milliseconds wait = 30s) {
    return client->request({{"label", "home"}, {"cmd", command}, {"args", args}}, wait);
  }
};

void BM_ScreenshotVsScrotAndMaim(benchmark::State& state) {
  auto& d = desktop();
  if (!d.painted) return state.SkipWithError(("no Xvfb: " + d.server.why_not()).c_str());
  Program ours(d.server.display());
  if (!ours.error.empty()) return state.SkipWithError(ours.error.c_str());
  TempDir peers;
  for (auto _ : state) {
    // Ours: the command's whole round trip, the PNG on disk when the answer comes.
    auto start = Clock::now();
    std::uintmax_t our_size = 0;
    for (int i = 0; i < kShots; ++i) {
      const std::string name = "shot" + std::to_string(i) + ".png";
      auto answer =
          ours.call("capture_screenshot", {{"target", {{"kind", "display"}, {"id", ours.display_id}}}, {"name", name}});
      if (!answer.contains("ok")) return state.SkipWithError(("screenshot failed: " + answer.dump()).c_str());
      our_size = fs::file_size(ours.folder / name);
    }
    const double ours_ms = seconds_since(start) * 1000 / kShots;
    state.counters["ours_ms"] = ours_ms;
    state.counters["ours_png_kb"] = static_cast<double>(our_size) / 1024;

    struct Peer {
      const char* name;
      std::function<std::vector<std::string>(const fs::path&)> args;
    };
    for (const Peer& peer : {Peer{"scrot",
                                  [](const fs::path& p) {
                                    return std::vector<std::string>{"scrot", "-o", p.string()};
                                  }},
                             Peer{"maim", [](const fs::path& p) {
                                    return std::vector<std::string>{"maim", p.string()};
                                  }}}) {
      if (!installed(peer.name)) continue;
      const fs::path file = peers.path() / (std::string(peer.name) + ".png");
      start = Clock::now();
      bool ok = true;
      for (int i = 0; i < kShots && ok; ++i) ok = run_command(peer.args(file), d.server.display()).has_value();
      if (!ok) continue;
      const double ms = seconds_since(start) * 1000 / kShots;
      const std::string n = peer.name;
      state.counters[n + "_ms"] = ms;
      state.counters["speedup_vs_" + n] = ms / ours_ms;
      state.counters["png_ratio_vs_" + n] = static_cast<double>(our_size) / static_cast<double>(fs::file_size(file));
    }
  }
}
BENCHMARK(BM_ScreenshotVsScrotAndMaim)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Moves the pointer in a circle while it lives, as a person would during a recording.
class MovingPointer {
 public:
  explicit MovingPointer(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~MovingPointer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    for (int i = 0; !stop_; ++i) {
      const double a = i * 0.05;
      XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, static_cast<int>(960 + 400 * std::cos(a)),
                   static_cast<int>(540 + 300 * std::sin(a)));
      XFlush(d);
      std::this_thread::sleep_for(16ms);
    }
    XCloseDisplay(d);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::int64_t video_frames(const fs::path& file) {
  auto info = platform::media::mp4_probe(file);
  if (!info) return 0;
  const auto* video = info->first(platform::media::StreamKind::Video);
  return video ? video->frames : 0;
}

void BM_Recording1080p30VsFfmpeg(benchmark::State& state) {
  auto& d = desktop();
  if (!d.painted) return state.SkipWithError(("no Xvfb: " + d.server.why_not()).c_str());
  Program ours(d.server.display());
  if (!ours.error.empty()) return state.SkipWithError(ours.error.c_str());
  TempDir peers;
  for (auto _ : state) {
    {
      MovingPointer pointer(d.server.display());
      const double cpu_before = process_cpu(ours.app.pid());
      auto started = ours.call("recording_start", {{"request",
                                                    {{"id", "bench"},
                                                     {"target", {{"kind", "display"}, {"id", ours.display_id}}},
                                                     {"fps", kFps},
                                                     {"telemetry", false}}}});
      if (!started.contains("ok")) return state.SkipWithError(("recording failed: " + started.dump()).c_str());
      std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
      auto stopped = ours.call("recording_stop", Json::object(), 60s);
      if (!stopped.contains("ok")) return state.SkipWithError(("stop failed: " + stopped.dump()).c_str());
      const double cpu = process_cpu(ours.app.pid()) - cpu_before;
      const auto frames = video_frames(ours.folder / stopped["ok"]["name"].get<std::string>());
      state.counters["cpu_per_s"] = cpu / kSeconds;
      state.counters["frames"] = static_cast<double>(frames);
      state.counters["dropped"] = static_cast<double>(std::max<std::int64_t>(0, kSeconds * kFps - frames));
      state.counters["rss_mb"] = process_peak_mb(ours.app.pid());
    }
    if (!installed("ffmpeg")) continue;
    MovingPointer pointer(d.server.display());
    const fs::path file = peers.path() / "ffmpeg.mp4";
    auto usage = run_command({"ffmpeg",
                              "-nostdin",
                              "-y",
                              "-f",
                              "x11grab",
                              "-framerate",
                              std::to_string(kFps),
                              "-video_size",
                              "1920x1080",
                              "-i",
                              d.server.display(),
                              "-t",
                              std::to_string(kSeconds),
                              "-c:v",
                              "libx264",
                              "-preset",
                              "veryfast",
                              "-crf",
                              "23",
                              "-pix_fmt",
                              "yuv420p",
                              file.string()},
                             d.server.display(), peers.path() / "ffmpeg.log");
    if (!usage) continue;
    const double cpu = static_cast<double>(usage->ru_utime.tv_sec + usage->ru_stime.tv_sec) +
                       (usage->ru_utime.tv_usec + usage->ru_stime.tv_usec) / 1e6;
    const auto frames = video_frames(file);
    state.counters["ffmpeg_cpu_per_s"] = cpu / kSeconds;
    state.counters["cpu_ratio"] = state.counters["cpu_per_s"] / (cpu / kSeconds);
    state.counters["ffmpeg_frames"] = static_cast<double>(frames);
    // ffmpeg's own count of frames it left out, from its last progress line.
    const std::string log = kestrovia::testing::read_text(peers.path() / "ffmpeg.log");
    const auto drop = log.rfind("drop=");
    state.counters["ffmpeg_dropped"] = drop == std::string::npos ? 0 : std::stod(log.substr(drop + 5));
    state.counters["ffmpeg_rss_mb"] = static_cast<double>(usage->ru_maxrss) / 1024.0;
  }
}
BENCHMARK(BM_Recording1080p30VsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
