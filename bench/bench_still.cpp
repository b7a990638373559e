// An edited recording's still, end to end as an assistant asks for it: export_recording with still_at_ms on a
// 1080p recording with a backdrop, the card (padding, rounded corners, soft shadow), a 2x zoom, the pointer and
// three marks, from the tool call on the assistant socket until the PNG is saved in the export folder, under the
// window host on a private X server. Beside it, in the same run, ffmpeg makes the same frame with a one-frame
// filter graph: seek, crop to the zoom window, scale to the card, overlay on the backdrop, three boxes, and a
// pointer laid over, to a PNG. Each is timed five times after one run to warm up; prints the medians and the
// ratio (ours / ffmpeg; goal at most 1.5).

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
#include "support/test_app.h"

using kestrovia::Json;
using namespace kestrovia::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 5;
constexpr int kAtMs = 1516;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  PrivateDesktop desktop;
  if (auto why = kestrovia::testing::cannot_run(desktop)) {
    std::printf("skipped: %s\n", why->c_str());
    return 0;
  }
  AssistantApp studio(desktop);
  if (!studio.error().empty()) {
    std::printf("the application did not start: %s\n", studio.error().c_str());
    return 1;
  }
  const fs::path recording = studio.captures() / "Still.mp4";
  std::string why;
  if (!make_recording(recording, "testsrc2=size=1920x1080:rate=30", 3, &why, "-preset veryfast -g 60")) {
    std::printf("the recording could not be made: %s\n", why.c_str());
    return 1;
  }
  // The pointer rests at (500, 300) of a 960 x 540 screen at scale 2.
  std::ofstream(studio.captures() / "Still.telemetry.json") << telemetry_text({{0, 500, 300}}, 960, 540, 2);

  Json edited = studio.tool("edit_recording",
                            {{"id", "Still.mp4"},
                             {"style", {{"backdrop_color", "#3050a0"}, {"padding", 64}, {"radius", 12}, {"shadow", "soft"}}},
                             {"zooms", {{{"start_ms", 0}, {"end_ms", 2900}, {"x", 0.5}, {"y", 0.5}, {"scale", 2}}}}});
  Json marked = studio.tool(
      "annotate_recording",
      {{"id", "Still.mp4"},
       {"add",
        {{{"kind", "box"}, {"start_ms", 0}, {"end_ms", 2900}, {"x", 0.3}, {"y", 0.3}, {"width", 0.2}, {"height", 0.1}},
         {{"kind", "ellipse"}, {"start_ms", 0}, {"end_ms", 2900}, {"x", 0.5}, {"y", 0.5}, {"width", 0.15}, {"height", 0.1}},
         {{"kind", "arrow"}, {"start_ms", 0}, {"end_ms", 2900}, {"x", 0.6}, {"y", 0.3}, {"width", -0.1}, {"height", 0.1}}}}});
  if (!edited.contains("result") || !marked.contains("result")) {
    std::printf("the recording could not be edited: %s %s\n", edited.dump().c_str(), marked.dump().c_str());
    return 1;
  }

  // Ours: the tool call until the saved PNG's path is answered.
  std::vector<double> ours;
  Json last;
  for (int i = 0; i <= kRuns; ++i) {
    const auto t0 = Clock::now();
    last = studio.tool("export_recording", {{"id", "Still.mp4"}, {"still_at_ms", kAtMs}});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!last.contains("result")) {
      std::printf("the still failed: %s\n", last.dump().c_str());
      return 1;
    }
    if (i > 0) ours.push_back(ms);
  }

  // ffmpeg: the card of 1692 x 952 at (114, 64) shows the middle 960 x 540 pixels; the marks as boxes and the
  // pointer as a 24 x 36 block.
  TempDir work;
  const fs::path out = work.path() / "still.png";
  const std::string graph =
      "ffmpeg -hide_banner -loglevel error -y -ss 1.5 -i " + quoted(recording) +
      " -f lavfi -i color=c=black:s=24x36 -filter_complex \""
      "color=c=0x3050a0:s=1920x1080[bg];[0:v]setpts=PTS-STARTPTS,crop=960:540:480:270,scale=1692:952[card];"
      "[bg][card]overlay=114:64:shortest=1,"
      "drawbox=x=453:y=302:w=677:h=190:color=red:t=4,"
      "drawbox=x=791:y=540:w=508:h=190:color=red:t=4,"
      "drawbox=x=960:y=302:w=338:h=190:color=red:t=4[marked];"
      "[marked][1:v]overlay=857:468:shortest=1\" -frames:v 1 " +
      quoted(out);
  std::vector<double> theirs;
  for (int i = 0; i <= kRuns; ++i) {
    const auto t0 = Clock::now();
    if (!run(graph).first) {
      std::printf("ffmpeg failed: %s\n", graph.c_str());
      return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (i > 0) theirs.push_back(ms);
  }
  const double a = median(ours), b = median(theirs);
  const auto& r = last["result"];
  std::printf("still of a 1080p frame (backdrop, card, zoom, pointer, three marks), median of %d:\n", kRuns);
  std::printf("  export_recording still_at_ms: %8.1f ms (%dx%d, %lld bytes)\n", a, r.value("width", 0),
              r.value("height", 0), static_cast<long long>(r.value("bytes", 0LL)));
  std::printf("  ffmpeg one-frame filter graph: %7.1f ms (%lld bytes)\n", b,
              static_cast<long long>(fs::file_size(out)));
  std::printf("ratio still / ffmpeg: %.2f (goal at most 1.5)\n", a / b);
  return 0;
}
