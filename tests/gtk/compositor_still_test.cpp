// Stills of an edited recording, asked for by an assistant and drawn by the compositor: a recording of one plain
// colour made with ffmpeg, a telemetry file written by hand, and the PNG saved to the export folder read back
// pixel by pixel: the backdrop in the corners, the picture inset by the padding with its rounded corner, the
// pointer drawn back at its place and hidden once it rests, a mark only in its time, a stroke drawn during the
// recording, a shade's edge and the watermark's corner; and the open studio drawing the same backdrop around
// the playing picture.
#include <gtest/gtest.h>
#include <png.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "common/socket_path.h"
#include "gtk/gtk_desktop.h"
#include "gtk/private_desktop.h"
#include "gtk/studio_editor.h"
#include "host/app_process.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/test_app.h"
#include "support/update_fixtures.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kClip = "Plain.mp4";

struct Png {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
  std::array<int, 3> at(int x, int y) const {
    const auto* p = &rgba[(std::size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

std::optional<Png> read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Png out;
  out.width = int(image.width);
  out.height = int(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

bool near(std::array<int, 3> got, std::array<int, 3> want, int tolerance = 40) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  return true;
}

std::string text(std::array<int, 3> c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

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
    auto env = desktop_.env();
    env.push_back("KESTROVIA_WEB_SERVICE=" + server_.url());
    env.push_back("KESTROVIA_WALLPAPER_LISTS=" + list.string());
    app_ = std::make_unique<AppProcess>(
        [](const fs::path& home) {
          auto store = home / ".local/share/com.kestrovia.desktop/store";
          fs::create_directories(store);
          fs::create_directories(home / "Downloads");
          Json inline_values = {
              {"kestrovia_ai_enabled", true},
              {"kestrovia_ai_clients", Json::array({{{"id", "claude-code"}, {"name", "Claude Code"}}})},
          };
          std::ofstream(store / "index.json") << Json{{"inline", inline_values}, {"spilled", Json::object()}}.dump();
        },
        std::vector<std::string>{"--background"}, std::nullopt, env);
    ASSERT_TRUE(app_->wait_ready()) << app_->output();
    ipc_ = std::make_unique<IpcClient>(app_->socket());
    ASSERT_TRUE(ipc_->connected());
    auto path = common::assistant_socket_path((app_->home() / ".local/share").string(), (app_->home() / "tmp").string(),
                                              "com.kestrovia.desktop");
    ASSERT_TRUE(path);
    socket_ = *path;
    ASSERT_TRUE(eventually([&] { return fs::exists(socket_); })) << "no assistant socket" << app_->output();
    captures_ = ipc_->request(Json{{"label", "home"}, {"cmd", "media_dir"}, {"args", Json::object()}}, 30s)
                    .value("ok", "");
    ASSERT_FALSE(captures_.empty());

    // 2 s of plain red, 320 x 240 pixels, recorded at scale 2 from 160 x 120 points; the pointer comes to the
    // middle of the picture at 400 ms and stays.
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=red:size=320x240:rate=30 -t 2 "
                             "-c:v libx264 -pix_fmt yuv420p -movflags +faststart " +
                             quoted(captures_ / kClip);
    ASSERT_TRUE(run(make).first) << make;
    std::ofstream(captures_ / "Plain.telemetry.json")
        << R"({"keyboardCaptured":false,"events":[{"kind":"move","t":0,"x":10.0,"y":10.0},)"
           R"({"kind":"move","t":400,"x":80.0,"y":60.0}],)"
           R"("viewports":[{"t":0,"devicePixelRatio":2,"innerWidth":160,"innerHeight":120,"visualScale":1,)"
           R"("scrollX":0,"scrollY":0}],)"
           // A yellow stroke drawn across the lower left during the recording.
           R"("marks":[{"color":"#ffff00","endMs":100,"points":[[10.0,110.0],[70.0,110.0]],"startMs":0,)"
           R"("thickness":0.03,"tool":"pen"}]})";
  }

  // One tool call on a connection of its own, as kestrovia-mcp sends it: the final line.
  Json tool(const std::string& name, const Json& args) {
    return assistant_call(socket_, name, args, "still-1", std::chrono::seconds(90));
  }

  // The still at `at_ms` that export_recording saves, read back; none (with the failure noted) when it is not
  // the recording's own size in PNG.
  std::optional<Png> still(int at_ms) {
    Json answer = tool("export_recording", {{"id", kClip}, {"still_at_ms", at_ms}});
    if (!answer.contains("result")) {
      ADD_FAILURE() << answer.dump() << app_->output().substr(0, 6000);
      return std::nullopt;
    }
    const fs::path saved = answer["result"].value("path", "");
    auto png = saved.extension() == ".png" ? read_png(saved) : std::nullopt;
    if (!png || png->width != 320 || png->height != 240) {
      ADD_FAILURE() << "not a 320 x 240 PNG: " << answer.dump();
      return std::nullopt;
    }
    return png;
  }

  PrivateDesktop desktop_;
  TempDir lists_;
  FakeHttpServer server_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<IpcClient> ipc_;
  std::string socket_;
  fs::path captures_;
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
  Json edited = tool(
      "edit_recording",
      {{"id", kClip},
       {"style", {{"backdrop_color", "#00ff00"}, {"padding", 40}, {"shadow", "none"}}},
       {"cursor", {{"size", 0.2}, {"hide_when_idle", true}, {"idle_delay_ms", 1000}}},
       {"shades", Json::array({{{"start_ms", 0}, {"end_ms", 2000}, {"sides", {"left"}}, {"color", "#000000"},
                                {"strength", 50}, {"reach", 5}}})},
       {"watermark", {{"text", "KV"}, {"color", "#0000ff"}, {"size", 40}, {"opacity", 100}, {"position", "top-right"}}}});
  ASSERT_TRUE(edited.contains("result")) << edited.dump() << app_->output().substr(0, 4000);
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
          << p.what << " (" << p.x << "," << p.y << ") is " << text(png.at(p.x, p.y));
  };
  // Blue pixels in a part of the frame: the watermark's text.
  auto blues = [](const Png& png, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (near(png.at(x, y), {0, 0, 255}, 90)) ++n;
    return n;
  };

  auto at1000 = still(1000);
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
  auto at1800 = still(1800);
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
  Json edited = tool("edit_recording", {{"id", kClip}, {"style", {{"backdrop", "kestro_tidal_silk"}, {"padding", 40}}}});
  ASSERT_TRUE(edited.contains("result")) << edited.dump();
  auto png = still(1000);
  ASSERT_TRUE(png);
  for (auto [x, y] : {std::pair{1, 1}, {318, 1}, {1, 238}, {318, 238}})
    EXPECT_TRUE(near(png->at(x, y), {0, 0, 255})) << x << "," << y << " is " << text(png->at(x, y));
  EXPECT_TRUE(near(png->at(150, 110), {255, 0, 0})) << text(png->at(150, 110));
  // The studio, open on the recording, and the still share the one download.
  EXPECT_EQ(server_.hits("/api/desktop/wallpapers/tidal-silk.webp"), 1u);

  edited = tool("edit_recording", {{"id", kClip}, {"style", {{"backdrop", "kestro_citrus_arc"}}}});
  ASSERT_TRUE(edited.contains("result")) << edited.dump();
  Json failed = tool("export_recording", {{"id", kClip}, {"still_at_ms", 1000}});
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_EQ(failed["error"].value("message", ""), "The export failed. The studio is showing the person why.");
}

// The open studio draws the recording through the compositor: the backdrop's green shows in its viewer, around
// the red picture.
TEST_F(CompositorStill, TheStageShowsTheBackdropAroundThePicture) {
  Json edited = tool("edit_recording", {{"id", kClip}, {"style", {{"backdrop_color", "#00ff00"}, {"padding", 40}}}});
  ASSERT_TRUE(edited.contains("result")) << edited.dump();
  std::optional<Json> studio;
  ASSERT_TRUE(eventually(
      [&] {
        const Json windows = ipc_->request(Json{{"host", "windows"}})["ok"];
        for (const auto& w : windows)
          if (w["label"] == "studio" && w["visible"] == true) studio = w;
        return studio.has_value();
      },
      60s));
  const int x0 = int((*studio)["x"].get<double>()), y0 = int((*studio)["y"].get<double>());
  const int width = int((*studio)["width"].get<double>()), height = int((*studio)["height"].get<double>());
  auto count = [&](std::array<int, 3> want) {
    auto shot = desktop_.grab(x0, y0, width, height);
    int n = 0;
    for (int y = 0; y < shot.height; y += 2)
      for (int x = 0; x < shot.width; x += 2)
        if (near({shot.at(x, y, 0), shot.at(x, y, 1), shot.at(x, y, 2)}, want, 30)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return count({0, 255, 0}) > 200 && count({255, 0, 0}) > 200; }, 60s))
      << "green " << count({0, 255, 0}) << ", red " << count({255, 0, 0});
}

}  // namespace
}  // namespace kestrovia::testing
