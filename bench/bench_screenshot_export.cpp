// The screenshot editor's PNG export, end to end through the real program on a private X server: a 2880 x 1800
// screenshot on a wallpaper backdrop with padding 64, corners of 16, a soft shadow, five marks and two texts,
// exported by export_screenshot over the assistant socket until the answer names the file. Beside it, in the same
// run, ImageMagick's convert does the same in one command: the wallpaper cut to the canvas, the picture's corners
// rounded, the marks and texts drawn, its shadow laid under it, and the PNG written. Prints both wall times (the
// median of three after one warm-up each) and the ratio (ours / ImageMagick).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtk/assistant_app.h"
#include "gtk/private_desktop.h"
#include "gtk/studio_editor.h"
#include "host/app_process.h"

using kestrovia::Json;
using kestrovia::testing::AppProcess;
using kestrovia::testing::PrivateDesktop;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using kestrovia::testing::quoted;
using kestrovia::testing::run;

constexpr int kWidth = 2880, kHeight = 1800, kPadding = 64;
constexpr const char* kWallpaper = "26-Tahoe-Dark-6K.webp";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One call on the assistant socket, as kestrovia-mcp makes it: the final line.
Json call(const std::string& socket, const std::string& tool, const Json& args) {
  return kestrovia::testing::assistant_call(socket, tool, args, "bench", 120s);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  PrivateDesktop desktop;
  if (!desktop.ready()) {
    std::printf("skipped: %s\n", desktop.error().c_str());
    return 0;
  }
  if (!run("command -v convert >/dev/null && command -v ffmpeg >/dev/null").first) {
    std::printf("skipped: ImageMagick or ffmpeg is not installed\n");
    return 0;
  }
  const fs::path work = fs::temp_directory_path() / ("bench-shot-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path wallpaper = work / kWallpaper;
  const fs::path shot = work / "Shot.png";
  // A photograph-like wallpaper and a busy screenshot, so neither encoder gets an easy picture.
  if (!run("convert -size 3200x2000 plasma:fractal -blur 0x2 " + quoted(wallpaper)).first ||
      !run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=2880x1800 -frames:v 1 " + quoted(shot)).first) {
    std::printf("the pictures could not be made\n");
    return 1;
  }
  // The wallpaper is already downloaded in the application's home, so the export never waits for it.
  const fs::path home = work / "home";
  const fs::path wallpapers = home / ".local/share/com.kestrovia.desktop/wallpapers";
  fs::create_directories(wallpapers);
  fs::copy_file(wallpaper, wallpapers / kWallpaper);
  kestrovia::testing::AssistantApp assistant(desktop, {"--background"}, {}, home);
  if (!assistant.error().empty()) {
    std::printf("%s\n", assistant.error().c_str());
    return 1;
  }
  AppProcess& app = assistant.app();
  const std::string* socket = &assistant.socket();
  const fs::path captures = assistant.captures();
  fs::copy_file(shot, captures / "Shot.png");

  Json look = call(*socket, "edit_screenshot",
                   {{"id", "Shot.png"},
                    {"backdrop", {{"fill", "macos_26_tahoe_dark_6k"}}},
                    {"layout", {{"padding", kPadding}, {"radius", 16}}},
                    {"mockup", {{"frame", "none"}, {"shadow", "soft"}}}});
  Json marks = call(*socket, "annotate_screenshot",
                    {{"id", "Shot.png"},
                     {"add",
                      {{{"kind", "box"}, {"x", 0.1}, {"y", 0.1}, {"width", 0.2}, {"height", 0.2}},
                       {{"kind", "ellipse"}, {"x", 0.6}, {"y", 0.1}, {"width", 0.2}, {"height", 0.15}},
                       {{"kind", "arrow"}, {"x", 0.3}, {"y", 0.6}, {"width", 0.2}, {"height", -0.2}},
                       {{"kind", "highlight"}, {"x", 0.1}, {"y", 0.5}, {"width", 0.3}, {"height", 0.05}},
                       {{"kind", "step"}, {"x", 0.8}, {"y", 0.7}},
                       {{"kind", "text"}, {"text", "Click Save"}, {"x", 0.5}, {"y", 0.85}, {"font_size", 108}},
                       {{"kind", "text"}, {"text", "New!"}, {"preset", "outline"}, {"look", "bold"}, {"x", 0.75}, {"y", 0.4},
                        {"font_size", 140}}}}});
  if (!look.contains("result") || !marks.contains("result")) {
    std::printf("the screenshot could not be styled: %s %s\n%s\n", look.dump().c_str(), marks.dump().c_str(),
                app.output().substr(0, 4000).c_str());
    return 1;
  }

  std::vector<double> ours;
  std::string made;
  for (int i = 0; i < 4; ++i) {
    auto start = Clock::now();
    Json saved = call(*socket, "export_screenshot", {{"id", "Shot.png"}, {"format", "png"}, {"scale", 1}});
    double took = seconds_since(start);
    if (!saved.contains("result")) {
      std::printf("the export failed: %s\n", saved.dump().c_str());
      return 1;
    }
    made = std::to_string(saved["result"]["width"].get<int>()) + "x" + std::to_string(saved["result"]["height"].get<int>());
    if (i > 0) ours.push_back(took);
  }

  const int W = kWidth + 2 * kPadding, H = kHeight + 2 * kPadding;
  auto px = [](double f, int size) { return std::to_string(static_cast<int>(f * size)); };
  const int line = 11;  // 0.006 of the shorter side
  const std::string draw =
      "-fill none -stroke '#ff3b30' -strokewidth " + std::to_string(line) + " -draw \"roundrectangle " + px(0.1, kWidth) + "," +
      px(0.1, kHeight) + " " + px(0.3, kWidth) + "," + px(0.3, kHeight) + " 0,0\" -draw \"ellipse " + px(0.7, kWidth) + "," +
      px(0.175, kHeight) + " " + px(0.1, kWidth) + "," + px(0.075, kHeight) + " 0,360\" -draw \"line " + px(0.3, kWidth) + "," +
      px(0.6, kHeight) + " " + px(0.5, kWidth) + "," + px(0.4, kHeight) + "\" -fill '#ff3b30' -draw \"polygon " +
      px(0.5, kWidth) + "," + px(0.4, kHeight) + " " + px(0.48, kWidth) + "," + px(0.405, kHeight) + " " + px(0.495, kWidth) +
      "," + px(0.43, kHeight) + "\" -stroke none -fill '#ffd60a66' -draw \"rectangle " + px(0.1, kWidth) + "," +
      px(0.5, kHeight) + " " + px(0.4, kWidth) + "," + px(0.55, kHeight) + "\" -fill '#ff3b30' -draw \"circle " +
      px(0.8 + 0.02, kWidth) + "," + px(0.7 + 0.03, kHeight) + " " + px(0.8 + 0.02, kWidth) + "," + px(0.7, kHeight) +
      "\" -fill white -pointsize 60 -draw \"text " + px(0.81, kWidth) + "," + px(0.745, kHeight) + " '1'\"" +
      " -pointsize 108 -draw \"text " + px(0.4, kWidth) + "," + px(0.87, kHeight) + " 'Click Save'\"" +
      " -stroke '#111111' -strokewidth 34 -pointsize 140 -draw \"text " + px(0.7, kWidth) + "," + px(0.42, kHeight) +
      " 'New!'\" -stroke none -draw \"text " + px(0.7, kWidth) + "," + px(0.42, kHeight) + " 'New!'\"";
  const fs::path theirs_out = work / "magick.png";
  const std::string magick =
      "convert \\( " + quoted(wallpaper) + " -resize " + std::to_string(W) + "x" + std::to_string(H) + "^ -gravity center -extent " +
      std::to_string(W) + "x" + std::to_string(H) + " +gravity \\) \\( " + quoted(shot) +
      " \\( +clone -alpha extract -fill black -colorize 100 -fill white -draw \"roundrectangle 0,0 " +
      std::to_string(kWidth - 1) + "," + std::to_string(kHeight - 1) +
      " 16,16\" \\) -alpha off -compose CopyOpacity -composite -compose over " + draw +
      " \\( +clone -background black -shadow 25x15+0+10 \\) +swap -background none -layers merge +repage \\)"
      " -gravity center -compose over -composite " + quoted(theirs_out);
  std::vector<double> theirs;
  for (int i = 0; i < 4; ++i) {
    auto start = Clock::now();
    if (!run(magick).first) {
      std::printf("ImageMagick failed: %s\n", magick.c_str());
      return 1;
    }
    if (i > 0) theirs.push_back(seconds_since(start));
  }
  const double a = median(ours), b = median(theirs);
  std::printf("screenshot export %s png: kestrovia %.3f s, ImageMagick %.3f s, ratio %.2fx (goal <= 1.0x)\n", made.c_str(),
              a, b, a / b);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
