// The export of an edited recording, end to end through the application on a private X server, beside ffmpeg
// doing the same work in the same run. A 10 s 1080p30 recording with sound and a pointer track is edited by the
// assistant tools: kept 1 s .. 9 s, a picture of the person's own as the backdrop, padding and rounded corners, one
// zoom of 1.5x, and the pointer. Each export_recording (mp4, webm, gif) is timed until it answers; its peer is an
// ffmpeg filter graph over the same stretch: the backdrop scaled, the picture cropped to the zoom, scaled and laid
// over it, the pointer laid over that, encoded with the export's own encoder settings (libx264 veryfast crf 20
// and AAC; libvpx-vp9 realtime and Opus; a palette of its own for each GIF frame). Prints both times and the ratio.
//
// Then a long export (KESTROVIA_BENCH_LONG_S seconds of 1080p, 60 by default) with the peak memory of the
// application and the processes it started (the web engine's), sampled every 100 ms: the sum of their resident
// sizes, how much of it came after the first quarter, the sum of their proportional sizes (shared libraries
// counted once), and each process's own peak.
// KESTROVIA_BENCH_FORMATS (say "mp4,gif") runs only those formats; KESTROVIA_BENCH_LONG_S=0 leaves out the long one.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gtk/assistant_app.h"
#include "gtk/private_desktop.h"
#include "gtk/studio_editor.h"
#include "host/app_process.h"
#include "support/eventually.h"

using kestrovia::Json;
using kestrovia::testing::AppProcess;
using kestrovia::testing::PrivateDesktop;
using kestrovia::testing::quoted;
using kestrovia::testing::run;
using kestrovia::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One tool call as kestrovia-mcp sends it; the final line.
Json tool(const std::string& socket, const std::string& name, const Json& args, std::chrono::seconds wait = 3600s) {
  return kestrovia::testing::assistant_call(socket, name, args, "bench-1", wait);
}

// The memory of a process and all its descendants at one moment: the sum of their resident sizes (pages shared
// between them, as the libraries are, counted in each), the sum of their proportional sizes (each shared page
// split between its sharers, so counted once in all), and each process's own resident size by its name.
struct TreeMemory {
  std::uint64_t rss = 0, pss = 0;
  std::map<std::string, std::uint64_t> by_name;
};

std::uint64_t kb_field(const std::string& line, std::size_t skip) {
  return std::strtoull(line.c_str() + skip, nullptr, 10) * 1024;
}

TreeMemory tree_memory(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("PPid:")) {
        children[std::atoi(line.c_str() + 5)].push_back(std::atoi(name.c_str()));
        break;
      }
    }
  }
  TreeMemory total;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    const fs::path dir = fs::path("/proc") / std::to_string(p);
    std::string comm, line;
    std::getline(std::ifstream(dir / "comm") >> std::ws, comm);
    std::uint64_t rss = 0, pss = 0;
    for (std::ifstream status(dir / "status"); std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) rss = kb_field(line, 6);
    }
    for (std::ifstream rollup(dir / "smaps_rollup"); std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) pss = kb_field(line, 4);
    }
    total.rss += rss;
    total.pss += pss;
    total.by_name[comm] = std::max(total.by_name[comm], rss);
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return total;
}

}  // namespace

int main() {
  PrivateDesktop desktop;
  if (auto why = kestrovia::testing::cannot_run(desktop)) {
    std::printf("skipped: %s\n", why->c_str());
    return 0;
  }
  kestrovia::testing::AssistantApp assistant(desktop);
  if (!assistant.error().empty()) {
    std::printf("%s\n", assistant.error().c_str());
    return 1;
  }
  AppProcess& app = assistant.app();
  const fs::path captures = assistant.captures();
  const std::string* socket = &assistant.socket();
  const long long long_s = std::getenv("KESTROVIA_BENCH_LONG_S") ? std::atoll(std::getenv("KESTROVIA_BENCH_LONG_S")) : 60;

  // The recordings, their pointer tracks (960 x 540 points at scale 2, a move every 16 ms across the picture),
  // the wallpaper and the pointer's picture for ffmpeg.
  auto make_recording = [&](const std::string& name, long long seconds) {
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f "
                             "lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                             std::to_string(seconds) +
                             " -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -shortest "
                             "-movflags +faststart " +
                             quoted(captures / (name + ".mp4"));
    if (!run(make).first) return false;
    std::ofstream t(captures / (name + ".telemetry.json"));
    t << R"({"keyboardCaptured":false,"events":[)";
    for (long long ms = 0; ms < seconds * 1000; ms += 16) {
      t << (ms ? "," : "") << R"({"kind":"move","t":)" << ms << R"(,"x":)" << (ms / 16) % 960 << R"(,"y":)"
        << 270 + (ms / 40) % 200 << "}";
    }
    t << R"(],"viewports":[{"t":0,"devicePixelRatio":2,"innerWidth":960,"innerHeight":540,"visualScale":1,)"
         R"("scrollX":0,"scrollY":0}],"marks":[]})";
    return true;
  };
  const fs::path wallpaper = app.home() / "Pictures" / "wall.png";
  fs::create_directories(wallpaper.parent_path());
  TempDir peer_dir;
  const fs::path pointer = peer_dir.path() / "pointer.png";
  if (!make_recording("Bench", 10) || (long_s > 0 && !make_recording("Long", long_s)) ||
      !run("ffmpeg -v error -y -f lavfi -i 'gradients=size=2560x1440:seed=3' -frames:v 1 " + quoted(wallpaper)).first ||
      !run("ffmpeg -v error -y -f lavfi -i 'color=c=black@1:size=40x60,format=rgba' -frames:v 1 " + quoted(pointer))
           .first) {
    std::printf("the fixtures could not be made\n");
    return 1;
  }
  const Json style = {{"image", {{"file", wallpaper.string()}}}, {"padding", 96}, {"radius", 24}, {"shadow", "none"}};
  for (const auto& [name, seconds] : {std::pair<std::string, long long>{"Bench.mp4", 10}, {"Long.mp4", long_s}}) {
    if (seconds <= 0) continue;
    Json edited = tool(*socket, "edit_recording",
                       {{"id", name},
                        {"style", style},
                        {"zooms", Json::array({{{"start_ms", 0}, {"end_ms", seconds * 1000}, {"x", 0.5}, {"y", 0.5},
                                                 {"scale", 1.5}}})}});
    if (!edited.contains("result")) {
      std::printf("the edit was refused: %s\n", edited.dump().c_str());
      return 1;
    }
  }
  Json trimmed = tool(*socket, "edit_recording", {{"id", "Bench.mp4"}, {"trim", {{"start_ms", 1000}, {"end_ms", 9000}}}});
  if (!trimmed.contains("result")) {
    std::printf("the trim was refused: %s\n", trimmed.dump().c_str());
    return 1;
  }

  // The peer's graph: 1920 x 1080 canvas, 96 px padding, the 16:9 card 1728 x 972 at (96, 54), the zoom's middle
  // two thirds of the picture, the pointer over the card.
  const std::string graph =
      "[1:v]scale=1920:1080,setsar=1[bg];"
      "[0:v]crop=iw/1.5:ih/1.5:(iw-iw/1.5)/2:(ih-ih/1.5)/2,scale=1728:972[card];"
      "[bg][card]overlay=96:54[c];[c][2:v]overlay=x='960+200*sin(t)':y=540[v]";
  const std::string inputs = "-ss 1 -t 8 -i " + quoted(captures / "Bench.mp4") + " -loop 1 -framerate 30 -t 8 -i " +
                             quoted(wallpaper) + " -loop 1 -framerate 30 -t 8 -i " + quoted(pointer);
  struct Case {
    std::string format, peer_graph_tail, peer_codecs, ext;
  };
  const Case cases[] = {
      {"mp4", "", "-c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac -b:a 128k", "mp4"},
      {"webm", "", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -crf 32 -b:v 0 -c:a libopus -b:a 128k",
       "webm"},
      {"gif", ";[v]split[a][b];[a]palettegen=stats_mode=single:reserve_transparent=0[p];[b][p]paletteuse=new=1[g]", "",
       "gif"},
  };
  const char* only = std::getenv("KESTROVIA_BENCH_FORMATS");
  for (const auto& c : cases) {
    if (only && std::string(",").append(only).append(",").find("," + c.format + ",") == std::string::npos) continue;
    auto t0 = Clock::now();
    Json answer = tool(*socket, "export_recording", {{"id", "Bench.mp4"}, {"format", c.format}});
    const double ours = seconds_since(t0);
    if (!answer.contains("result")) {
      const std::string out = app.output();
      std::printf("the %s export failed: %s\n%s\n", c.format.c_str(), answer.dump().c_str(),
                  out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
      return 1;
    }
    const fs::path file = answer["result"].value("path", "");
    const fs::path peer = peer_dir.path() / ("out." + c.ext);
    const std::string out_label = c.format == "gif" ? "[g]" : "[v]";
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + inputs + " -filter_complex \"" + graph +
                            c.peer_graph_tail + "\" -map \"" + out_label + "\"" +
                            (c.format == "gif" ? std::string() : " -map 0:a") + " -r 30 " + c.peer_codecs + " " +
                            quoted(peer);
    auto t1 = Clock::now();
    if (!run(cmd).first) {
      std::printf("ffmpeg failed: %s\n", cmd.c_str());
      return 1;
    }
    const double theirs = seconds_since(t1);
    std::printf("%-4s export, 8 s of 1080p30: ours %7.2f s (%s frames), ffmpeg graph %7.2f s (%s frames), ratio %5.2f\n",
                c.format.c_str(), ours, kestrovia::testing::frame_count(file).c_str(), theirs, kestrovia::testing::frame_count(peer).c_str(), ours / theirs);
    std::fflush(stdout);
  }

  // The long export's memory.
  if (long_s <= 0) return 0;
  std::atomic<bool> done{false};
  std::vector<std::pair<double, TreeMemory>> samples;
  auto t0 = Clock::now();
  std::thread sampler([&] {
    while (!done) {
      samples.emplace_back(seconds_since(t0), tree_memory(app.pid()));
      std::this_thread::sleep_for(100ms);
    }
  });
  Json answer = tool(*socket, "export_recording", {{"id", "Long.mp4"}});
  const double took = seconds_since(t0);
  done = true;
  sampler.join();
  if (!answer.contains("result")) {
    std::printf("the long export failed: %s\n", answer.dump().c_str());
    return 1;
  }
  std::uint64_t peak = 0, early = 0, peak_pss = 0;
  std::map<std::string, std::uint64_t> peaks;
  for (const auto& [t, m] : samples) {
    peak = std::max(peak, m.rss);
    peak_pss = std::max(peak_pss, m.pss);
    if (t <= took / 4) early = std::max(early, m.rss);
    for (const auto& [name, rss] : m.by_name) peaks[name] = std::max(peaks[name], rss);
  }
  std::printf("long export, %lld s of 1080p30 mp4: %.1f s; peak memory (application and web processes, resident "
              "sizes summed) %.0f MB, of which %.0f MB came after the first quarter; proportional sizes summed %.0f MB\n",
              long_s, took, peak / 1e6, (peak - std::min(peak, early)) / 1e6, peak_pss / 1e6);
  for (const auto& [name, rss] : peaks) std::printf("  peak of %s: %.0f MB\n", name.c_str(), rss / 1e6);
  return 0;
}
