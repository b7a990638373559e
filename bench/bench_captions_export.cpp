// An export with captions burnt into the picture, end to end through the application on a private X server, beside
// ffmpeg's subtitles filter (libass) doing the same in the same run. A 10 s 1080p30 recording with sound gets an
// imported SRT of five two-line captions, two seconds each, drawn on a plate at the bottom; export_recording (mp4)
// is timed until it answers. Its peer burns the same SRT into the same recording with a plate of its own
// (BorderStyle 3) and encodes with the export's own settings (libx264 veryfast crf 20, AAC 128k). Prints both
// times and the ratio (the goal: at most 2).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gtk/assistant_app.h"
#include "gtk/private_desktop.h"
#include "gtk/studio_editor.h"

using namespace kestrovia::testing;
using kestrovia::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Five captions of two lines, one every two seconds from the start.
std::string subtitles() {
  std::ostringstream srt;
  for (int i = 0; i < 5; ++i) {
    char times[64];
    std::snprintf(times, sizeof times, "00:00:%02d,000 --> 00:00:%02d,900", i * 2, i * 2 + 1);
    srt << i + 1 << "\n" << times << "\nThe caption number " << i + 1
        << " says what the person says\nin the recording, over two lines\n\n";
  }
  return srt.str();
}

}  // namespace

int main() {
  PrivateDesktop desktop;
  if (auto why = kestrovia::testing::cannot_run(desktop)) {
    std::printf("skipped: %s\n", why->c_str());
    return 0;
  }
  if (run("ffmpeg -hide_banner -filters 2>/dev/null").second.find(" subtitles ") == std::string::npos) {
    std::printf("skipped: this ffmpeg has no subtitles filter\n");
    return 0;
  }
  AssistantApp assistant(desktop);
  if (!assistant.error().empty()) {
    std::printf("%s\n", assistant.error().c_str());
    return 1;
  }
  const std::string clip = "Captions.mp4";
  std::string why;
  if (!make_recording(assistant.captures() / clip, "testsrc2=size=1920x1080:rate=30", 10, &why,
                                          "-preset veryfast -g 60", "-f lavfi -i sine=frequency=440")) {
    std::printf("the recording could not be made: %s\n", why.c_str());
    return 1;
  }
  TempDir peer_dir;
  const fs::path srt = peer_dir.path() / "captions.srt";
  std::ofstream(srt) << subtitles();

  const Json steps[] = {
      {{"id", clip}, {"import", {{"format", "srt"}, {"text", subtitles()}}}},
      {{"id", clip}, {"captions", {{"on", true}, {"look", "plate"}, {"position", "bottom"}, {"lines", 2}, {"size", "m"}}}},
  };
  for (const auto& args : steps) {
    Json answer = assistant.tool("transcribe_recording", args, "bench-1", 600s);
    if (!answer.contains("result")) {
      std::printf("transcribe_recording was refused: %s\n", answer.dump().c_str());
      return 1;
    }
  }

  auto t0 = Clock::now();
  Json answer = assistant.tool("export_recording", {{"id", clip}}, "bench-1", 3600s);
  const double ours = seconds_since(t0);
  if (!answer.contains("result")) {
    const std::string out = assistant.app().output();
    std::printf("the export failed: %s\n%s\n", answer.dump().c_str(),
                out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
    return 1;
  }
  const fs::path file = answer["result"].value("path", "");

  const fs::path peer = peer_dir.path() / "out.mp4";
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -i " + quoted(assistant.captures() / clip) +
                          " -vf \"subtitles=" + srt.string() +
                          ":force_style='BorderStyle=3,Outline=8,Shadow=0,BackColour=&H60000000,Fontsize=20'\"" +
                          " -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac -b:a 128k " + quoted(peer);
  auto t1 = Clock::now();
  if (!run(cmd).first) {
    std::printf("ffmpeg failed: %s\n", cmd.c_str());
    return 1;
  }
  const double theirs = seconds_since(t1);
  std::printf("mp4 export with captions, 10 s of 1080p30: ours %7.2f s (%s frames), ffmpeg subtitles %7.2f s "
              "(%s frames), ratio %5.2f (goal at most 2)\n",
              ours, frame_count(file).c_str(), theirs, frame_count(peer).c_str(), ours / theirs);
  return 0;
}
