/*
 * Drives the screenshot commands through a test application bound to a virtual desktop, then
 * decodes each saved picture and compares it pixel by pixel with a model built from the desktop's
 * displays and windows. The desktop can hold back, drop or damage its answers. The tests use this
 * to check concurrent saves, time-outs, and the error kind and message each failure gives. The
 * last tests call the pure pieces directly: the layout of an area spanning several displays, and
 * the conversion of a bitmap's channel layouts into RGBA.
 */
#include <future>

#include <gtest/gtest.h>

#include "capture/screenshots.h"
#include "capture/still_image.h"
#include "capture/watchdog.h"
#include "capture_support.h"
#include "support/log_lines.h"

namespace kestrovia::capture::test {
namespace {

using Answer = VirtualDesktop::Answer;
using AsyncCall = VirtualDesktop::AsyncCall;

// The JSON target for a whole display; includeOwnWindows is always written, false unless asked.
Json display_target(std::uint32_t id, bool include_own = false) {
  return Json({{"kind", "display"}, {"id", id}, {"includeOwnWindows", include_own}});
}

class ScreenshotTest : public ::testing::Test {
 protected:
  // desktop_ is declared before app_, so it is built first and the application is bound to it.
  // Swapping the two fields would pass desktop_ to with_desktop before it is constructed.
  ScreenshotTest() : desktop_(small_desktop()), app_(with_desktop(desktop_)) {}

  host::App& app() { return app_.application().app(); }
  // The folder where the commands save their pictures; the tests list it to see that no other file
  // is left there.
  fs::path folder() { return captures_folder(app()); }

  testing::CallResult shot(const Json& target, const std::string& name) {
    return app_.call("home", "capture_screenshot", Json({{"target", target}, {"name", name}}));
  }

  // Displays and the other applications' windows; the application's own windows only when let in.
  DesktopModel model(const std::vector<std::uint32_t>& own_shown = {}) {
    DesktopModel m;
    for (const auto& d : desktop_->displays()) m.displays.push_back({d.x, d.y, d.width, d.height});
    for (const auto& w : desktop_->scene().windows) {
      // A window is the application's own when its owner's pid equals the desktop's own pid. Such
      // windows are kept only when their id is in own_shown.
      bool own = w.owner && w.owner->pid == desktop_->own_pid();
      if (!own || std::find(own_shown.begin(), own_shown.end(), w.id) != own_shown.end()) m.windows.push_back(w);
    }
    return m;
  }

  std::shared_ptr<VirtualDesktop> desktop_;
  testing::TestApp app_;
};

TEST_F(ScreenshotTest, EachTargetKindReadsBackPixelExact) {
  own_windows(app()).add("studio", studio_number());
  struct Case {
    const char* name;
    Json target;
    std::uint32_t width, height;
    // The point at the picture's top-left corner and its pixels per point, passed to
    // count_differences with the model.
    double origin_x, origin_y, k;
    std::vector<std::uint32_t> own_shown;
    bool window_alone = false;
  };
  // Display 2 starts at x 400 and is 300 points wide, so a region at x 250 with width 100 overruns
  // it by 50. That gives a 50 x 80 picture at scale 1 from point 650, 20. On display 1, at scale
  // 2, 100 x 60 points give 200 x 120 pixels.
  const Case cases[] = {
      // The whole main display at scale 2: the application is left out, the pointer never drawn.
      {"display.png", display_target(1), 800, 600, 0, 0, 2, {}},
      // The same with the application's registered windows let back in (the panel is not registered).
      {"display-own.png", display_target(1, true), 800, 600, 0, 0, 2, {studio_number()}},
      // A region of the second display, clipped at its right edge, at scale 1.
      {"region.png",
       Json({{"kind", "display"}, {"id", 2}, {"region", {{"x", 250}, {"y", 20}, {"width", 100}, {"height", 80}}}}),
       50,
       80,
       650,
       20,
       1,
       {}},
      // A region that holds the studio window, let in.
      {"region-own.png",
       Json({{"kind", "display"},
             {"id", 1},
             {"region", {{"x", 200}, {"y", 90}, {"width", 100}, {"height", 60}}},
             {"includeOwnWindows", true}}),
       200,
       120,
       200,
       90,
       2,
       {studio_number()}},
      // A window alone, at the scale of the display it lies on, with nothing around or above it.
      {"window.png", Json({{"kind", {{"window", nullptr}}}, {"id", kDocWindow}}), 400, 300, 50, 40, 2, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shot(c.target, c.name);
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, Json({{"name", c.name}, {"width", c.width}, {"height", c.height}}));
    auto image = decode_png_file(folder() / c.name);
    ASSERT_EQ(image.width, c.width);
    ASSERT_EQ(image.height, c.height);
    auto m = model(c.own_shown);
    // For a window alone the model keeps only that window, so anything around or above it on the
    // desktop must be absent from the picture.
    if (c.window_alone) {
      m.displays.clear();
      std::erase_if(m.windows, [](const auto& w) { return w.id != kDocWindow; });
    }
    EXPECT_EQ(count_differences(image, c.origin_x, c.origin_y, c.k, [&](double x, double y) { return m.at(x, y); }),
              0u);
  }
  EXPECT_EQ(folder_names(folder()),
            (std::vector<std::string>{"display-own.png", "display.png", "region-own.png", "region.png", "window.png"}));
  // Every capture the desktop was asked for, across all five cases, had the pointer turned off.
  for (const auto& [filter, config] : desktop_->captures()) EXPECT_FALSE(config.shows_cursor);
}

TEST_F(ScreenshotTest, SpanStitchesDisplaysOfDifferentScalesAndLeavesGapsTransparent) {
  // 100 points on display 1 (scale 2) and 100 on display 2 (scale 1), 200 high: display 2 ends at 200, so
  // its lower part is a gap. Both are taken at scale 2: 400 x 400 pixels.
  own_windows(app()).add("studio", studio_number());
  // The area runs from x 300 to 500 and from y 50 to 250. Display 1 ends at x 400, so half lies on
  // each display, and 200 points at the larger scale of 2 give 400 pixels each way.
  auto area = Json({{"x", 300}, {"y", 50}, {"width", 200}, {"height", 200}});
  for (bool include_own : {false, true}) {
    SCOPED_TRACE(include_own);
    std::string name = include_own ? "span-own.png" : "span.png";
    auto r = app_.call("home", "capture_screenshot_span",
                       Json({{"area", area}, {"includeOwnWindows", include_own}, {"name", name}}));
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, Json({{"name", name}, {"width", 400}, {"height", 400}}));
    auto image = decode_png_file(folder() / name);
    auto m = model(include_own ? std::vector<std::uint32_t>{studio_number()} : std::vector<std::uint32_t>{});
    // Rows are 400 pixels of four bytes each, so the last pixel's alpha byte, checked next, sits
    // at (399 × 400 + 399) × 4 + 3.
    EXPECT_EQ(count_differences(image, 300, 50, 2, [&](double x, double y) { return m.at(x, y); }), 0u);
    // The bottom-right corner lies under no display.
    EXPECT_EQ(image.pixels[(std::size_t{399} * 400 + 399) * 4 + 3], 0);
  }
}

TEST_F(ScreenshotTest, ConcurrentScreenshotsNeverShareATemporaryFile) {
  // Both pictures are held back until both calls are waiting, so their files are written side by side.
  desktop_->set_answer(AsyncCall::CaptureImage, Answer::never());
  auto png = std::async(std::launch::async, [&] { return shot(display_target(1), "a.png"); });
  auto jpg = std::async(std::launch::async, [&] { return shot(display_target(2), "a.jpg"); });
  // Waits (without sleeping) until both calls hold a picture request, then answers both.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (desktop_->held_count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Exactly two requests were held, one per call, so both pictures were in progress at the same
  // time.
  ASSERT_EQ(desktop_->release_held(), 2u);
  auto a = png.get();
  auto b = jpg.get();
  ASSERT_TRUE(a.ok) << a.value.dump();
  ASSERT_TRUE(b.ok) << b.value.dump();
  EXPECT_EQ(folder_names(folder()), (std::vector<std::string>{"a.jpg", "a.png"}));
  auto first = decode_png_file(folder() / "a.png");
  auto second = decode_png_file(folder() / "a.jpg");
  // Display 1 is taken at scale 2 and display 2 at scale 1, giving 800 and 300 pixels wide; the
  // second picture starts at point 400, where display 2 begins.
  ASSERT_EQ(first.width, 800u);
  ASSERT_EQ(second.width, 300u);
  auto m = model();
  EXPECT_EQ(count_differences(first, 0, 0, 2, [&](double x, double y) { return m.at(x, y); }), 0u);
  EXPECT_EQ(count_differences(second, 400, 0, 1, [&](double x, double y) { return m.at(x, y); }), 0u);
}

// Two calls for the same file give different names. Both lie in the file's folder, start with the
// full file name and end in .partial, so concurrent saves of one name never collide.
TEST_F(ScreenshotTest, TemporaryNamesAreUniqueAndSweptAsPartials) {
  auto a = partial_path_for("/x/a.png");
  auto b = partial_path_for("/x/a.png");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), "/x");
  EXPECT_TRUE(a.filename().string().starts_with("a.png."));
  EXPECT_TRUE(a.filename().string().ends_with(".partial"));
}

TEST_F(ScreenshotTest, FailuresAnswerTheirSentences) {
  testing::LogLines log;
  const std::string not_responding(kNotResponding);
  struct Case {
    const char* what;
    std::optional<Answer> content, image;
    Json args;
    Json error;
  };
  auto shot_args = [](Json target) { return Json({{"target", target}, {"name", "f.png"}}); };
  // Both a never-answered call and a dropped handler count as a hang: each ends in the
  // not-responding error and a time-out warning.
  auto r_hangs = [](const std::optional<Answer>& a) {
    return a && (a->kind == Answer::Kind::Never || a->kind == Answer::Kind::Dropped);
  };
  // Empty answers mean the desktop's normal values, so in the camera, window-region and bad-name
  // cases only the arguments can give the invalid error.
  const Case cases[] = {
      {"picture never comes", std::nullopt, Answer::never(), shot_args(display_target(1)),
       Json({{"kind", "service"}, {"message", not_responding}})},
      {"picture handler dropped", std::nullopt, Answer::dropped(), shot_args(display_target(1)),
       Json({{"kind", "service"}, {"message", not_responding}})},
      {"content never comes", Answer::never(), std::nullopt, shot_args(display_target(1)),
       Json({{"kind", "service"}, {"message", not_responding}})},
      {"permission", std::nullopt, Answer::failure("The user declined TCCs for application"),
       shot_args(display_target(1)),
       Json({{"kind", "permission"}, {"message", "The user declined TCCs for application"}})},
      {"other error", std::nullopt, Answer::failure("Stream failed to start"), shot_args(display_target(1)),
       Json({{"kind", "capture"}, {"message", "Stream failed to start"}})},
      {"no reason", std::nullopt, Answer::nothing(), shot_args(display_target(1)),
       Json({{"kind", "capture"}, {"message", "ScreenCaptureKit gave no reason"}})},
      {"damaged picture", std::nullopt, Answer::damaged(VirtualDesktop::BitmapFault::Bits24),
       shot_args(display_target(1)), Json({{"kind", "capture"}, {"message", "the screenshot could not be encoded"}})},
      {"camera", std::nullopt, std::nullopt, shot_args(Json({{"kind", "camera"}, {"id", 0}})),
       Json({{"kind", "invalid"}, {"message", "the camera is not a screen to capture"}})},
      {"region on a window", std::nullopt, std::nullopt,
       shot_args(
           Json({{"kind", "window"}, {"id", 999}, {"region", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}}})),
       Json({{"kind", "invalid"}, {"message", "a region is chosen on a display, not a window"}})},
      {"bad name", std::nullopt, std::nullopt, Json({{"target", display_target(1)}, {"name", "../f.png"}}),
       Json({{"kind", "invalid"}, {"message", "not a media file name: ../f.png"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop_->set_answer(AsyncCall::ShareableContent, c.content.value_or(Answer::value()));
    desktop_->set_answer(AsyncCall::CaptureImage, c.image.value_or(Answer::value()));
    // Only a call that hangs waits the short time: the others answer whatever the machine's speed.
    bool hangs = r_hangs(c.content) || r_hangs(c.image);
    // Hanging cases wait 100 milliseconds, which the warnings below print as 0.1s. The others get
    // ten seconds, so a slow machine does not turn them into time-outs.
    ScopedCaptureWaits waits({std::chrono::milliseconds(hangs ? 100 : 10'000), std::chrono::milliseconds(2000)});
    auto r = app_.call("home", "capture_screenshot", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
  }
  // No case leaves a file, finished or temporary, in the folder.
  EXPECT_TRUE(folder_names(folder()).empty());
  // Of the three hanging cases, two hold the picture and one holds the list of screens, hence two
  // warnings of the first kind and one of the second.
  EXPECT_EQ(log.count_line("[kestrovia_lib::capture::macos][WARN] capture: the screenshot did not answer in 0.1s"), 2u);
  EXPECT_EQ(
      log.count_line(
          "[kestrovia_lib::capture::macos][WARN] capture: the list of screens and windows did not answer in 0.1s"),
      1u);

  desktop_->set_answer(AsyncCall::ShareableContent, Answer::value());
  // A single screenshot reports this 24-bit fault as not encodable; the span command reports the
  // same fault with the converter's own message.
  desktop_->set_answer(AsyncCall::CaptureImage, Answer::damaged(VirtualDesktop::BitmapFault::Bits24));
  auto span = app_.call("home", "capture_screenshot_span",
                        Json({{"area", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}}, {"name", "s.png"}}));
  EXPECT_EQ(span.value, Json({{"kind", "capture"}, {"message", "the frame is not 32-bit pixels"}}));
  EXPECT_TRUE(folder_names(folder()).empty());
}

TEST_F(ScreenshotTest, AMissingCapturesFolderIsAFolderErrorWithItsPath) {
  // With the folder gone, both commands answer a folder error carrying its path, and no capture is
  // requested. The arguments hold both target and area, so one object serves both commands.
  fs::remove_all(folder());
  for (const char* command : {"capture_screenshot", "capture_screenshot_span"}) {
    auto r = app_.call("home", command,
                       Json({{"target", display_target(1)},
                             {"area", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}},
                             {"name", "f.png"}}));
    EXPECT_EQ(r.value, Json({{"kind", "folder"}, {"message", media::path_text(folder())}})) << command;
  }
  EXPECT_TRUE(desktop_->captures().empty());
}

TEST_F(ScreenshotTest, SpanRefusalsComeBeforeAnythingIsCaptured) {
  struct Case {
    Json area;
    const char* message;
  };
  // A negative width and an area far to the right of every display are refused alike, and no
  // capture is made for either.
  const Case cases[] = {
      {Json({{"x", 0}, {"y", 0}, {"width", -100}, {"height", 100}}), "the selected area is not on any display"},
      {Json({{"x", 5000}, {"y", 0}, {"width", 100}, {"height", 100}}), "the selected area is not on any display"},
  };
  for (const auto& c : cases) {
    auto r = app_.call("home", "capture_screenshot_span", Json({{"area", c.area}, {"name", "s.png"}}));
    EXPECT_EQ(r.value, Json({{"kind", "invalid"}, {"message", c.message}})) << c.area.dump();
  }
  EXPECT_TRUE(desktop_->captures().empty());
}

// ---- the pure parts --------------------------------------------------------------------------------

TEST(SpanLayoutTest, GeometryAndRefusals) {
  // Each entry is a display id, its frame in points and its scale. Display 1 is 1000 points wide
  // at scale 1, and display 2 follows it at scale 2.
  const std::vector<SpanDisplay> side_by_side{{1, {0, 0, 1000, 800}, 1}, {2, {1000, 0, 1000, 800}, 2}};
  {
    // 100 points on the scale-1 display and 200 on the scale-2 one, 300 high: 600 x 600 at scale 2.
    auto l = span_layout({900, 100, 300, 300}, side_by_side);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->width, 600u);
    EXPECT_EQ(l->height, 600u);
    ASSERT_EQ(l->pieces.size(), 2u);
    // Piece 0 gives its part in its display's own points and is placed at column 0, 200 x 600
    // pixels. Piece 1 starts at local x 0, covers global x 1000 to 1200, and is placed at column
    // 200, 400 pixels wide, since 200 points × 2 = 400.
    EXPECT_EQ(l->pieces[0].local, (Rect{900, 100, 100, 300}));
    EXPECT_EQ((std::array{l->pieces[0].left, l->pieces[0].top, l->pieces[0].width, l->pieces[0].height}),
              (std::array<std::uint32_t, 4>{0, 0, 200, 600}));
    EXPECT_EQ(l->pieces[1].local, (Rect{0, 100, 200, 300}));
    EXPECT_EQ(l->pieces[1].covered, (Rect{1000, 100, 200, 300}));
    EXPECT_EQ(l->pieces[1].left, 200u);
    EXPECT_EQ(l->pieces[1].width, 400u);
  }
  {
    // Only 7 points on the second display: one piece, as wide as the first display's part.
    auto l = span_layout({900, 100, 107, 300}, side_by_side);
    // The 7 points over display 2 give no piece, so the canvas keeps scale 1 and spans just the
    // 100 points on display 1.
    ASSERT_TRUE(l);
    ASSERT_EQ(l->pieces.size(), 1u);
    EXPECT_EQ(l->width, 100u);
    EXPECT_EQ(l->scale, 1.0);
  }
  {
    // Mirrored displays: both pieces fill the canvas, the later one last.
    auto l = span_layout({0, 0, 100, 100}, {{1, {0, 0, 500, 500}, 1}, {2, {0, 0, 500, 500}, 1}});
    ASSERT_TRUE(l);
    ASSERT_EQ(l->pieces.size(), 2u);
    EXPECT_EQ(l->pieces[1].display_id, 2u);
  }
  const std::vector<SpanDisplay> three{
      {1, {0, 0, 2800, 1000}, 2}, {2, {2800, 0, 2800, 1000}, 2}, {3, {5600, 0, 2800, 1000}, 2}};
  // Three 2800-point displays at scale 2: 8192 points make 16384 pixels and are accepted. 8400
  // points are refused as too large, and so is 8192.5, which gives 16385.
  EXPECT_EQ(span_layout({0, 0, 8400, 500}, three).error(),
            core::AppError::invalid("the selected area is too large to capture as one picture"));
  auto exactly = span_layout({0, 0, 8192, 500}, three);  // 16384 pixels: accepted
  ASSERT_TRUE(exactly);
  EXPECT_EQ(exactly->width, 16384u);
  EXPECT_EQ(span_layout({0, 0, 8192.5, 500}, three).error().message,
            "the selected area is too large to capture as one picture");
  const double nan = std::nan("");
  // A NaN origin or an infinite width is refused as not a rectangle. A negative width is instead
  // refused as lying on no display.
  EXPECT_EQ(span_layout({nan, 0, 10, 10}, three).error(),
            core::AppError::invalid("the selected area is not a rectangle"));
  EXPECT_EQ(span_layout({0, 0, INFINITY, 10}, three).error().message, "the selected area is not a rectangle");
  EXPECT_EQ(span_layout({0, 0, -100, 100}, three).error(),
            core::AppError::invalid("the selected area is not on any display"));
}

TEST(ImageRgbaPixelsTest, EveryChannelLayoutComesOutAsRgba) {
  // One 2 x 2 picture with 4 padding bytes a row; the pixel's channels in memory per layout.
  struct Case {
    std::uint32_t info;
    std::array<std::uint8_t, 4> memory;  // for red 1, green 2, blue 3, alpha 4
  };
  const Case cases[] = {
      {0x2000 | 2, {3, 2, 1, 4}},  // little-endian, premultiplied first: BGRA
      {0x2000 | 6, {3, 2, 1, 4}},  // little-endian, skip first
      {0x2000 | 1, {4, 3, 2, 1}},  // little-endian, premultiplied last: ABGR
      {0x0000 | 4, {4, 1, 2, 3}},  // big-endian order, alpha first: ARGB
      {0x1000 | 3, {1, 2, 3, 4}},  // 16-bit little-endian counts as not reversed: RGBA
      {0x0000 | 5, {1, 2, 3, 4}},  // none-skip-last
  };
  for (const auto& c : cases) {
    platform::Bitmap b;
    b.width = 2;
    b.height = 2;
    // Each row holds 8 bytes of pixels and 4 bytes of 0xEE padding, so a result of exactly 16
    // bytes shows the padding was skipped.
    b.bytes_per_row = 12;
    b.bitmap_info = c.info;
    auto data = std::make_shared<std::vector<std::uint8_t>>(24, 0xEE);
    for (int row = 0; row < 2; ++row) {
      for (int px = 0; px < 2; ++px) std::copy(c.memory.begin(), c.memory.end(), data->begin() + row * 12 + px * 4);
    }
    b.data = data;
    auto out = image_rgba_pixels(b);
    ASSERT_TRUE(out) << c.info;
    const std::vector<std::uint8_t> rgba{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
    EXPECT_EQ(out->pixels, rgba) << c.info;
    // Alpha-last layouts are encoded where they lie; the PNG holds the same RGBA.
    const bool alpha_last = c.memory[3] == 4;
    auto view = image_png_view(b);
    ASSERT_EQ(view.has_value(), alpha_last) << c.info;
    if (view) {
      auto png = png_encode(*view);
      ASSERT_TRUE(png) << c.info;
      auto back = png_decode(*png);
      ASSERT_TRUE(back) << c.info;
      EXPECT_EQ(back->pixels, rgba) << c.info;
    }
  }
}

TEST(ImageRgbaPixelsTest, DamagedPictures) {
  // A w × h bitmap filled with ones, with the given row stride and byte count; its other fields
  // keep their defaults.
  auto picture = [](std::uint32_t w, std::uint32_t h, std::size_t stride, std::size_t bytes) {
    platform::Bitmap b;
    b.width = w;
    b.height = h;
    b.bytes_per_row = stride;
    b.data = std::make_shared<std::vector<std::uint8_t>>(bytes, 1);
    return b;
  };
  // The last row needs its pixels only, not its padding: 16 + 16 bytes are enough for 2 rows of 3.
  EXPECT_TRUE(image_rgba_pixels(picture(3, 2, 16, 28)));
  EXPECT_TRUE(image_png_view(picture(3, 2, 16, 28)));
  EXPECT_FALSE(image_png_view(picture(3, 2, 16, 27)));
  EXPECT_FALSE(image_png_view(picture(3, 1, 8, 12))) << "rows that overlap cannot be encoded where they lie";
  EXPECT_EQ(image_rgba_pixels(picture(3, 2, 16, 27)).error(), core::AppError::capture("the frame's pixels are short"));
  // A stride of SIZE_MAX / 2 is answered as short pixels rather than read.
  EXPECT_EQ(image_rgba_pixels(picture(3, 2, SIZE_MAX / 2, 28)).error().message, "the frame's pixels are short");
  // A zero width, like 24 bits per pixel, is answered as not 32-bit pixels; a missing buffer is
  // answered as unreadable.
  EXPECT_EQ(image_rgba_pixels(picture(0, 2, 16, 28)).error(),
            core::AppError::capture("the frame is not 32-bit pixels"));
  auto bits24 = picture(3, 2, 16, 32);
  bits24.bits_per_pixel = 24;
  EXPECT_EQ(image_rgba_pixels(bits24).error().message, "the frame is not 32-bit pixels");
  auto no_data = picture(3, 2, 16, 32);
  no_data.data.reset();
  EXPECT_EQ(image_rgba_pixels(no_data).error(), core::AppError::capture("the frame's pixels could not be read"));
}

}  // namespace
}  // namespace kestrovia::capture::test
