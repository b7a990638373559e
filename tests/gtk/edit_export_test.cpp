// Exports of an edited recording, asked for by an assistant, drawn by the compositor in the page and written by the
// application: a 4 s recording of one plain colour with a tone, made with ffmpeg, and a telemetry file written by
// hand. Each file is read back with ffprobe and ffmpeg: the codec pair, the size asked, the kept stretch's length
// after a trim, a ripple removal and a project speed, the backdrop and the pointer in its pixels. Two exports at
// once are refused, and an export whose window closes or whose studio page goes leaves nothing behind.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "common/socket_path.h"
#include "gtk/assistant_app.h"
#include "gtk/gtk_desktop.h"
#include "gtk/private_desktop.h"
#include "gtk/studio_editor.h"
#include "host/app_process.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kClip = "Plain.mp4";

std::string probe(const fs::path& file, const std::string& stream, const std::string& entries) {
  auto [ok, out] = run("ffprobe -v error " + (stream.empty() ? std::string() : "-select_streams " + stream) +
                       " -show_entries " + entries + " -of default=noprint_wrappers=1:nokey=1 " + quoted(file));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return ok ? out : "";
}

struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  std::array<int, 3> at(int x, int y) const {
    const auto* p = reinterpret_cast<const unsigned char*>(&rgb[(std::size_t(y) * width + x) * 3]);
    return {p[0], p[1], p[2]};
  }
};

// The frame shown at `seconds`, as ffmpeg decodes it.
Picture frame_of(const fs::path& file, double seconds, int width, int height) {
  auto [ok, raw] = run("ffmpeg -v error -ss " + std::to_string(seconds) + " -i " + quoted(file) +
                       " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  return {width, height, ok ? raw : std::string()};
}

bool near(std::array<int, 3> got, std::array<int, 3> want, int tolerance = 48) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  return true;
}

std::string text(std::array<int, 3> c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

class EditExport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = cannot_run(desktop_)) GTEST_SKIP() << *why;
    assistant_ = std::make_unique<AssistantApp>(desktop_);
    ASSERT_EQ(assistant_->error(), "");

    // 4 s of plain red at 30 fps with a 440 Hz tone, 320 x 240 pixels recorded at scale 2 from 160 x 120 points;
    // the pointer comes to the middle of the picture at 400 ms and stays.
    std::string why;
    ASSERT_TRUE(make_recording(captures() / kClip, "color=c=red:size=320x240:rate=30", 4, &why, "-g 30",
                               "-f lavfi -i sine=frequency=440:sample_rate=48000"))
        << why;
    std::ofstream(captures() / "Plain.telemetry.json")
        << telemetry_text({{.t_ms = 0, .x = 10, .y = 10}, {.t_ms = 400, .x = 80, .y = 60}}, 160, 120, 2);
  }

  AppProcess& app() { return assistant_->app(); }
  const fs::path& captures() const { return assistant_->captures(); }

  Json tool(const std::string& name, const Json& args, const std::string& call = "export-1") {
    return assistant_->tool(name, args, call, std::chrono::seconds(180));
  }

  Json page(const std::string& label, const std::string& cmd, const Json& args) {
    return assistant_->ipc().request(Json{{"label", label}, {"cmd", cmd}, {"args", args}}, 60s);
  }

  // The studio opened on the clip, as its own Export has it.
  void open_studio() {
    assistant_->ipc().request(Json{{"label", "agent"},
                                   {"cmd", "window_open"},
                                   {"args", {{"kind", "studio"}, {"query", std::string("name=") + kClip}}}},
                              30s);
    ASSERT_TRUE(eventually([&] {
      const Json windows = assistant_->ipc().request(Json{{"host", "windows"}});
      for (const auto& w : windows["ok"])
        if (w["label"] == "studio") return true;
      return false;
    }, 60s)) << assistant_->ipc().request(Json{{"host", "windows"}}).dump();
  }

  std::vector<fs::path> downloads() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(app().home() / "Downloads")) out.push_back(e.path());
    return out;
  }

  PrivateDesktop desktop_;
  std::unique_ptr<AssistantApp> assistant_;
};

TEST_F(EditExport, EachFormatAndHeightHasItsCodecsSizeBackdropAndPointer) {
  Json edited = tool("edit_recording", {{"id", kClip},
                                        {"style", {{"backdrop_color", "#00ff00"}, {"padding", 40}, {"shadow", "none"}}},
                                        {"cursor", {{"size", 0.2}}}},
                     "edit-1");
  ASSERT_TRUE(edited.contains("result")) << edited.dump() << app().output().substr(0, 4000);

  struct Case {
    Json args;
    std::string video, audio;
    int width, height;
  };
  const Case cases[] = {
      {{{"id", kClip}}, "h264", "aac", 320, 240},
      {{{"id", kClip}, {"format", "webm"}, {"height", 480}}, "vp9", "opus", 640, 480},
      {{{"id", kClip}, {"format", "gif"}}, "gif", "", 320, 240},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Json answer = tool("export_recording", c.args, "export-" + std::to_string(++n));
    ASSERT_TRUE(answer.contains("result")) << answer.dump() << app().output().substr(0, 6000);
    const Json& result = answer["result"];
    const fs::path file = result.value("path", "");
    ASSERT_TRUE(fs::exists(file)) << answer.dump();
    EXPECT_EQ(file.parent_path(), app().home() / "Downloads");
    EXPECT_EQ(result.value("bytes", 0ull), fs::file_size(file));
    EXPECT_EQ(result.value("width", 0), c.width);
    EXPECT_EQ(result.value("height", 0), c.height);
    EXPECT_NEAR(result.value("durationMs", 0), 4000, 34);
    EXPECT_EQ(probe(file, "v:0", "stream=codec_name"), c.video);
    EXPECT_EQ(probe(file, "a:0", "stream=codec_name"), c.audio);
    EXPECT_EQ(probe(file, "v:0", "stream=width"), std::to_string(c.width));
    EXPECT_EQ(probe(file, "v:0", "stream=height"), std::to_string(c.height));
    EXPECT_EQ(probe(file, "v:0", "stream=nb_read_frames -count_frames"), "120");
    // The frame at 1 s: the backdrop in the corners, the picture inside the padding, the pointer at the middle.
    const auto pic = frame_of(file, 1.0, c.width, c.height);
    ASSERT_EQ(pic.rgb.size(), std::size_t(c.width) * c.height * 3);
    const double k = c.width / 320.0;
    auto at = [&](double x, double y) { return pic.at(int(x * k), int(y * k)); };
    const std::array<int, 3> green{0, 255, 0}, red{255, 0, 0}, black{0, 0, 0};
    EXPECT_TRUE(near(at(2, 2), green)) << text(at(2, 2));
    EXPECT_TRUE(near(at(160, 60), red)) << text(at(160, 60));
    EXPECT_TRUE(near(at(164, 138), black)) << "inside the pointer: " << text(at(164, 138));
    EXPECT_TRUE(near(at(150, 110), red)) << "beside the pointer: " << text(at(150, 110));
  }
}

TEST_F(EditExport, TheKeptStretchLastsAsTrimRippleAndSpeedSay) {
  // The first second split off and taken away with ripple, the rest at twice the speed: 1.5 s.
  Json split = tool("edit_timeline", {{"id", kClip}, {"clips", {{{"id", "c1"}, {"split_at_ms", 1000}}}}}, "edit-1");
  ASSERT_TRUE(split.contains("result")) << split.dump() << app().output().substr(0, 4000);
  Json ripple = tool("edit_timeline", {{"id", kClip}, {"clips", {{{"id", "c1"}, {"remove", "ripple"}}}}, {"project_speed", 2}},
                     "edit-2");
  ASSERT_TRUE(ripple.contains("result")) << ripple.dump();
  Json answer = tool("export_recording", {{"id", kClip}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump() << app().output().substr(0, 6000);
  const fs::path file = answer["result"].value("path", "");
  const double video = std::atof(probe(file, "v:0", "stream=duration").c_str());
  EXPECT_NEAR(video, 1.5, 1.0 / 30 + 1e-3);
  EXPECT_EQ(probe(file, "v:0", "stream=nb_read_frames -count_frames"), "45");
  const double sound = std::atof(probe(file, "a:0", "stream=duration").c_str());
  EXPECT_NEAR(sound, 1.5, 0.05);
}

TEST_F(EditExport, TwoExportsAtOnceAreRefusedAndAClosedWindowLeavesNothing) {
  // The studio's page holds an export with its file started, as its own Export does.
  ASSERT_NO_FATAL_FAILURE(open_studio());
  Json held = page("studio", "edit_export_open", {{"sessionId", "held"}, {"name", kClip}});
  ASSERT_TRUE(held.contains("ok")) << held.dump();
  EXPECT_EQ(held["ok"].value("width", 0), 320);
  EXPECT_NEAR(held["ok"].value("frameRate", 0.0), 30, 1e-6);
  Json started = page("studio", "edit_export_start",
                      {{"sessionId", "held"},
                       {"options", {{"name", kClip}, {"canvasWidth", 320}, {"canvasHeight", 240}, {"durationMs", 1000},
                                    {"fileName", "Held"}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  ASSERT_TRUE(eventually([&] { return downloads().size() == 1; }));
  EXPECT_EQ(downloads()[0].filename(), "Held.mp4.partial");

  Json refused = tool("export_recording", {{"id", kClip}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"].value("message", ""), "The studio is already exporting. Wait for it to finish, then try again.");

  // The window that held it goes: its export ends and its partial file is gone.
  assistant_->ipc().request(Json{{"host", "close"}, {"label", "studio"}});
  ASSERT_TRUE(eventually([&] { return downloads().empty(); })) << downloads().size();

  // With nothing held, the next export goes through.
  Json answer = tool("export_recording", {{"id", kClip}, {"format", "gif"}}, "export-2");
  ASSERT_TRUE(answer.contains("result")) << answer.dump() << app().output().substr(0, 6000);
}

// The page keeps four drawn frames on their way; the application writes them in their order whichever comes first.
TEST_F(EditExport, AFrameThatComesBeforeTheOneBeforeItWaitsForItsTurn) {
  ASSERT_NO_FATAL_FAILURE(open_studio());
  ASSERT_TRUE(page("studio", "edit_export_open", {{"sessionId", "turns"}, {"name", kClip}}).contains("ok"));
  Json started = page("studio", "edit_export_start",
                      {{"sessionId", "turns"},
                       {"options", {{"name", kClip}, {"format", "gif"}, {"canvasWidth", 320}, {"canvasHeight", 240},
                                    {"durationMs", 100}, {"fileName", "Turns"}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  auto push = [&](IpcClient& ipc, int frame, const std::array<char, 4>& rgba) {
    std::string pixels;
    for (int i = 0; i < 320 * 240; ++i) pixels.append(rgba.data(), 4);
    return ipc.request(Json{{"label", "studio"},
                            {"cmd", "edit_export_push"},
                            {"headers", {{"x-session-id", "turns"}, {"x-frame", std::to_string(frame)}}},
                            {"body", core::base64_encode(pixels)}},
                       60s);
  };
  const std::array<char, 4> red{char(255), 0, 0, char(255)}, blue{0, 0, char(255), char(255)},
      green{0, char(255), 0, char(255)};
  IpcClient ahead_ipc(app().socket());
  ASSERT_TRUE(ahead_ipc.connected());
  auto ahead = std::async(std::launch::async, [&] { return push(ahead_ipc, 1, blue); });
  // Frame 1 waits; one further ahead than the page ever sends is refused at once.
  const Json far = push(assistant_->ipc(), 5, green);
  EXPECT_EQ(far.value("err", Json()).value("message", ""), "that frame came too far ahead of the ones before it") << far.dump();
  EXPECT_EQ(ahead.wait_for(0s), std::future_status::timeout);
  const Json first = push(assistant_->ipc(), 0, red);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const Json second = ahead.get();
  EXPECT_EQ(second.value("ok", Json()), 2) << second.dump();
  const Json again = push(assistant_->ipc(), 1, green);
  EXPECT_EQ(again.value("err", Json()).value("message", ""), "that frame was written already") << again.dump();
  ASSERT_TRUE(push(assistant_->ipc(), 2, green).contains("ok"));
  const Json done = page("studio", "edit_export_finish", {{"sessionId", "turns"}});
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  const fs::path file = done["ok"].value("path", "");
  auto [decoded, frames] = run("ffmpeg -v error -i " + quoted(file) + " -f rawvideo -pix_fmt rgb24 -");
  ASSERT_TRUE(decoded);
  const std::size_t size = 320u * 240 * 3;
  ASSERT_EQ(frames.size(), 3 * size);
  const std::array<int, 3> want[] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}};
  for (int i = 0; i < 3; ++i) {
    const Picture pic{320, 240, frames.substr(i * size, size)};
    EXPECT_TRUE(near(pic.at(160, 120), want[i])) << "frame " << i << ": " << text(pic.at(160, 120));
  }
}

TEST_F(EditExport, AStudioPageGoneMidExportAnswersSoAndLeavesNoFile) {
  // A minute of picture, long enough to be under way when its studio goes.
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi "
      "-i sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -pix_fmt yuv420p -g 30 -c:a aac "
      "-movflags +faststart " +
      quoted(captures() / "Long.mp4");
  ASSERT_TRUE(run(make).first) << make;
  auto running = std::async(std::launch::async, [&] { return tool("export_recording", {{"id", "Long.mp4"}}); });
  // Under way: its partial file is being written.
  ASSERT_TRUE(eventually([&] {
    for (const auto& file : downloads())
      if (file.extension() == ".partial") return true;
    return false;
  }, 120s)) << app().output().substr(0, 6000);
  // Its close is held while it exports; the studio's page goes all the same when it loads again.
  const Json gone = assistant_->ipc().request(
      Json{{"host", "navigate"}, {"label", "studio"}, {"url", "kestrovia://localhost/windows/studio.html"}});
  ASSERT_TRUE(gone.contains("ok")) << gone.dump();

  const Json answer = running.get();
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"].value("message", ""), "The studio was closed before the export finished.");
  ASSERT_TRUE(eventually([&] { return downloads().empty(); })) << downloads().size();

  // Nothing is left holding the export: the next one runs and completes.
  Json again = tool("export_recording", {{"id", kClip}, {"format", "gif"}}, "export-2");
  ASSERT_TRUE(again.contains("result")) << again.dump() << app().output().substr(0, 6000);
  EXPECT_TRUE(fs::exists(again["result"].value("path", "")));
}

}  // namespace
}  // namespace kestrovia::testing
