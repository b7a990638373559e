/*
 * Tests capture previews, application icons and the display under the pointer on a virtual
 * desktop. preview_edge and preview_size are checked on their own first. The capture_preview
 * command is then checked to ask the desktop for an image already at the preview size, without the
 * pointer, and to answer it as a JPEG. capture_app_icon answers a 64-pixel-wide PNG or a typed
 * refusal, and capture_pointer_display answers a display id or null. ScopedCaptureWaits shortens
 * the waits for calls that never answer or fail.
 */
#include <gtest/gtest.h>

#include "capture/app_icon.h"
#include "capture/preview.h"
#include "capture/watchdog.h"
#include "capture_support.h"

namespace kestrovia::capture::test {
namespace {

using Answer = VirtualDesktop::Answer;
using AsyncCall = VirtualDesktop::AsyncCall;

// In each case the width, the larger side, becomes the edge and the height is scaled by the same
// ratio, rounded to nearest and kept at least 2. For example, 3024 x 1964 with edge 1600 gives
// 1964 × 1600 / 3024, which rounds to 1039.
TEST(PreviewSizeTest, ShrinksToTheEdgeNeverEnlarges) {
  struct Case {
    std::optional<std::uint32_t> max_edge;
    std::uint64_t w, h;
    PreviewSize size;
  };
  const Case cases[] = {
      {std::nullopt, 3024, 1964, {1600, 1039}},  // 1039.2
      {10, 3024, 1964, {64, 42}},                // edge 64; 41.6 rounds up
      {5000, 800, 600, {800, 600}},              // edge 1600: not enlarged
      {64, 3000, 4, {64, 2}},                    // 0.085 rounds to 0, raised to 2
      {1600, 1600, 1600, {1600, 1600}},
      {100, 301, 101, {100, 34}},  // 33.55 rounds to 34; odd sizes stay odd
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_size(c.w, c.h, preview_edge(c.max_edge)), c.size) << c.w << "x" << c.h;
  }
  // A requested edge below 64 is raised to 64, while 65 is kept as given.
  EXPECT_EQ(preview_edge(0), 64u);
  EXPECT_EQ(preview_edge(65), 65u);
}

class PreviewTest : public ::testing::Test {
 protected:
  static std::shared_ptr<VirtualDesktop> desktop() {
    // 1512 x 982 points at scale 2: 3024 x 1964 pixels. A window of 400 x 300 points on it: 800 x 600.
    auto d = small_desktop();
    VirtualDesktop::Display big;
    big.id = 5;
    big.width = 1512, big.height = 982, big.scale = 2;
    d->set_displays({big});
    ShareableApplication editor{kEditorPid, "Editor"};
    // The pointer at (200, 200) lies inside the Doc window, yet each preview config must have
    // shows_cursor false.
    d->set_windows({ShareableWindow{kDocWindow, {100, 100, 400, 300}, "Doc", 0, true, editor}});
    d->set_pointer(platform::PointF{200, 200});
    return d;
  }

  PreviewTest() : desktop_(desktop()), app_(with_desktop(desktop_)) {}

  std::shared_ptr<VirtualDesktop> desktop_;
  testing::TestApp app_;
};

TEST_F(PreviewTest, JpegAtThePreviewSizeWithoutThePointer) {
  struct Case {
    Json target;
    Json max_edge;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {Json({{"kind", "display"}, {"id", 5}}), nullptr, 1600, 1039},
      {Json({{"kind", "display"}, {"id", 5}}), 10, 64, 42},
      {Json({{"kind", "window"}, {"id", kDocWindow}}), 5000, 800, 600},
  };
  for (const auto& c : cases) {
    // A null maxEdge uses the default edge of 1600, 10 is raised to 64, and 5000 leaves the 800 x
    // 600 window at its own size.
    auto r = app_.call("home", "capture_preview", Json({{"target", c.target}, {"maxEdge", c.max_edge}}));
    ASSERT_TRUE(r.ok) << r.value.dump();
    ASSERT_TRUE(r.bytes);
    EXPECT_TRUE(r.bytes->starts_with("\xFF\xD8"));
    auto image = jpeg_decode(*r.bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    // The last capture's config shows the desktop was asked for the small width directly, with
    // scaling to fit.
    const auto captures = desktop_->captures();
    const auto& config = captures.back().second;
    EXPECT_EQ(config.width, c.width);  // taken small, not scaled afterwards
    EXPECT_TRUE(config.scales_to_fit);
    EXPECT_FALSE(config.shows_cursor);
  }
  // A camera target is refused as invalid.
  auto refused = app_.call("home", "capture_preview", Json({{"target", {{"kind", "camera"}, {"id", 0}}}}));
  EXPECT_EQ(refused.value, Json({{"kind", "invalid"}, {"message", "the camera is not a screen to capture"}}));
  // With the first wait at 200 ms, a capture that never answers ends as a service error instead of
  // holding the call.
  ScopedCaptureWaits waits({std::chrono::milliseconds(200), std::chrono::milliseconds(2000)});
  desktop_->set_answer(AsyncCall::CaptureImage, Answer::never());
  auto hung = app_.call("home", "capture_preview", Json({{"target", {{"kind", "display"}, {"id", 5}}}}));
  EXPECT_EQ(hung.value, Json({{"kind", "service"}, {"message", std::string(kNotResponding)}}));
}

class IconPointerTest : public ::testing::Test {
 protected:
  IconPointerTest() : desktop_(small_desktop()), app_(with_desktop(desktop_)) {}

  std::shared_ptr<VirtualDesktop> desktop_;
  testing::TestApp app_;
};

TEST_F(IconPointerTest, AppIconIsAPngOfTheApplicationsIcon) {
  auto r = app_.call("home", "capture_app_icon", Json({{"pid", kEditorPid}}));
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(r.bytes);
  // Besides the PNG signature, the first pixel must be the editor's icon colour, fully opaque.
  EXPECT_TRUE(r.bytes->starts_with(std::string("\x89PNG\r\n\x1a\n", 8)));
  auto image = png_decode(*r.bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(std::vector<std::uint8_t>(image->pixels.begin(), image->pixels.begin() + 4),
            (std::vector<std::uint8_t>{kEditorIcon.r, kEditorIcon.g, kEditorIcon.b, 255}));
}

TEST_F(IconPointerTest, AppIconRefusals) {
  // pid 77 is known but has no icon, which is a capture error, unlike the unknown pids, which are
  // invalid.
  desktop_->set_applications({{kEditorPid, "Editor", kEditorIcon}, {77, "Bare", std::nullopt}});
  struct Case {
    Json pid;
    Json error;
  };
  const Case cases[] = {
      {0, Json({{"kind", "invalid"}, {"message", "no such app"}})},
      {-5, Json({{"kind", "invalid"}, {"message", "no such app"}})},
      {999999, Json({{"kind", "invalid"}, {"message", "no such app"}})},
      {77, Json({{"kind", "capture"}, {"message", "the app has no icon"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_.call("home", "capture_app_icon", Json({{"pid", c.pid}})).value, c.error) << c.pid;
  }
  // A bitmap fault while drawing the icon is reported as a capture error.
  desktop_->set_icon_fault(VirtualDesktop::BitmapFault::Bits24);
  EXPECT_EQ(app_.call("home", "capture_app_icon", Json({{"pid", kEditorPid}})).value,
            Json({{"kind", "capture"}, {"message", "the icon could not be drawn"}}));
  // 4294967295 is refused while the arguments are parsed, so the error text names the pid argument
  // of the command.
  auto too_big = app_.call("home", "capture_app_icon", Json({{"pid", 4294967295u}}));
  EXPECT_FALSE(too_big.ok);
  EXPECT_TRUE(too_big.error_text().starts_with("invalid args `pid` for command `capture_app_icon`"))
      << too_big.error_text();
}

TEST_F(IconPointerTest, PointerDisplayEdges) {
  // Main 0..1440 x 0..900, a second display right of it, a third below the main one.
  VirtualDesktop::Display main, right, below;
  main.id = 1, main.width = 1440, main.height = 900;
  right.id = 2, right.x = 1440, right.width = 1920, right.height = 1080;
  below.id = 3, below.y = 900, below.width = 1000, below.height = 800;
  desktop_->set_displays({main, right, below});
  struct Case {
    std::optional<platform::PointF> pointer;
    Json display;
  };
  // A display covers its left and top edges but not its right and bottom ones, so x 1440 is on
  // display 2 and y 900 is on display 3. (1200, 900) lies past display 3's width and gets null, as
  // do a negative point and no pointer.
  const Case cases[] = {
      {platform::PointF{1440, 10}, 2},     {platform::PointF{1439.5, 10}, 1}, {platform::PointF{0, 0}, 1},
      {platform::PointF{10, 899}, 1},      {platform::PointF{10, 900}, 3},    {platform::PointF{1200, 900}, nullptr},
      {platform::PointF{-1, 10}, nullptr}, {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    desktop_->set_pointer(c.pointer);
    auto r = app_.call("home", "capture_pointer_display", Json::object());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, c.display) << (c.pointer ? c.pointer->x : -99) << "," << (c.pointer ? c.pointer->y : -99);
  }
  ScopedCaptureWaits waits({std::chrono::milliseconds(50), std::chrono::milliseconds(2000)});
  desktop_->set_pointer(platform::PointF{10, 10});
  // When the shareable content cannot be fetched, the command still succeeds and answers null.
  desktop_->set_answer(AsyncCall::ShareableContent, Answer::failure("gone"));
  auto failed = app_.call("home", "capture_pointer_display", Json::object());
  EXPECT_TRUE(failed.ok);
  EXPECT_EQ(failed.value, nullptr);
}

}  // namespace
}  // namespace kestrovia::capture::test
