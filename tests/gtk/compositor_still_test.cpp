// The edited recording drawn by the compositor, for an assistant's still and on the studio's stage. Recordings
// made with ffmpeg (a plain colour, and ffmpeg's test pattern) with telemetry files written by hand; the PNGs
// saved to the export folder read back pixel by pixel: the backdrop in the corners, the picture inset by the
// padding with its rounded corner, the pointer drawn back at its place and hidden once it rests, a mark only in
// its time, a stroke drawn during the recording, a shade's edge and the watermark's corner; a wallpaper fetched
// for the backdrop; the zoomed picture on its backdrop against the same frame made by an ffmpeg filter graph
// (crop, scale, overlay), the pointer within 2 pixels of its place, and a mark only between its times. And the
// open studio drawing the backdrop and the moving pointer while its video plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#include "gtk/assistant_app.h"
#include "gtk/gtk_desktop.h"
#include "gtk/private_desktop.h"
#include "gtk/studio_editor.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/update_fixtures.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kClip = "Plain.mp4";

class CompositorStill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.ready()) GTEST_SKIP() << "no private X server: " << desktop_.error();
    if (!run("command -v ffmpeg >/dev/null").first) GTEST_SKIP() << "ffmpeg is not installed";
    // The wallpaper service: tidal-silk.webp, a blue picture, and citrus-arc.webp, whose copy is not the one
    // listed.
    const fs::path blue = lists_.path() / "blue.webp";
    ASSERT_TRUE(run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=blue:size=64x48 -frames:v 1 " +
                    quoted(blue))
                    .first);
    std::string picture;
    {
      std::ifstream in(blue, std::ios::binary);
      picture.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(picture.empty());
    server_.serve("/api/desktop/wallpapers/tidal-silk.webp", picture);
    server_.serve("/api/desktop/wallpapers/citrus-arc.webp", "not the listed picture");
    const fs::path list = lists_.path() / "wallpapers.json";
    std::ofstream(list) << Json::array({{{"download", "tidal-silk.webp"}, {"bytes", picture.size()},
                                         {"sha256", sha256_hex(picture)}},
                                        {{"download", "citrus-arc.webp"}, {"bytes", 22}, {"sha256", sha256_hex("x")}}})
                               .dump();
    studio_ = std::make_unique<AssistantApp>(
        desktop_, std::vector<std::string>{"--background"},
        std::vector<std::string>{"KESTROVIA_WEB_SERVICE=" + server_.url(), "KESTROVIA_WALLPAPER_LISTS=" + list.string()});
    ASSERT_EQ(studio_->error(), "");
  }

  // Plain red, 320 x 240 pixels recorded at scale 2 from 160 x 120 points, with the pointer's moves.
  void make_plain(double seconds, const std::vector<PointerEvent>& moves) {
    std::string why;
    ASSERT_TRUE(make_recording(studio_->captures() / kClip, "color=c=red:size=320x240:rate=30", seconds, &why)) << why;
    std::ofstream(studio_->captures() / "Plain.telemetry.json") << telemetry_text(moves, 160, 120, 2);
  }

  Json tool(const std::string& name, const Json& args) { return studio_->tool(name, args, "still-1"); }

  // The still at `at_ms`, read back.
  std::optional<Png> still(const std::string& id, int at_ms) {
    Json answer = tool("export_recording", {{"id", id}, {"still_at_ms", at_ms}});
    EXPECT_TRUE(answer.contains("result")) << answer.dump() << studio_->app().output().substr(0, 6000);
    if (!answer.contains("result")) return std::nullopt;
    const fs::path saved = answer["result"].value("path", "");
    EXPECT_EQ(saved.extension(), ".png") << answer.dump();
    return read_png(saved);
  }

  // 2 s of plain red; the pointer comes to the middle of the picture at 400 ms and stays; a yellow stroke drawn
  // across the lower left during the recording.
  void make_plain_with_stroke() {
    std::string why;
    ASSERT_TRUE(make_recording(studio_->captures() / kClip, "color=c=red:size=320x240:rate=30", 2, &why)) << why;
    std::ofstream(studio_->captures() / "Plain.telemetry.json")
        << R"({"keyboardCaptured":false,"events":[{"kind":"move","t":0,"x":10.0,"y":10.0},)"
           R"({"kind":"move","t":400,"x":80.0,"y":60.0}],)"
           R"("viewports":[{"t":0,"devicePixelRatio":2,"innerWidth":160,"innerHeight":120,"visualScale":1,)"
           R"("scrollX":0,"scrollY":0}],)"
           R"("marks":[{"color":"#ffff00","endMs":100,"points":[[10.0,110.0],[70.0,110.0]],"startMs":0,)"
           R"("thickness":0.03,"tool":"pen"}]})";
  }

  // The plain recording's still at `at_ms`; none (with the failure noted) when it is not 320 x 240.
  std::optional<Png> checked_still(int at_ms) {
    auto png = still(kClip, at_ms);
    if (png && (png->width != 320 || png->height != 240)) {
      ADD_FAILURE() << "not 320 x 240: " << png->width << " x " << png->height;
      return std::nullopt;
    }
    return png;
  }

  PrivateDesktop desktop_;
  TempDir lists_;
  FakeHttpServer server_;
  std::unique_ptr<AssistantApp> studio_;
};

struct Probe {
  int x, y;
  std::array<int, 3> want;
  const char* what;
  int tolerance = 40;
};

TEST_F(CompositorStill, SavesTheEditedFrameWithBackdropPaddingPointerMarksShadeAndWatermark) {
  // A green backdrop, 40 px of padding, no shadow; a large pointer that hides after resting 1 s; a black shade
  // from the left edge at half strength that is clear 5 % in; a blue watermark in the top-right corner.
  make_plain_with_stroke();
  Json edited = tool(
      "edit_recording",
      {{"id", kClip},
       {"style", {{"backdrop_color", "#00ff00"}, {"padding", 40}, {"shadow", "none"}}},
       {"cursor", {{"size", 0.2}, {"hide_when_idle", true}, {"idle_delay_ms", 1000}}},
       {"shades", Json::array({{{"start_ms", 0}, {"end_ms", 2000}, {"sides", {"left"}}, {"color", "#000000"},
                                {"strength", 50}, {"reach", 5}}})},
       {"watermark", {{"text", "KV"}, {"color", "#0000ff"}, {"size", 40}, {"opacity", 100}, {"position", "top-right"}}}});
  ASSERT_TRUE(edited.contains("result")) << edited.dump() << studio_->app().output().substr(0, 4000);
  // A blue box from 500 to 1500 ms in the picture's lower left.
  Json marked = tool("annotate_recording",
                     {{"id", kClip},
                      {"add", Json::array({{{"kind", "box"}, {"start_ms", 500}, {"end_ms", 1500}, {"x", 0.05}, {"y", 0.6},
                                            {"width", 0.2}, {"height", 0.3}, {"color", "#0000ff"},
                                            {"style", {{"fill", "#0000ff"}, {"fill_opacity", 1}}}}})}});
  ASSERT_TRUE(marked.contains("result")) << marked.dump();

  struct Refused {
    Json args;
    std::string sentence;
  };
  const Refused refusals[] = {
      {{{"id", kClip}, {"still_at_ms", 500}, {"format", "mp4"}},
       "still_at_ms saves one PNG at the recording's own size, so it does not take format or height."},
      {{{"id", kClip}, {"still_at_ms", 60000}},
       "still_at_ms is a time inside the recording's trim. describe_recording gives the trim."},
  };
  for (const auto& r : refusals) {
    Json answer = tool("export_recording", r.args);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"].value("message", ""), r.sentence);
  }

  const std::array<int, 3> green{0, 255, 0}, red{255, 0, 0}, black{0, 0, 0}, blue{0, 0, 255}, yellow{255, 255, 0};
  auto check = [](const Png& png, std::initializer_list<Probe> probes) {
    for (const auto& p : probes)
      EXPECT_TRUE(near(png.at(p.x, p.y), p.want, p.tolerance))
          << p.what << " (" << p.x << "," << p.y << ") is " << rgb_text(png.at(p.x, p.y));
  };
  // Blue pixels in a part of the frame: the watermark's text.
  auto blues = [](const Png& png, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (near(png.at(x, y), {0, 0, 255}, 90)) ++n;
    return n;
  };

  auto at1000 = checked_still(1000);
  ASSERT_TRUE(at1000);
  // The room inside the padding is 240 x 160; the 4:3 picture fills its height: from x 53.3 to 266.7, y 40 to
  // 200. The shade reaches 16 px in from the left edge, so the left corners are probed past it.
  check(*at1000, {
                     {20, 1, green, "the top-left corner"},
                     {318, 60, green, "the right edge"},
                     {20, 238, green, "the bottom-left corner"},
                     {318, 238, green, "the bottom-right corner"},
                     {160, 36, green, "above the picture"},
                     {160, 44, red, "the picture's top edge"},
                     {49, 120, green, "left of the picture"},
                     {58, 120, red, "the picture's left edge"},
                     {160, 204, green, "below the picture"},
                     {270, 120, green, "right of the picture"},
                     {55, 41, green, "the rounded corner"},
                     {64, 52, red, "inside the rounded corner"},
                     // The pointer's tip at the middle (160, 120); 32 px tall, black inside its white outline.
                     {164, 138, black, "inside the pointer"},
                     {150, 110, red, "beside the pointer"},
                     // The box covers x 64 to 106.7, y 136 to 184.
                     {85, 160, blue, "inside the mark"},
                     {115, 160, red, "beside the mark"},
                     // The stroke runs along y 186.7, 4.8 px wide, from x 66.7 to 146.7.
                     {130, 187, yellow, "on the drawn stroke"},
                     // The shade: 0.5 x (1 - 0.5/16) black at the left edge's first pixel, a quarter at its middle.
                     {0, 120, {0, 131, 0}, "the shade's edge", 14},
                     {8, 120, {0, 195, 0}, "the shade half way", 14},
                 });
  EXPECT_GT(blues(*at1000, 240, 0, 320, 40), 20) << "no watermark in the top-right corner";
  EXPECT_EQ(blues(*at1000, 0, 0, 80, 40), 0) << "a watermark outside its corner";

  // At 1800 ms the mark's time is over and the pointer has rested past its delay.
  auto at1800 = checked_still(1800);
  ASSERT_TRUE(at1800);
  check(*at1800, {
                     {85, 160, red, "where the mark was"},
                     {164, 138, red, "where the resting pointer was"},
                     {130, 187, yellow, "the stroke, still there"},
                 });
}

// A wallpaper backdrop not yet on this computer is downloaded once and drawn around the picture; one whose
// download fails leaves no frame, and the export says so.
TEST_F(CompositorStill, DownloadsAMissingWallpaperForTheBackdrop) {
  make_plain_with_stroke();
  Json edited = tool("edit_recording", {{"id", kClip}, {"style", {{"backdrop", "kestro_tidal_silk"}, {"padding", 40}}}});
  ASSERT_TRUE(edited.contains("result")) << edited.dump();
  auto png = checked_still(1000);
  ASSERT_TRUE(png);
  for (auto [x, y] : {std::pair{1, 1}, {318, 1}, {1, 238}, {318, 238}})
    EXPECT_TRUE(near(png->at(x, y), {0, 0, 255})) << x << "," << y << " is " << rgb_text(png->at(x, y));
  EXPECT_TRUE(near(png->at(150, 110), {255, 0, 0})) << rgb_text(png->at(150, 110));
  // The studio, open on the recording, and the still share the one download.
  EXPECT_EQ(server_.hits("/api/desktop/wallpapers/tidal-silk.webp"), 1u);

  edited = tool("edit_recording", {{"id", kClip}, {"style", {{"backdrop", "kestro_citrus_arc"}}}});
  ASSERT_TRUE(edited.contains("result")) << edited.dump();
  Json failed = tool("export_recording", {{"id", kClip}, {"still_at_ms", 1000}});
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_EQ(failed["error"].value("message", ""), "The export failed. The studio is showing the person why.");
}

// ffmpeg's test pattern, zoomed 2x on its middle, on a slate backdrop with 36 px of padding: the 640 x 360
// canvas leaves a room of 568 x 288, which the 16:9 picture fills in height: 512 x 288 at (64, 36), showing the
// picture's middle 320 x 180 pixels from (160, 90).
TEST_F(CompositorStill, MatchesFfmpegsFilterGraphAndPlacesThePointerAndTheMark) {
  constexpr const char* kPatterns = "Patterns.mp4";
  std::string why;
  ASSERT_TRUE(make_recording(studio_->captures() / kPatterns, "testsrc=size=640x360:rate=30", 4, &why)) << why;
  // The pointer rests at (150, 80) of 320 x 180 points: (0.46875, 0.4444) of the picture.
  std::ofstream(studio_->captures() / "Patterns.telemetry.json") << telemetry_text({{0, 150, 80}}, 320, 180, 2);
  Json edited = tool("edit_recording",
                     {{"id", kPatterns},
                      {"style",
                       {{"backdrop_color", "#203040"}, {"padding", 36}, {"radius", 0}, {"shadow", "none"}, {"frame", "none"}}},
                      {"zooms", {{{"start_ms", 0}, {"end_ms", 3900}, {"x", 0.5}, {"y", 0.5}, {"scale", 2}}}},
                      {"cursor", {{"visible", false}}}});
  ASSERT_TRUE(edited.contains("result")) << edited.dump();
  // A magenta box from 1 s to 2 s.
  Json marked = tool("annotate_recording", {{"id", kPatterns},
                                            {"add",
                                             {{{"kind", "box"},
                                               {"start_ms", 1000},
                                               {"end_ms", 2000},
                                               {"x", 0.4},
                                               {"y", 0.4},
                                               {"width", 0.2},
                                               {"height", 0.2},
                                               {"color", "#ff00ff"},
                                               {"thickness", 0.01}}}}});
  ASSERT_TRUE(marked.contains("result")) << marked.dump();

  TempDir work;
  // The same frame by ffmpeg: the frame shown at `at_ms` made RGB at its own size (as the page's video gives it),
  // cropped to the zoom window, scaled to the card and laid on the backdrop. ffmpeg starts at the first frame at
  // or after its -ss: just before that frame's start.
  auto reference = [&](int at_ms) -> std::optional<Png> {
    const fs::path raw = work.path() / ("ref-" + std::to_string(at_ms) + ".rgb");
    const double start = std::floor(at_ms * 30 / 1000.0) / 30 - 0.005;
    const std::string graph = "ffmpeg -hide_banner -loglevel error -y -ss " + std::to_string(start) + " -i " +
                              quoted(studio_->captures() / kPatterns) +
                              " -filter_complex \"sws_flags=bilinear+full_chroma_int+full_chroma_inp+accurate_rnd;"
                              "color=c=0x203040:s=640x360,format=rgb24[bg];"
                              "[0:v]setpts=PTS-STARTPTS,format=rgb24,crop=320:180:160:90,scale=512:288:flags=bilinear[card];"
                              "[bg][card]overlay=64:36:shortest=1:format=rgb\" "
                              "-frames:v 1 -f rawvideo -pix_fmt rgb24 " +
                              quoted(raw);
    if (!run(graph).first) return std::nullopt;
    return read_rgb(raw, 640, 360);
  };
  // The box's outline where the frame has no magenta of its own: its left edge (x 217.6) from y 130 to 230 and
  // its top edge (y 122.4) from x 230 to 410.
  auto outline = [](const Png& ours, const Png& theirs) {
    auto magenta = [](std::array<int, 3> c) { return c[0] > 190 && c[1] < 70 && c[2] > 190; };
    int n = 0;
    for (int y = 130; y <= 230; ++y) n += magenta(ours.at(218, y)) && !magenta(theirs.at(218, y));
    for (int x = 230; x <= 410; ++x) n += magenta(ours.at(x, 123)) && !magenta(theirs.at(x, 123));
    return n;
  };

  // Times in the middle of a frame, so that both pick the same one.
  struct Moment {
    int at_ms;
    bool mark;
  };
  std::optional<Png> without_pointer;
  for (const Moment m : {Moment{516, false}, Moment{1516, true}, Moment{2516, false}}) {
    SCOPED_TRACE(m.at_ms);
    auto ours = still(kPatterns, m.at_ms);
    auto theirs = reference(m.at_ms);
    ASSERT_TRUE(ours && theirs);
    ASSERT_EQ(ours->width, 640);
    ASSERT_EQ(ours->height, 360);
    const int drawn = outline(*ours, *theirs);
    if (m.mark) {
      EXPECT_GT(drawn, 200) << "no mark at " << m.at_ms;
    } else {
      EXPECT_GE(psnr(*ours, *theirs), 30.0);
      EXPECT_LT(drawn, 10) << "a mark at " << m.at_ms;
    }
    without_pointer = std::move(ours);
  }

  // The pointer, a blue dot without a shadow, centred on its place: (0.46875, 0.4444) through the zoom window
  // is (64 + 0.21875 x 1024, 36 + 0.19444 x 576) = (288, 148). Found as what it changes in the same still.
  Json pointer = tool("edit_recording", {{"id", kPatterns},
                                         {"cursor",
                                          {{"visible", true},
                                           {"style", "dot"},
                                           {"size", 0.1},
                                           {"shadow", false},
                                           {"color", "#0000ff"}}}});
  ASSERT_TRUE(pointer.contains("result")) << pointer.dump();
  auto with_pointer = still(kPatterns, 2516);
  ASSERT_TRUE(with_pointer && without_pointer);
  double sum_x = 0, sum_y = 0;
  int n = 0;
  for (int y = 0; y < with_pointer->height; ++y)
    for (int x = 0; x < with_pointer->width; ++x) {
      auto p = with_pointer->at(x, y), q = without_pointer->at(x, y);
      if (std::max({std::abs(p[0] - q[0]), std::abs(p[1] - q[1]), std::abs(p[2] - q[2])}) <= 24) continue;
      ++n, sum_x += x, sum_y += y;
    }
  ASSERT_GT(n, 200) << "no pointer drawn";
  EXPECT_NEAR(sum_x / n, 288, 2.0);
  EXPECT_NEAR(sum_y / n, 148, 2.0);
}

// The open studio draws the recording through the compositor while its video plays: the backdrop's green around
// the red picture, and the pointer moving across it with the telemetry.
TEST_F(CompositorStill, TheStageShowsTheBackdropAndTheMovingPointerWhilePlaying) {
  // 8 s in which the pointer crosses the picture from left to right, a move every 100 ms.
  std::vector<PointerEvent> moves;
  for (int t = 0; t <= 8000; t += 100) moves.push_back({t, 20 + 120.0 * t / 8000, 60});
  make_plain(8, moves);
  Json edited = tool("edit_recording", {{"id", kClip},
                                        {"style", {{"backdrop_color", "#00ff00"}, {"padding", 40}}},
                                        {"cursor", {{"size", 0.2}, {"shadow", false}}}});
  ASSERT_TRUE(edited.contains("result")) << edited.dump();
  auto studio = studio_->studio_window();
  ASSERT_TRUE(studio) << studio_->app().output();
  const int x0 = int((*studio)["x"].get<double>()), y0 = int((*studio)["y"].get<double>());
  const int width = int((*studio)["width"].get<double>()), height = int((*studio)["height"].get<double>());

  // The stage on screen: the box of its backdrop's green, the picture's red in it, and the middle of the
  // pointer's black in it.
  struct Stage {
    Box green, red;
    int greens = 0, reds = 0, blacks = 0;
    double pointer_x = 0;
  };
  auto look = [&] {
    auto shot = desktop_.grab(x0, y0, width, height);
    Stage s;
    s.green = s.red = Box{shot.width, shot.height, -1, -1};
    auto grow = [](Box& b, int x, int y) {
      b.left = std::min(b.left, x), b.top = std::min(b.top, y);
      b.right = std::max(b.right, x), b.bottom = std::max(b.bottom, y);
    };
    // The backdrop is the block of columns and rows full of green: the panel's swatch of the same colour,
    // a few pixels high, is no part of it.
    std::vector<int> columns(shot.width), rows(shot.height);
    for (int y = 0; y < shot.height; ++y)
      for (int x = 0; x < shot.width; ++x) {
        std::array<int, 3> c{shot.at(x, y, 0), shot.at(x, y, 1), shot.at(x, y, 2)};
        if (near(c, {0, 255, 0}, 30)) ++columns[x], ++rows[y];
      }
    for (int x = 0; x < shot.width; ++x)
      if (columns[x] >= 100) {
        s.green.left = std::min(s.green.left, x), s.green.right = std::max(s.green.right, x);
        s.greens += columns[x];
      }
    for (int y = 0; y < shot.height; ++y)
      if (rows[y] >= 100) s.green.top = std::min(s.green.top, y), s.green.bottom = std::max(s.green.bottom, y);
    double sum = 0;
    for (int y = std::max(0, s.green.top); y <= s.green.bottom; ++y)
      for (int x = std::max(0, s.green.left); x <= s.green.right; ++x) {
        std::array<int, 3> c{shot.at(x, y, 0), shot.at(x, y, 1), shot.at(x, y, 2)};
        if (near(c, {255, 0, 0}, 30)) ++s.reds, grow(s.red, x, y);
        if (near(c, {0, 0, 0}, 40)) ++s.blacks, sum += x;
      }
    if (s.blacks) s.pointer_x = sum / s.blacks;
    return s;
  };
  Stage first;
  ASSERT_TRUE(eventually(
      [&] {
        first = look();
        return first.greens > 2000 && first.reds > 2000 && first.blacks > 20;
      },
      60s))
      << "green " << first.greens << ", red " << first.reds << ", pointer " << first.blacks
      << (PrivateDesktop::save_png(desktop_.grab(x0, y0, width, height), gtk_shots_folder() / "stage-playing.png"), "");

  // A click on the picture plays the video beneath the stage.
  desktop_.click(x0 + first.red.x(), y0 + first.red.y());
  // While it plays the pointer is seen at several places on its way, the backdrop around it all along.
  std::set<int> places;
  Stage now;
  eventually(
      [&] {
        now = look();
        // The picture drawn while playing (uploaded at the size it is drawn) is the recording's red all along.
        if (now.greens < 2000 || now.reds < 2000 || now.blacks <= 20) return false;
        if (now.pointer_x > first.pointer_x + 20) places.insert(int(now.pointer_x) / 10);
        return places.size() >= 3;
      },
      60s);
  EXPECT_GE(places.size(), 3u) << "the pointer stood at " << first.pointer_x << " and was seen at " << places.size()
                                << " places after it; green " << now.greens << ", pointer " << now.blacks
                                << (PrivateDesktop::save_png(desktop_.grab(x0, y0, width, height), gtk_shots_folder() / "stage-played.png"), "");
}

}  // namespace
}  // namespace kestrovia::testing
