// The studio's MP4 export of a trimmed recording, end to end through its page under the window host on a
// private X server: a 10 s 1080p30 recording with sound (a key frame every 2 s, as the recorder writes them), trimmed
// to 1 s .. 9 s, exported by a click on the editor's export button until the file is in Downloads. Beside it, in the
// same run, the ffmpeg program cuts and encodes the same stretch of the same file with the export's preset: `ffmpeg -ss
// 1 -t 8 -i in.mp4 -c:v libx264 -preset veryfast -c:a aac out.mp4`. Prints both wall times and the ratio (ours /
// ffmpeg), and both files' frame counts as a check that both did the same work.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "av/h264_session.h"
#include "core/base64.h"
#include "gtk/private_desktop.h"
#include "gtk/studio_editor.h"
#include "host/app_process.h"
#include "support/eventually.h"

using kestrovia::Json;
using kestrovia::testing::AppProcess;
using kestrovia::testing::Editor;
using kestrovia::testing::eventually;
using kestrovia::testing::IpcClient;
using kestrovia::testing::PrivateDesktop;
using kestrovia::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using kestrovia::testing::quoted;
using kestrovia::testing::run;

constexpr double kLength = 10, kStart = 1, kEnd = 9;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The number of video frames of a file, as ffprobe counts them.
std::string frames(const fs::path& file) {
  auto [ok, out] =
      run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
          "-of csv=p=0 " +
          quoted(file));
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return ok ? out : "?";
}

// Opens the studio at the recording and answers its editor once the timeline has settled on screen.
std::optional<Editor> open_studio(PrivateDesktop& desktop, IpcClient& client, const std::string& name) {
  client.request(
      Json{{"label", "home"}, {"cmd", "window_open"}, {"args", {{"kind", "studio"}, {"query", "name=" + name}}}}, 30s);
  Json studio;
  if (!eventually([&] {
        const Json windows = client.request(Json{{"host", "windows"}})["ok"];
        for (const auto& w : windows)
          if (w["label"] == "studio" && w["visible"] == true) studio = w;
        return !studio.is_null();
      })) {
    return std::nullopt;
  }
  const int x0 = int(studio["x"].get<double>()), y0 = int(studio["y"].get<double>());
  const int width = int(studio["width"].get<double>()), height = int(studio["height"].get<double>()) + 60;
  std::optional<Editor> last;
  int still = 0;
  eventually(
      [&] {
        auto found = kestrovia::testing::find_editor(desktop.grab(x0, y0, width, height), x0, y0);
        still = found && last && found->start_x == last->start_x && found->end_x == last->end_x ? still + 1 : 0;
        last = found;
        return still >= 10;
      },
      60s);
  if (still < 10) return std::nullopt;
  return last;
}

}  // namespace

int main() {
  PrivateDesktop desktop;
  if (!desktop.ready()) {
    std::printf("skipped: %s\n", desktop.error().c_str());
    return 0;
  }
  if (!run("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null").first) {
    std::printf("skipped: ffmpeg is not installed\n");
    return 0;
  }
  AppProcess app([](const fs::path& home) { fs::create_directories(home / "Downloads"); }, {}, std::nullopt,
                 desktop.env());
  if (!app.wait_ready()) {
    std::printf("the application did not start: %s\n", app.error().c_str());
    return 1;
  }
  IpcClient client(app.socket());
  const fs::path captures =
      client.request(Json{{"label", "home"}, {"cmd", "media_folder"}, {"args", Json::object()}}, 30s)["ok"]["path"]
          .get<std::string>();
  const fs::path recording = captures / "clip.mp4";
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi "
      "-i sine=frequency=440:sample_rate=48000 -t " +
      std::to_string(kLength) +
      " -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -ar 48000 -shortest "
      "-movflags +faststart " +
      quoted(recording);
  if (!run(make).first) {
    std::printf("the recording could not be made: %s\n", make.c_str());
    return 1;
  }
  // The trim, kept as the editor keeps it, before the studio opens.
  const std::string edits = Json{{"edits",
                                  {{"trim", {{"startMs", kStart * 1000}, {"endMs", kEnd * 1000}}},
                                   {"voiceOver", nullptr},
                                   {"captions", Json::array()}}}}
                                .dump();
  Json kept = client.request(Json{{"label", "home"},
                                  {"cmd", "edits_put"},
                                  {"body", kestrovia::core::base64_encode(edits)},
                                  {"headers", {{"x-edits-kind", "recording"}, {"x-edits-id", "clip.mp4"}}}},
                             30s);
  if (!kept.contains("ok")) {
    std::printf("the trim could not be kept: %s\n", kept.dump().c_str());
    return 1;
  }
  auto editor = open_studio(desktop, client, "clip.mp4");
  if (!editor) {
    std::printf("the studio's editor did not show: %s\n", app.output().c_str());
    return 1;
  }

  // The handles stand at the trim: the editor's left edge lies 8 px left of where the track begins.
  editor->left = editor->start_x - int((editor->end_x - editor->start_x) * kStart / (kEnd - kStart)) - 8;
  const auto [button_x, button_y] = editor->button(0, 0);
  auto button = [&] { return desktop.grab(button_x - 76, button_y - 14, 152, 28).rgb; };
  const auto idle = button();

  const fs::path exported = app.home() / "Downloads" / "clip-edited.mp4";
  auto t0 = Clock::now();
  desktop.click(button_x, button_y);
  // The button goes dim while the export runs.
  if (!eventually([&] { return button() != idle; })) {
    std::printf("the export did not start: %s\n", app.output().c_str());
    return 1;
  }
  // The export has ended when its button looks as before; its file appears whole, by a rename, just before.
  // The time-out is an upper bound only a hung export reaches.
  if (!eventually([&] { return fs::exists(exported) || button() == idle; }, 60min) || !fs::exists(exported)) {
    std::printf("the export did not end: %s\n", app.output().c_str());
    return 1;
  }
  const double ours = seconds_since(t0);

  TempDir peer_dir;
  const fs::path peer = peer_dir.path() / "out.mp4";
  auto t1 = Clock::now();
  const std::string cut = "ffmpeg -hide_banner -loglevel error -y -ss " + std::to_string(kStart) + " -t " +
                          std::to_string(kEnd - kStart) + " -i " + quoted(recording) + " -c:v libx264 -preset " +
                          kestrovia::av::kExportPreset + " -c:a aac " + quoted(peer);
  if (!run(cut).first) {
    std::printf("ffmpeg failed: %s\n", cut.c_str());
    return 1;
  }
  const double theirs = seconds_since(t1);

  std::printf("studio export, 8 s of 1080p30 with sound: %8.2f s (%s frames)\n", ours, frames(exported).c_str());
  std::printf("ffmpeg -ss -t -c:v libx264 -c:a aac:      %8.2f s (%s frames)\n", theirs, frames(peer).c_str());
  std::printf("ratio export / ffmpeg:                    %8.2f\n", ours / theirs);
  return 0;
}
