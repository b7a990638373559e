// The places where the camera window, the camera bubble and the teleprompter were last left: read from
// the store and used by the window factory when it builds those windows.

#include "overlays/window_places.h"

#include <gtest/gtest.h>

#include "core/json_raw.h"
#include "support/test_app.h"

namespace kestrovia::overlays {
namespace {

using platform::PointF;
using platform::VirtualDesktop;
using testing::TestApp;

// ---- the readers --------------------------------------------------------------------------------

std::string stored(std::string_view key, std::string_view value) {
  // Wraps a value in a one-member object under the quoted key. The value is pasted in unparsed, so
  // malformed text reaches the readers as is; for example "null" gives {"<key>":null}.
  return "{" + core::json_string(key) + ":" + std::string(value) + "}";
}

TEST(WindowPlaces, ThePointAndTheFrameReadOnlyWhenEveryFieldIsAFiniteNumber) {
  struct Case {
    std::string value;
    std::optional<SavedFrame> frame;
  };
  // Valid cases: an exponent such as 1e2 reads as 100, member order does not matter, and an extra
  // member is ignored. A missing field, a string, a null, a duplicated key, an array or a bare
  // null each yields nothing.
  const Case cases[] = {
      {R"({"x":100,"y":120,"width":700,"height":500})", SavedFrame{100, 120, 700, 500}},
      {R"({"height":500.5,"width":700,"y":-120,"x":1e2,"extra":"kept out"})", SavedFrame{100, -120, 700, 500.5}},
      {R"({"x":100,"y":120,"width":700})", std::nullopt},
      {R"({"x":100,"y":120,"width":"700","height":500})", std::nullopt},
      {R"({"x":100,"y":120,"width":null,"height":500})", std::nullopt},
      {R"({"x":100,"x":101,"y":120,"width":700,"height":500})", std::nullopt},
      {R"([100,120,700,500])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(camera_window_frame_load(stored(kCameraWindowKey, c.value)), c.frame);
  }
  // A missing key and text that is not JSON both yield nothing rather than failing.
  EXPECT_EQ(camera_window_frame_load("{}"), std::nullopt);
  EXPECT_EQ(camera_window_frame_load("not json"), std::nullopt);
  // Another window's place is not this one's.
  EXPECT_EQ(camera_window_frame_load(stored(kCameraBubbleKey, R"({"x":1,"y":2,"width":3,"height":4})")), std::nullopt);

  // The bubble keeps only x and y, and fractions survive: 400.25 stays 400.25.
  EXPECT_EQ(bubble_position_load(stored(kCameraBubbleKey, R"({"x":300,"y":400.25})")), (SavedPoint{300, 400.25}));
  EXPECT_EQ(bubble_position_load(stored(kCameraBubbleKey, R"({"x":300})")), std::nullopt);
  EXPECT_EQ(bubble_position_load(stored(kCameraBubbleKey, R"({"x":300,"y":true})")), std::nullopt);
  EXPECT_EQ(bubble_position_load("{}"), std::nullopt);
}

TEST(WindowPlaces, TeleprompterFramesAreKeptPerDisplayAndABadEntrySpoilsOnlyItself) {
  // Keys are plain strings, a display name or a size alike; "Side" lacks fields and is dropped,
  // while the other two entries are kept.
  auto frames = teleprompter_frames_load(stored(
      kTeleprompterFramesKey,
      R"({"Main":{"x":10,"y":20,"width":600,"height":200},"1512x982":{"x":1,"y":2,"width":3,"height":4},"Side":{"x":"a"}})"));
  EXPECT_EQ(frames, (std::map<std::string, SavedFrame>{{"Main", {10, 20, 600, 200}}, {"1512x982", {1, 2, 3, 4}}}));
  // A missing key, an array in place of an object and unparsable text all give an empty map.
  EXPECT_TRUE(teleprompter_frames_load("{}").empty());
  EXPECT_TRUE(teleprompter_frames_load(stored(kTeleprompterFramesKey, "[1,2]")).empty());
  EXPECT_TRUE(teleprompter_frames_load("{").empty());
}

// ---- through the window factory -----------------------------------------------------------------

VirtualDesktop::Display display(double x, double y, double w, double h, double wx, double wy, double ww, double wh,
                                std::optional<std::string> name) {
  // Takes the full display frame first, then its work area.
  VirtualDesktop::Display d;
  d.name = std::move(name);
  d.x = x, d.y = y, d.width = w, d.height = h;
  d.work_x = wx, d.work_y = wy, d.work_width = ww, d.work_height = wh;
  return d;
}

// A 1920 x 1080 main display with a menu bar, the pointer on it.
std::shared_ptr<VirtualDesktop> one_display() {
  auto d = std::make_shared<VirtualDesktop>();
  d->set_displays({display(0, 0, 1920, 1080, 0, 25, 1920, 1055, "Main")});
  // The pointer at (500,500) lies on Main, which is what picks the teleprompter's saved frame.
  d->set_pointer(PointF{500, 500});
  return d;
}

class PlacesThroughTheFactory : public ::testing::Test {
 protected:
  // Goes through call_raw so the stored text is sent exactly as written. Because ASSERT_TRUE
  // returns only from this helper, a failed store does not end the test.
  void set(std::string_view key, std::string_view value) {
    auto r = app_.call_raw("home", "store_set", stored(key, value));
    ASSERT_TRUE(r.ok) << r.value.dump();
  }

  // Opens a window of the kind and answers its frame as the host lists it, then closes it again.
  Json open_and_close(const std::string& kind) {
    // Expects a window labelled with the kind itself. The frame is [x, y, width, height] and stays
    // null if no such window is listed.
    auto opened = app_.call("home", "window_open", {{"kind", kind}});
    EXPECT_TRUE(opened.ok) << opened.value.dump();
    Json frame;
    for (const auto& w : app_.windows()) {
      if (w["label"] == kind) frame = {w["x"], w["y"], w["width"], w["height"]};
    }
    // Destroying the window lets the next open build it again from the store.
    EXPECT_TRUE(app_.host().destroy(kind));
    return frame;
  }

  TestApp app_{{.desktop = one_display()}};
};

TEST_F(PlacesThroughTheFactory, TheCameraWindowOpensAtItsSavedFrameWhereItFits) {
  // 960x604 centred in the 1920x1055 work area that starts at y=25: x=(1920-960)/2=480,
  // y=25+(1055-604)/2=250.5.
  const Json fallback = {480, 250.5, 960, 604};  // centred in the work area
  EXPECT_EQ(open_and_close("camera"), fallback);
  set(kCameraWindowKey, R"({"x":100,"y":120,"width":700,"height":500})");
  EXPECT_EQ(open_and_close("camera"), (Json{100, 120, 700, 500}));
  // Wider than the work area, off every display, or not readable: the default.
  for (const char* bad :
       {R"({"x":0,"y":100,"width":2000,"height":500})", R"({"x":5000,"y":100,"width":700,"height":500})",
        R"({"x":100,"y":120,"width":700})", R"("100,120,700,500")"}) {
    SCOPED_TRACE(bad);
    set(kCameraWindowKey, bad);
    EXPECT_EQ(open_and_close("camera"), fallback);
  }
}

TEST_F(PlacesThroughTheFactory, TheBubbleOpensAtItsSavedPositionWhenItsCentreIsOnADisplay) {
  // x=1920-200-24=1696 and y=25+1055-200-24=856.
  const Json fallback = {1696, 856, 200, 200};  // bottom right of the work area, 24 points in
  EXPECT_EQ(open_and_close("bubble"), fallback);
  set(kCameraBubbleKey, R"({"x":300,"y":400})");
  EXPECT_EQ(open_and_close("bubble"), (Json{300, 400, 200, 200}));
  // At x=3000 the 200-wide bubble's centre is at 3100, beyond the 1920-wide display. A missing y
  // or a string x cannot be read.
  for (const char* bad : {R"({"x":3000,"y":400})", R"({"x":300})", R"({"x":"300","y":400})"}) {
    SCOPED_TRACE(bad);
    set(kCameraBubbleKey, bad);
    EXPECT_EQ(open_and_close("bubble"), fallback);
  }
}

TEST_F(PlacesThroughTheFactory, TheTeleprompterOpensAtTheFrameSavedForTheDisplayUnderThePointer) {
  // Centred: (1920-520)/2=700, and y=33 is 8 points below the work area's top at 25.
  const Json fallback = {700, 33, 520, 160};  // a strip across the top of the work area
  EXPECT_EQ(open_and_close("teleprompter"), fallback);
  set(kTeleprompterFramesKey, R"({"Main":{"x":100,"y":100,"width":600,"height":200}})");
  EXPECT_EQ(open_and_close("teleprompter"), (Json{100, 100, 600, 200}));
  // "Other" is not the display under the pointer, width 2000 does not fit, a lone x cannot be
  // read, and an array is not a map.
  for (const char* bad :
       {R"({"Other":{"x":100,"y":100,"width":600,"height":200}})",
        R"({"Main":{"x":100,"y":100,"width":2000,"height":200}})", R"({"Main":{"x":100}})", R"([])"}) {
    SCOPED_TRACE(bad);
    set(kTeleprompterFramesKey, bad);
    EXPECT_EQ(open_and_close("teleprompter"), fallback);
  }
}

}  // namespace
}  // namespace kestrovia::overlays
