// Screenshots of the application on real X11 desktops (window managers, with and without a compositor):
// its own windows are never in display and area pictures, the area picker shows on the first request, and
// the windows come back where they were.
#include <gtest/gtest.h>
#include <png.h>

#include <thread>

#include "gtk/private_desktop.h"
#include "gtk/window_manager.h"
#include "host/app_process.h"
#include "support/test_app.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

struct Combination {
  WindowManagerKind wm;
  CompositorKind compositor;
};

std::string name_of(const ::testing::TestParamInfo<Combination>& info) {
  return std::string(to_string(info.param.wm)) + "_" + to_string(info.param.compositor);
}

// The recorder lies where the home and studio windows, centred on the screen, cover it.
constexpr int kRecorderX = 760, kRecorderY = 390, kRecorderW = 400, kRecorderH = 300;
constexpr std::uint32_t kRecorderRgb = 0x3366cc;

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

std::optional<Picture> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture p;
  p.width = image.width;
  p.height = image.height;
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) return std::nullopt;
  return p;
}

// Pixels of a rectangle of the picture that are not the recorder's colour.
std::size_t not_recorder(const Picture& p, int x, int y, int width, int height) {
  std::size_t wrong = 0;
  for (int j = y; j < y + height; ++j) {
    for (int i = x; i < x + width; ++i) {
      if (i < 0 || j < 0 || i >= int(p.width) || j >= int(p.height)) {
        ++wrong;
        continue;
      }
      const std::uint8_t* px = &p.rgba[(std::size_t(j) * p.width + i) * 4];
      if (px[0] != 0x33 || px[1] != 0x66 || px[2] != 0xcc) ++wrong;
    }
  }
  return wrong;
}

class CaptureDesktops : public ::testing::TestWithParam<Combination> {
 protected:
  void SetUp() override {
    if (!desktop_.ready()) GTEST_SKIP() << "no private X server: " << desktop_.error();
    wm_ = std::make_unique<WindowManagerSession>(desktop_.display(), GetParam().wm, GetParam().compositor,
                                                 home_.path() / "wm");
    if (!wm_->ready()) GTEST_SKIP() << wm_->error();
    recorder_ = std::make_unique<ClickRecorder>(desktop_.display(), kRecorderX, kRecorderY, kRecorderW, kRecorderH,
                                                kRecorderRgb);
    ASSERT_TRUE(recorder_->ok());
    x_ = XOpenDisplay(desktop_.display().c_str());
    ASSERT_NE(x_, nullptr);
    app_ = std::make_unique<AppProcess>(std::vector<std::string>{}, std::nullopt, desktop_.env());
    ASSERT_TRUE(app_->wait_ready()) << app_->error();
    client_ = std::make_unique<IpcClient>(app_->socket());
    ASSERT_TRUE(client_->connected());
  }
  void TearDown() override {
    client_.reset();
    app_.reset();
    recorder_.reset();
    if (x_) XCloseDisplay(x_);
    wm_.reset();
  }

  Json call(const std::string& label, const std::string& cmd, Json args = Json::object(),
            std::chrono::milliseconds wait = 30s) {
    return client_->request(Json{{"label", label}, {"cmd", cmd}, {"args", std::move(args)}}, wait);
  }

  std::optional<Json> record(const std::string& label) {
    Json list = client_->request(Json{{"host", "windows"}});
    for (const auto& w : list.value("ok", Json::array()))
      if (w["label"] == label) return w;
    return std::nullopt;
  }

  bool shown(const std::string& label) {
    return eventually([&] {
      auto r = record(label);
      return r && r->value("visible", false);
    });
  }

  // Where the screen shows the recorder's colour at its middle.
  bool recorder_in_sight() {
    auto p = desktop_.grab(kRecorderX + kRecorderW / 2, kRecorderY + kRecorderH / 2, 1, 1);
    return p.width == 1 && p.at(0, 0, 0) == 0x33 && p.at(0, 0, 1) == 0x66 && p.at(0, 0, 2) == 0xcc;
  }

  void drag(int x0, int y0, int x1, int y1) {
    XTestFakeMotionEvent(x_, -1, x0, y0, 0);
    XTestFakeButtonEvent(x_, 1, 1, 0);
    XSync(x_, 0);
    for (int step = 1; step <= 8; ++step) {
      XTestFakeMotionEvent(x_, -1, x0 + (x1 - x0) * step / 8, y0 + (y1 - y0) * step / 8, 0);
      XSync(x_, 0);
    }
    XTestFakeButtonEvent(x_, 1, 0, 0);
    XSync(x_, 0);
  }

  std::filesystem::path media_dir() { return call("home", "media_dir").value("ok", ""); }

  PrivateDesktop desktop_;
  TempDir home_;
  std::unique_ptr<WindowManagerSession> wm_;
  std::unique_ptr<ClickRecorder> recorder_;
  Display* x_ = nullptr;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<IpcClient> client_;
};

TEST_P(CaptureDesktops, OwnWindowsStayOutOfDisplayAndAreaScreenshots) {
  ASSERT_TRUE(call("home", "window_open", {{"kind", "home"}}).contains("ok"));
  ASSERT_TRUE(call("home", "window_open", {{"kind", "studio"}}).contains("ok"));
  ASSERT_TRUE(shown("home")) << app_->output();
  ASSERT_TRUE(shown("studio")) << app_->output();
  ASSERT_TRUE(eventually([&] { return !recorder_in_sight(); })) << "the studio should cover the recorder";
  const Json home_before = *record("home");
  const Json studio_before = *record("studio");

  Json targets = call("home", "capture_targets");
  ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
  Json display;
  for (const auto& t : targets["ok"])
    if (t["kind"] == "display") display = t;
  ASSERT_TRUE(display.is_object()) << targets.dump();
  const std::uint32_t id = display["id"];

  // A display screenshot: the recorder's pixels where the home and studio windows lie over it.
  Json saved =
      call("home", "capture_screenshot", {{"target", {{"kind", "display"}, {"id", id}}}, {"name", "display-shot.png"}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app_->output();
  auto shot = read_png(media_dir() / "display-shot.png");
  ASSERT_TRUE(shot);
  EXPECT_EQ(not_recorder(*shot, kRecorderX + 2, kRecorderY + 2, kRecorderW - 4, kRecorderH - 4), 0u);

  // Both back where they were, and on the screen again.
  EXPECT_EQ((*record("home"))["position"], home_before["position"]);
  EXPECT_EQ((*record("studio"))["position"], studio_before["position"]);
  EXPECT_TRUE((*record("studio")).value("visible", false));
  EXPECT_TRUE(eventually([&] { return !recorder_in_sight(); }));

  // The area picker the home page opens shows itself at once, and the area dragged out in it is the
  // desktop under it: neither the picker nor the windows below it.
  const Json f = display["frame"];
  const std::string query = "x=" + f["x"].dump() + "&y=" + f["y"].dump() + "&w=" + f["width"].dump() +
                            "&h=" + f["height"].dump() + "&display=" + std::to_string(id) + "&flow=screenshot";
  ASSERT_TRUE(call("home", "window_open", {{"kind", "region"}, {"query", query}}).contains("ok"));
  const std::string picker = "region-" + std::to_string(id);
  ASSERT_TRUE(shown(picker)) << app_->output();
  drag(kRecorderX + 50, kRecorderY + 40, kRecorderX + 300, kRecorderY + 240);
  std::filesystem::path area_shot;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : std::filesystem::directory_iterator(media_dir())) {
          const auto name = e.path().filename().string();
          if (name.starts_with("Screenshot") && name.ends_with(".png")) area_shot = e.path();
        }
        return !area_shot.empty();
      },
      60s))
      << app_->output();
  auto area = read_png(area_shot);
  ASSERT_TRUE(area);
  EXPECT_GE(area->width, 240u);
  EXPECT_GE(area->height, 190u);
  EXPECT_EQ(not_recorder(*area, 0, 0, int(area->width), int(area->height)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Desktops, CaptureDesktops,
                         ::testing::Values(Combination{WindowManagerKind::openbox, CompositorKind::none},
                                           Combination{WindowManagerKind::openbox, CompositorKind::xcompmgr},
                                           Combination{WindowManagerKind::fluxbox, CompositorKind::none},
                                           Combination{WindowManagerKind::fluxbox, CompositorKind::picom}),
                         name_of);

}  // namespace
}  // namespace kestrovia::testing
