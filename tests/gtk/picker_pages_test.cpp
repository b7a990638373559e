// The window picker, the outline and the camera-only window in real web views on a private X server with a
// real window manager, driven with the pointer and the keyboard as a person would.
#include <gtest/gtest.h>

#include <png.h>

#include <filesystem>
#include <set>
#include <thread>

#include "gtk/gtk_desktop.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kBackground = 0x2f7fbf;
constexpr std::uint32_t kTarget = 0xd9822b;
// What the pages draw: the picker's frame and the outline's.
constexpr std::uint32_t kPickerBlue = 0x0a84ff;
constexpr std::uint32_t kOutlineRed = 0xe5383b;

bool near(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint32_t rgb, int tolerance = 24) {
  return std::abs(r - int(rgb >> 16 & 0xff)) <= tolerance && std::abs(g - int(rgb >> 8 & 0xff)) <= tolerance &&
         std::abs(b - int(rgb & 0xff)) <= tolerance;
}

// A PNG file's pixels, 3 bytes each.
PrivateDesktop::ScreenPicture read_png(const fs::path& path) {
  PrivateDesktop::ScreenPicture out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return {};
  out.width = int(image.width);
  out.height = int(image.height);
  return out;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

class PickerPages : public GtkDesktopTest {
 protected:
  DesktopSpec desktop_spec() const override {
    return {.wm = WindowManagerKind::openbox, .compositor = CompositorKind::none, .backdrop = kBackground};
  }

  void TearDown() override {
    client_.reset();
    app_.reset();
    target_.reset();
    GtkDesktopTest::TearDown();
  }

  // The test's own window, in front of everything else: the application's first window is closed once up.
  void open_target(int x, int y, int width, int height) {
    ASSERT_TRUE(eventually([&] { return visible("home"); }, 30s)) << app_->output();
    host({{"host", "close"}, {"label", "home"}});
    ASSERT_TRUE(eventually([&] { return !record("home"); }, 20s));
    target_ = std::make_unique<ClickRecorder>(desktop_.display(), x, y, width, height, kTarget);
    ASSERT_TRUE(target_->ok());
  }

  // The test window as the capture list has it: its id and frame.
  std::optional<std::pair<std::uint32_t, Rect>> listed_target() {
    Json targets = call("home", "capture_targets");
    for (const auto& t : targets.value("ok", Json::array())) {
      if (t.value("kind", "") != "window" || t.value("id", 0ul) != target_->window()) continue;
      const Json& f = t["frame"];
      return std::pair{t["id"].get<std::uint32_t>(),
                       Rect{int(f["x"].get<double>()), int(f["y"].get<double>()), int(f["width"].get<double>()),
                            int(f["height"].get<double>())}};
    }
    return std::nullopt;
  }

  std::uint32_t first_display() {
    Json targets = call("home", "capture_targets");
    for (const auto& t : targets.value("ok", Json::array()))
      if (t.value("kind", "") == "display") return t["id"].get<std::uint32_t>();
    ADD_FAILURE() << "no display listed: " << targets.dump();
    return 0;
  }

  // How many pixels of the colour lie on the screen in the rectangle.
  int count(Rect r, std::uint32_t rgb) {
    auto picture = desktop_.grab(r.x, r.y, r.width, r.height);
    int n = 0;
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x)
        if (near(picture.at(x, y, 0), picture.at(x, y, 1), picture.at(x, y, 2), rgb)) ++n;
    return n;
  }

  // The strip just left of a window's frame and the one just above it.
  static Rect left_of(Rect r) { return {r.x - 8, r.y + 10, 8, r.height - 20}; }
  static Rect above(Rect r) { return {r.x + 10, r.y - 8, r.width - 20, 8}; }

  void open_pickers(const std::string& capture) {
    const auto id = first_display();
    label_ = "picker-" + std::to_string(id);
    Json display = {{"id", id}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}};
    Json opened = call("home", "picker_open",
                       {{"displays", Json::array({display})}, {"captureKind", capture}, {"focusDisplayId", id}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    ASSERT_TRUE(eventually([&] { return visible(label_); }, 20s)) << app_->output();
  }

  std::unique_ptr<ClickRecorder> target_;
  std::string label_;
};

// Pointing frames the window beneath; a click takes its screenshot, which shows that window alone, and the
// click goes to the picker, not to the window.
TEST_F(PickerPages, PointingAndClickingCapturesTheWindow) {
  open_target(700, 300, 640, 400);
  std::optional<std::pair<std::uint32_t, Rect>> listed;
  ASSERT_TRUE(eventually([&] { return (listed = listed_target()).has_value(); }, 20s)) << "the window is not listed";
  const Rect frame = listed->second;
  open_pickers("screenshot");

  // The page frames the window under the pointer once it has loaded and asked which one that is.
  const int cx = frame.x + frame.width / 2, cy = frame.y + frame.height / 2;
  const bool framed = eventually(
      [&] {
        point_at(cx + 1, cy);
        point_at(cx, cy);
        return count({frame.x, frame.y, 4, frame.height}, kPickerBlue) > frame.height / 2 &&
               count({frame.x, frame.y + frame.height - 4, frame.width, 4}, kPickerBlue) > frame.width / 2;
      },
      30s);
  shoot("picker-framed");
  ASSERT_TRUE(framed) << "the window under the pointer is not framed (see gtk-shots/picker-framed.png)\n"
                      << app_->output();
  // Away from the window, only the background shows: no veil where no compositor blends one.
  EXPECT_EQ(count({20, 1000, 60, 60}, kBackground), 60 * 60);

  desktop_.click(cx, cy);
  std::optional<Json> studio;
  const bool opened = eventually(
      [&] {
        studio = record("studio");
        return studio && studio->value("url", "").find("Screenshot_") != std::string::npos;
      },
      30s);
  if (!opened) {
    shoot("picker-clicked");
    ADD_FAILURE() << call("home", "media_list").dump() << "\n" << host({{"host", "windows"}}).dump();
  }
  ASSERT_TRUE(opened) << "no screenshot opened in the studio (see gtk-shots/picker-clicked.png)\n" << app_->output();
  EXPECT_TRUE(eventually([&] { return !record(label_); }, 20s)) << "the picker stayed open";
  EXPECT_TRUE(target_->presses().empty()) << "the click reached the window beneath the picker";

  const std::string url = (*studio)["url"];
  const std::string name = url.substr(url.find("name=") + 5);
  const fs::path folder = call("home", "media_dir").value("ok", "");
  auto picture = read_png(folder / name);
  ASSERT_GT(picture.width, 0) << name;
  EXPECT_LT(picture.width, 1000) << "the screenshot is not of the window alone";
  EXPECT_LT(picture.height, 700);
  const int mx = picture.width / 2, my = picture.height / 2;
  EXPECT_TRUE(near(picture.at(mx, my, 0), picture.at(mx, my, 1), picture.at(mx, my, 2), kTarget))
      << "the middle of the screenshot is " << int(picture.at(mx, my, 0)) << "," << int(picture.at(mx, my, 1)) << ","
      << int(picture.at(mx, my, 2));
}

// Picked for a recording, the window is recorded after the countdown, framed by the outline until the
// recording stops.
TEST_F(PickerPages, AWindowPickedForARecordingIsRecordedWithItsOutline) {
  open_target(600, 300, 560, 360);
  std::optional<std::pair<std::uint32_t, Rect>> listed;
  ASSERT_TRUE(eventually([&] { return (listed = listed_target()).has_value(); }, 20s)) << "the window is not listed";
  const Rect frame = listed->second;
  open_pickers("recording");
  const int cx = frame.x + frame.width / 2, cy = frame.y + frame.height / 2;
  ASSERT_TRUE(eventually(
      [&] {
        point_at(cx + 1, cy);
        point_at(cx, cy);
        return count({frame.x, frame.y, 4, frame.height}, kPickerBlue) > frame.height / 2;
      },
      30s))
      << app_->output();
  desktop_.click(cx, cy);
  EXPECT_TRUE(eventually([&] { return !record(label_); }, 20s)) << "the picker stayed open";

  auto state = [&] {
    Json status = call("home", "recording_status");
    return status.contains("ok") && status["ok"].is_object() ? status["ok"].value("state", "") : "";
  };
  ASSERT_TRUE(eventually([&] { return state() == "recording"; }, 40s)) << app_->output();
  const bool framed = eventually(
      [&] { return count(left_of(frame), kOutlineRed) >= frame.height / 2 && count(above(frame), kOutlineRed) > 0; },
      20s);
  shoot("picker-recording");
  EXPECT_TRUE(framed) << "the recorded window has no outline (see gtk-shots/picker-recording.png)";

  Json saved = call("home", "recording_stop", Json::object(), 60s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app_->output();
  EXPECT_TRUE(eventually([&] { return !record("outline"); }, 20s)) << "the outline outlived the recording";
  const fs::path folder = call("home", "media_dir").value("ok", "");
  EXPECT_TRUE(fs::exists(folder / saved["ok"].value("name", ""))) << saved.dump();
}

// Escape closes the pickers without a capture; a click afterwards reaches the window again.
TEST_F(PickerPages, EscapeCallsThePickingOff) {
  open_target(300, 200, 500, 300);
  open_pickers("screenshot");
  EXPECT_TRUE(eventually(
      [&] {
        desktop_.press_keys({}, "Escape");
        return eventually([&] { return !record(label_); }, 1s);
      },
      20s))
      << "the window picker stayed open\n"
      << app_->output();
  EXPECT_FALSE(record("studio")) << "a capture was made";
  desktop_.click(400, 300);
  EXPECT_TRUE(eventually([&] { return !target_->presses().empty(); }, 10s)) << "the pointer is still held";
}

// The outline frames the watched window just outside its edges, and follows it when it moves.
TEST_F(PickerPages, TheOutlineFollowsTheWatchedWindow) {
  open_target(400, 300, 500, 320);
  std::optional<std::pair<std::uint32_t, Rect>> listed;
  ASSERT_TRUE(eventually([&] { return (listed = listed_target()).has_value(); }, 20s)) << "the window is not listed";
  const auto [id, before] = *listed;
  Json opened = call("home", "window_open",
                     {{"kind", "outline"}, {"query", "target=" + std::to_string(id) + "&x=0&y=0&w=1920&h=1080"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  auto framed = [&](Rect r) {
    return count(left_of(r), kOutlineRed) >= r.height / 2 && count(above(r), kOutlineRed) >= r.width / 2;
  };
  const bool framed_before = eventually([&] { return framed(before); }, 30s);
  shoot("outline-before");
  ASSERT_TRUE(framed_before) << "no frame around the window (see gtk-shots/outline-before.png)\n" << app_->output();
  // The outline lets clicks through to the window it frames.
  desktop_.click(before.x + before.width / 2, before.y + before.height / 2);
  EXPECT_TRUE(eventually([&] { return !target_->presses().empty(); }, 10s)) << "the outline took the click";

  XMoveWindow(x_, target_->window(), 1100, 600);
  XSync(x_, False);
  Rect after;
  ASSERT_TRUE(eventually(
      [&] {
        auto now = listed_target();
        if (!now || (now->second.x == before.x && now->second.y == before.y)) return false;
        after = now->second;
        return true;
      },
      20s))
      << "the window did not move";
  EXPECT_TRUE(eventually([&] { return framed(after) && count(left_of(before), kOutlineRed) == 0; }, 20s))
      << "the frame did not follow the window (see gtk-shots/outline-after.png)";
  shoot("outline-after");

  // The window gone, the outline goes too.
  target_.reset();
  EXPECT_TRUE(eventually([&] { return !record("outline"); }, 20s)) << "the outline outlived its window";
}

// Without a camera, the camera window says so in words: its picture area is not a black box.
TEST_F(PickerPages, TheCameraWindowWithoutACameraSaysSo) {
  Json devices = call("home", "capture_devices");
  if (!devices["ok"]["cameras"].empty()) GTEST_SKIP() << "this machine has a camera: " << devices.dump();
  // Alone on the screen, so that what is looked at is the camera window and nothing in front of it.
  ASSERT_TRUE(eventually([&] { return visible("home"); }, 30s)) << app_->output();
  host({{"host", "close"}, {"label", "home"}});
  ASSERT_TRUE(eventually([&] { return !record("home"); }, 20s));
  ASSERT_TRUE(call("home", "window_open", {{"kind", "camera"}}).contains("ok"));
  ASSERT_TRUE(eventually([&] { return visible("camera"); }, 30s)) << app_->output();
  std::optional<Json> r;
  Picture picture;
  auto dark_share = [&] {
    r = record("camera");
    if (!r) return 1.0;
    picture = desktop_.grab(int((*r)["x"].get<double>()), int((*r)["y"].get<double>()),
                            int((*r)["width"].get<double>()), int((*r)["height"].get<double>()));
    int dark = 0, all = 0;
    std::set<std::uint32_t> colours;
    for (int y = 0; y < picture.height; y += 2)
      for (int x = 0; x < picture.width; x += 2) {
        ++all;
        if (picture.at(x, y, 0) < 24 && picture.at(x, y, 1) < 24 && picture.at(x, y, 2) < 24) ++dark;
        colours.insert(picture.at(x, y, 0) << 16 | picture.at(x, y, 1) << 8 | picture.at(x, y, 2));
      }
    // A page that has not painted yet is one colour.
    return all > 0 && colours.size() > 12 ? double(dark) / all : 1.0;
  };
  EXPECT_TRUE(eventually([&] { return dark_share() < 0.05; }, 20s))
      << "the camera window is dark or empty (see gtk-shots/camera-no-camera.png)";
  save_shot(picture, "camera-no-camera");
}

}  // namespace
}  // namespace kestrovia::testing
