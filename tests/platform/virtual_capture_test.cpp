// The virtual desktop's capture facility: pictures read back pixel by pixel against the patterns it
// paints (right area, right scale, right windows, the pointer only when asked), and every scripted way
// an answer can go wrong.

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/virtual/virtual_desktop.h"

namespace kestrovia::platform {
namespace {

using Kind = ContentFilter::Kind;
using Call = VirtualDesktop::AsyncCall;
using Answer = VirtualDesktop::Answer;

template <class T>
struct Answered {
  std::optional<T> value;
  std::optional<std::string> error;
  std::thread::id thread;
};

// A completion and what it was called with; the future breaks when the completion is let go uncalled.
template <class T>
struct Catch {
  std::shared_ptr<std::promise<Answered<T>>> promise = std::make_shared<std::promise<Answered<T>>>();
  std::future<Answered<T>> future = promise->get_future();

  // Once: the completion alone holds the promise, so letting it go breaks the future.
  CaptureCompletion<T> completion() {
    return [p = std::move(promise)](std::optional<T> value, std::optional<std::string> error) {
      p->set_value({std::move(value), std::move(error), std::this_thread::get_id()});
    };
  }
  // nullopt: the completion went away without being called.
  std::optional<Answered<T>> wait() {
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::nullopt;
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }
};

struct Pixel {
  Rgb8 rgb;
  std::uint8_t alpha = 0;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "rgba(" << int(p.rgb.r) << "," << int(p.rgb.g) << "," << int(p.rgb.b) << "," << int(p.alpha) << ")";
}

Pixel at(const Bitmap& b, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = b.data->data() + y * b.bytes_per_row + std::size_t{x} * 4;
  return {{p[2], p[1], p[0]}, p[3]};  // BGRA in memory
}
Pixel painted(Rgb8 c) { return {c, 255}; }
const Pixel kEmpty{{0, 0, 0}, 0};

// Every pixel of a picture of `area` at k pixels a point against what the scene shows at its sample point.
void expect_shows(const Bitmap& b, const VirtualScene& scene, const ContentFilter& filter, CaptureRect area, double k) {
  ASSERT_TRUE(b.data);
  int wrong = 0;
  for (std::uint32_t j = 0; j < b.height; ++j) {
    for (std::uint32_t i = 0; i < b.width; ++i) {
      const double u = (i + 0.5) / k, v = (j + 0.5) / k;
      auto colour = u < area.width && v < area.height ? scene_colour(scene, filter, area.x + u, area.y + v) : std::nullopt;
      const Pixel want = colour ? painted(*colour) : kEmpty;
      if (at(b, i, j) != want && ++wrong <= 3) ADD_FAILURE() << "pixel " << i << "," << j << ": " << at(b, i, j) << " not " << want;
    }
  }
  EXPECT_EQ(wrong, 0);
}

ShareableWindow window(std::uint32_t id, CaptureRect frame, std::optional<std::int32_t> pid = std::nullopt,
                       bool on_screen = true) {
  ShareableWindow w;
  w.id = id;
  w.frame = frame;
  w.title = "Window " + std::to_string(id);
  w.on_screen = on_screen;
  if (pid) w.owner = ShareableApplication{*pid, "App " + std::to_string(*pid)};
  return w;
}

ContentFilter display_filter(std::uint32_t id) {
  ContentFilter f;
  f.display_id = id;
  return f;
}

ContentFilter window_filter(std::uint32_t id) {
  ContentFilter f;
  f.kind = Kind::Window;
  f.window_id = id;
  return f;
}

class VirtualCaptureTest : public ::testing::Test {
 protected:
  VirtualCaptureTest() {
    // Display 1: 400 x 300 points at scale 1; display 2 to its right, 200 x 150 points at scale 2.
    VirtualDesktop::Display one;
    one.id = 1;
    one.name = "Built-in";
    one.width = 400, one.height = 300;
    VirtualDesktop::Display two;
    two.id = 2;
    two.x = 400, two.y = 50;
    two.width = 200, two.height = 150;
    two.scale = 2;
    desktop_->set_displays({one, two});
    desktop_->set_pointer(std::nullopt);
  }

  Bitmap shoot(const ContentFilter& filter, StreamConfig config = no_cursor()) {
    Catch<Bitmap> c;
    desktop_->capture_image(filter, config, c.completion());
    auto got = c.wait();
    if (!got || !got->value) {
      ADD_FAILURE() << "no picture: " << (got && got->error ? *got->error : "none");
      return {};
    }
    return *got->value;
  }

  static StreamConfig no_cursor() {
    StreamConfig c;
    c.shows_cursor = false;
    return c;
  }

  std::shared_ptr<VirtualDesktop> desktop_ = std::make_shared<VirtualDesktop>();
};

TEST_F(VirtualCaptureTest, ADisplayShowsTheWallpaperOfItsOwnPlaceAtItsScale) {
  auto b = shoot(display_filter(1));
  EXPECT_EQ(b.width, 400u);
  EXPECT_EQ(b.height, 300u);
  EXPECT_EQ(b.bits_per_pixel, 32u);
  EXPECT_EQ(b.bitmap_info, 0x2000u | 2u);
  EXPECT_EQ(b.bytes_per_row % kRowAlignment, 0u);
  EXPECT_GE(b.bytes_per_row, b.width * 4u);
  ASSERT_TRUE(b.data);
  EXPECT_EQ(b.data->size(), b.bytes_per_row * b.height);
  for (auto [x, y] : {std::pair{0u, 0u}, {399u, 0u}, {123u, 231u}, {399u, 299u}}) {
    EXPECT_EQ(at(b, x, y), painted(desktop_pattern(x + 0.5, y + 0.5))) << x << "," << y;
  }
  expect_shows(b, desktop_->scene(), display_filter(1), {0, 0, 400, 300}, 1);

  // The second display: its global origin, two pixels a point, rows padded (a 400-pixel row is 1600 bytes,
  // 1600 is a multiple of 64, so pick an odd width to see the padding).
  auto two = shoot(display_filter(2));
  EXPECT_EQ(two.width, 400u);
  EXPECT_EQ(two.height, 300u);
  for (auto [x, y] : {std::pair{0u, 0u}, {1u, 1u}, {255u, 77u}, {399u, 299u}}) {
    EXPECT_EQ(at(two, x, y), painted(desktop_pattern(400 + (x + 0.5) / 2, 50 + (y + 0.5) / 2))) << x << "," << y;
  }
  expect_shows(two, desktop_->scene(), display_filter(2), {400, 50, 200, 150}, 2);
  StreamConfig odd = no_cursor();
  odd.width = 37, odd.height = 5;
  auto padded = shoot(display_filter(1), odd);
  EXPECT_EQ(padded.bytes_per_row, 192u);  // 148 bytes of pixels, rounded up to 64
  EXPECT_EQ(at(padded, 36, 4), painted(desktop_pattern(36.5, 4.5)));
}

TEST_F(VirtualCaptureTest, SourceRectangleSizeAndFit) {
  // Part of display 2, relative to its corner, at its own scale.
  StreamConfig part = no_cursor();
  part.source_rect = CaptureRect{10, 20, 30, 40};
  part.width = 60, part.height = 80;
  auto b = shoot(display_filter(2), part);
  EXPECT_EQ(at(b, 0, 0), painted(desktop_pattern(410 + 0.25, 70 + 0.25)));
  EXPECT_EQ(at(b, 59, 79), painted(desktop_pattern(410 + 59.5 / 2, 70 + 79.5 / 2)));
  expect_shows(b, desktop_->scene(), display_filter(2), {410, 70, 30, 40}, 2);

  // Without fitting, a larger output is left empty beyond the content and a smaller one cuts it.
  part.width = 100, part.height = 100;
  b = shoot(display_filter(2), part);
  EXPECT_EQ(at(b, 59, 79), painted(desktop_pattern(410 + 59.5 / 2, 70 + 79.5 / 2)));
  EXPECT_EQ(at(b, 60, 10), kEmpty);
  EXPECT_EQ(at(b, 10, 80), kEmpty);

  // Fitting keeps the aspect ratio from the top-left corner: 200 x 100 points into 100 x 100 pixels is
  // half a pixel a point, 100 x 50 pixels of content.
  StreamConfig fit = no_cursor();
  fit.source_rect = CaptureRect{0, 0, 200, 100};
  fit.width = 100, fit.height = 100;
  fit.scales_to_fit = true;
  b = shoot(display_filter(1), fit);
  EXPECT_EQ(at(b, 0, 0), painted(desktop_pattern(1, 1)));
  EXPECT_EQ(at(b, 99, 49), painted(desktop_pattern(199, 99)));
  EXPECT_EQ(at(b, 50, 50), kEmpty);
  expect_shows(b, desktop_->scene(), display_filter(1), {0, 0, 200, 100}, 0.5);

  // A source rectangle reaching past the display shows nothing there.
  StreamConfig past = no_cursor();
  past.source_rect = CaptureRect{380, 0, 40, 10};
  b = shoot(display_filter(1), past);
  EXPECT_EQ(b.width, 40u);
  EXPECT_EQ(at(b, 19, 5), painted(desktop_pattern(399.5, 5.5)));
  EXPECT_EQ(at(b, 20, 5), kEmpty);
  expect_shows(b, desktop_->scene(), display_filter(1), {380, 0, 40, 10}, 1);
}

TEST_F(VirtualCaptureTest, WindowsAreDrawnFrontToBackAndFiltersLeaveThemOut) {
  // 11 in front of 12, overlapping; 13 off screen; 14 on display 2 at scale 2.
  desktop_->set_applications({{501, "Editor", {}}, {502, "Mail", {}}});
  desktop_->set_windows({window(11, {50, 40, 120, 100}, 501), window(12, {100, 60, 200, 150}, 502),
                         window(13, {10, 200, 100, 80}, 501, false), window(14, {450, 80, 100, 60}, 502)});
  auto shows = [](const Bitmap& b, std::uint32_t x, std::uint32_t y, std::uint32_t id, CaptureRect frame) {
    return at(b, x, y) == painted(window_pattern(id, x + 0.5 - frame.x, y + 0.5 - frame.y));
  };
  auto b = shoot(display_filter(1));
  EXPECT_EQ(at(b, 60, 45), painted(window_title_colour(11)));  // the title bar spells the id
  EXPECT_TRUE(shows(b, 110, 120, 11, {50, 40, 120, 100}));     // where both lie, the front one
  EXPECT_TRUE(shows(b, 250, 180, 12, {100, 60, 200, 150}));
  EXPECT_EQ(at(b, 20, 220), painted(desktop_pattern(20.5, 220.5)));  // off-screen windows are not seen

  ContentFilter without = display_filter(1);
  without.excluded_windows = {11};
  b = shoot(without);
  EXPECT_TRUE(shows(b, 110, 120, 12, {100, 60, 200, 150}));
  EXPECT_EQ(at(b, 60, 45), painted(desktop_pattern(60.5, 45.5)));

  ContentFilter apps = display_filter(1);
  apps.kind = Kind::DisplayExcludingApplications;
  apps.excluded_pids = {502};
  b = shoot(apps);
  EXPECT_EQ(at(b, 250, 180), painted(desktop_pattern(250.5, 180.5)));
  apps.excepted_windows = {12};
  b = shoot(apps);
  EXPECT_TRUE(shows(b, 250, 180, 12, {100, 60, 200, 150}));
  EXPECT_TRUE(shows(b, 110, 120, 11, {50, 40, 120, 100}));
  expect_shows(b, desktop_->scene(), apps, {0, 0, 400, 300}, 1);

  // A window alone: whatever covers it is not drawn, its own scale is that of its display.
  b = shoot(window_filter(12));
  EXPECT_EQ(b.width, 200u);
  EXPECT_EQ(b.height, 150u);
  EXPECT_EQ(at(b, 10, 60), painted(window_pattern(12, 10.5, 60.5)));  // under window 11 on the desktop
  expect_shows(b, desktop_->scene(), window_filter(12), {100, 60, 200, 150}, 1);
  b = shoot(window_filter(13));
  EXPECT_EQ(at(b, 5, 5), painted(window_title_colour(13)));  // off screen, still captured alone
  b = shoot(window_filter(14));
  EXPECT_EQ(b.width, 200u);
  EXPECT_EQ(at(b, 199, 119), painted(window_pattern(14, 99.75, 59.75)));
  expect_shows(b, desktop_->scene(), window_filter(14), {450, 80, 100, 60}, 2);
  EXPECT_EQ(desktop_->filter_info(window_filter(14)).point_pixel_scale, 2.0);
  EXPECT_EQ(desktop_->filter_info(display_filter(2)).content_rect, (CaptureRect{400, 50, 200, 150}));
  EXPECT_EQ(desktop_->filter_info(window_filter(99)).content_rect, CaptureRect{});
}

TEST_F(VirtualCaptureTest, ThePointerIsDrawnOnlyWhenAskedAndInside) {
  desktop_->set_pointer(PointF{100, 100});
  StreamConfig cursor;
  cursor.shows_cursor = true;
  auto b = shoot(display_filter(1), cursor);
  EXPECT_EQ(at(b, 100, 100), painted(kPointerColour));
  EXPECT_EQ(at(b, 107, 107), painted(kPointerColour));
  EXPECT_EQ(at(b, 108, 100), painted(desktop_pattern(108.5, 100.5)));
  EXPECT_EQ(at(shoot(display_filter(1)), 100, 100), painted(desktop_pattern(100.5, 100.5)));

  // On the other display: not in this picture; in that one at its scale.
  desktop_->set_pointer(PointF{500, 100});
  b = shoot(display_filter(1), cursor);
  EXPECT_EQ(at(b, 100, 100), painted(desktop_pattern(100.5, 100.5)));
  b = shoot(display_filter(2), cursor);
  EXPECT_EQ(at(b, 200, 100), painted(kPointerColour));
  EXPECT_EQ(at(b, 215, 115), painted(kPointerColour));
  EXPECT_EQ(at(b, 216, 100), painted(desktop_pattern(508.25, 100.25)));
}

TEST_F(VirtualCaptureTest, OwnWindowsBelongToTheApplicationAndLieInFront) {
  desktop_->set_own_pid(4242);
  desktop_->set_applications({{501, "Editor", {}}});
  desktop_->set_windows({window(11, {50, 40, 120, 100}, 501)});

  auto content = [&] {
    Catch<ShareableContent> c;
    desktop_->shareable_content(c.completion());
    auto got = c.wait();
    return got && got->value ? *got->value : ShareableContent{};
  };
  // Without own windows the application is not among the applications.
  auto before = content();
  ASSERT_EQ(before.applications.size(), 1u);
  EXPECT_EQ(before.applications[0], (ShareableApplication{501, "Editor"}));
  ASSERT_EQ(before.displays.size(), 2u);
  EXPECT_EQ(before.displays[1].frame, (CaptureRect{400, 50, 200, 150}));

  desktop_->set_own_windows({window(VirtualDesktop::own_window_number("settings"), {60, 50, 60, 60}, 77)});
  int asked = 0;
  desktop_->set_own_windows_provider([&asked] {
    ++asked;
    return std::vector{window(VirtualDesktop::own_window_number("home"), {300, 200, 80, 80})};
  });
  auto after = content();
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(after.windows.size(), 3u);
  const ShareableApplication own{4242, "Kestrovia"};
  EXPECT_EQ(after.windows[0].id, VirtualDesktop::own_window_number("settings"));
  EXPECT_EQ(after.windows[0].owner, own);  // whatever it said before
  EXPECT_EQ(after.windows[1].id, VirtualDesktop::own_window_number("home"));
  EXPECT_EQ(after.windows[1].owner, own);
  EXPECT_EQ(after.windows[2].id, 11u);
  EXPECT_EQ(after.applications[0], own);
  EXPECT_NE(VirtualDesktop::own_window_number("home"), VirtualDesktop::own_window_number("settings"));
  EXPECT_GE(VirtualDesktop::own_window_number("home"), 0x40000000u);

  // Own windows are in front; leaving the application out drops them, excepting one lets it back.
  const std::uint32_t settings = VirtualDesktop::own_window_number("settings");
  auto b = shoot(display_filter(1));
  EXPECT_EQ(at(b, 70, 55), painted(window_title_colour(settings)));
  ContentFilter apps = display_filter(1);
  apps.kind = Kind::DisplayExcludingApplications;
  apps.excluded_pids = {4242};
  b = shoot(apps);
  EXPECT_EQ(at(b, 70, 55), painted(window_title_colour(11)));
  EXPECT_EQ(at(b, 310, 210), painted(desktop_pattern(310.5, 210.5)));
  apps.excepted_windows = {VirtualDesktop::own_window_number("home")};
  b = shoot(apps);
  EXPECT_EQ(at(b, 310, 210), painted(window_title_colour(VirtualDesktop::own_window_number("home"))));
  EXPECT_EQ(at(b, 70, 55), painted(window_title_colour(11)));
}

TEST_F(VirtualCaptureTest, EachScriptedAnswer) {
  const auto caller = std::this_thread::get_id();
  for (Call call : {Call::ShareableContent, Call::CaptureImage}) {
    SCOPED_TRACE(call == Call::ShareableContent ? "shareable content" : "capture image");
    // Answers the call once with whatever the desktop is scripted to answer.
    auto ask = [&](auto&& check) {
      if (call == Call::ShareableContent) {
        Catch<ShareableContent> c;
        desktop_->shareable_content(c.completion());
        check(c.wait());
      } else {
        Catch<Bitmap> c;
        desktop_->capture_image(display_filter(1), no_cursor(), c.completion());
        check(c.wait());
      }
    };
    desktop_->queue_answer(call, Answer::failure("The user declined the capture"));
    desktop_->queue_answer(call, Answer::nothing());
    desktop_->queue_answer(call, Answer::dropped());
    desktop_->queue_answer(call, Answer::value(std::chrono::milliseconds(20)));
    ask([&](const auto& got) {
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->value);
      EXPECT_EQ(got->error, "The user declined the capture");
      EXPECT_NE(got->thread, caller);
    });
    ask([&](const auto& got) {
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->value);
      EXPECT_FALSE(got->error);
    });
    ask([&](const auto& got) { EXPECT_FALSE(got) << "a dropped completion is never called"; });
    ask([&](const auto& got) {
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->value);
      EXPECT_NE(got->thread, caller);
    });
    // The queue is used up: the standing answer (a value) again.
    ask([&](const auto& got) { EXPECT_TRUE(got && got->value); });
  }
  EXPECT_EQ(desktop_->call_count(Call::ShareableContent), 5u);
  EXPECT_EQ(desktop_->call_count(Call::CaptureImage), 5u);
  EXPECT_EQ(desktop_->captures().size(), 5u);
}

TEST_F(VirtualCaptureTest, HeldAnswersComeLateOrNever) {
  desktop_->set_answer(Call::CaptureImage, Answer::never());
  Catch<Bitmap> first;
  desktop_->capture_image(display_filter(1), no_cursor(), first.completion());
  EXPECT_EQ(desktop_->held_count(), 1u);
  EXPECT_EQ(first.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The late answer is the picture as it was when asked.
  desktop_->set_windows({window(11, {0, 0, 400, 300})});
  EXPECT_EQ(desktop_->release_held(), 1u);
  auto got = first.wait();
  ASSERT_TRUE(got && got->value);
  EXPECT_EQ(at(*got->value, 10, 10), painted(desktop_pattern(10.5, 10.5)));
  EXPECT_NE(got->thread, std::this_thread::get_id());

  // A desktop that goes away lets go of what it holds without answering.
  Catch<Bitmap> second;
  desktop_->capture_image(display_filter(1), no_cursor(), second.completion());
  desktop_.reset();
  EXPECT_FALSE(second.wait());
}

TEST_F(VirtualCaptureTest, DamagedPicturesAndErrorsOfTheFacility) {
  auto damaged = [&](VirtualDesktop::BitmapFault fault) {
    desktop_->queue_answer(Call::CaptureImage, Answer::damaged(fault));
    StreamConfig c = no_cursor();
    c.width = 10, c.height = 4;
    return shoot(display_filter(1), c);
  };
  EXPECT_FALSE(damaged(VirtualDesktop::BitmapFault::NoData).data);
  auto b24 = damaged(VirtualDesktop::BitmapFault::Bits24);
  EXPECT_EQ(b24.bits_per_pixel, 24u);
  ASSERT_TRUE(b24.data);
  EXPECT_GE(b24.data->size(), b24.bytes_per_row * 3 + 30);
  auto cut = damaged(VirtualDesktop::BitmapFault::Short);
  ASSERT_TRUE(cut.data);
  EXPECT_EQ(cut.data->size(), cut.bytes_per_row * 3 + 10 * 4 - 1);

  // A filter naming what is not there is answered with an error text, as the system does.
  Catch<Bitmap> gone;
  desktop_->capture_image(window_filter(404), no_cursor(), gone.completion());
  auto got = gone.wait();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->value);
  EXPECT_TRUE(got->error);
}

TEST(VirtualDesktopConfig, WindowsApplicationsAndIconsFromJson) {
  auto desktop = VirtualDesktop::from_json(Json::parse(R"({
    "displays": [{"id": 5, "name": "Studio", "width": 800, "height": 600}, {"id": 6, "x": 800, "width": 800, "height": 600}],
    "applications": [{"pid": 501, "name": "Editor", "icon": "#3366cc"}, {"pid": 502, "name": "Plain", "icon": null},
                     {"pid": 503, "name": "Default"}],
    "windows": [{"id": 21, "title": "notes.txt", "x": 10, "y": 20, "width": 300, "height": 200, "pid": 501},
                {"id": 22, "title": null, "x": 0, "y": 0, "width": 50, "height": 50, "layer": 3, "onScreen": false},
                {"id": 23, "title": "Kestrovia Panel", "x": 5, "y": 5, "width": 60, "height": 40, "own": true}]
  })"));
  ASSERT_TRUE(desktop) << desktop.error().message;
  auto& d = **desktop;
  EXPECT_EQ(d.screen_names(), (std::map<std::uint32_t, std::string>{{5, "Studio"}}));
  auto windows = d.windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].owner, (ShareableApplication{501, "Editor"}));
  EXPECT_EQ(windows[0].frame, (CaptureRect{10, 20, 300, 200}));
  EXPECT_EQ(windows[1].layer, 3);
  EXPECT_FALSE(windows[1].on_screen);
  EXPECT_FALSE(windows[1].owner);
  EXPECT_FALSE(windows[1].title);
  auto scene = d.scene();
  ASSERT_EQ(scene.windows.size(), 3u);
  EXPECT_EQ(scene.windows[0].id, 23u);
  EXPECT_EQ(scene.windows[0].owner, (ShareableApplication{d.own_pid(), "Kestrovia"}));

  auto icon = d.application_icon(501, 64);
  ASSERT_TRUE(icon && icon->data);
  EXPECT_EQ(icon->width, 64u);
  EXPECT_EQ(icon->height, 64u);
  EXPECT_EQ(at(*icon, 63, 63), painted(Rgb8{0x33, 0x66, 0xcc}));
  EXPECT_FALSE(d.application_icon(502, 64));
  EXPECT_EQ(at(*d.application_icon(503, 16), 0, 0), painted(default_icon_colour(503)));
  EXPECT_TRUE(d.application_icon(d.own_pid(), 32));
  EXPECT_FALSE(d.application_icon(999, 64));
  EXPECT_TRUE(d.application_running(502));
  EXPECT_TRUE(d.application_running(d.own_pid()));
  EXPECT_FALSE(d.application_running(999));
  d.set_icon_fault(VirtualDesktop::BitmapFault::NoData);
  auto blank = d.application_icon(501, 64);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->data);

  for (const char* bad : {
           R"({"windows": [{"id": 1, "x": 0, "y": 0, "width": 10, "height": 10, "pid": 7}]})",
           R"({"windows": [{"id": 1, "x": 0, "y": 0, "width": 10, "height": 10},
                           {"id": 1, "x": 0, "y": 0, "width": 10, "height": 10}]})",
           R"({"windows": [{"x": 0, "y": 0, "width": 10, "height": 10}]})",
           R"({"applications": [{"pid": 1, "name": "A", "icon": "blue"}]})",
           R"({"windows": {}})",
       }) {
    auto r = VirtualDesktop::from_json(Json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, core::ErrorKind::Invalid);
    EXPECT_TRUE(r.error().message.starts_with("virtual desktop: ")) << r.error().message;
  }
}

TEST(VirtualDesktopConfig, TheBundleCarriesTheCaptureFacility) {
  auto desktop = std::make_shared<VirtualDesktop>();
  auto platform = desktop->bundle(desktop);
  EXPECT_EQ(platform.capture.get(), static_cast<ScreenCapture*>(desktop.get()));
  EXPECT_EQ(platform.capture->own_pid(), static_cast<std::int32_t>(::getpid()));
}

}  // namespace
}  // namespace kestrovia::platform
