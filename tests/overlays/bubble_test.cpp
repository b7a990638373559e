// The camera bubble's rule, its refresh and its move onto the recorded display; the teleprompter's window
// and its frames kept per display.

#include "overlays/bubble.h"

#include <thread>

#include <gtest/gtest.h>

#include "overlays/teleprompter.h"
#include "platform/virtual/virtual_desktop.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::overlays {
namespace {

using namespace std::chrono_literals;
using platform::VirtualDesktop;
using testing::TestApp;

// Two displays side by side. The built-in one has a 38-pixel bar at the top of its work area and
// is named; the second starts at x 1512, has no name, and its whole surface is work area.
std::shared_ptr<VirtualDesktop> displays_with_menu_bar() {
  auto d = std::make_shared<VirtualDesktop>();
  VirtualDesktop::Display a, b;
  a.id = 1, a.name = "Built-in", a.x = 0, a.y = 0, a.width = 1512, a.height = 982;
  a.work_x = 0, a.work_y = 38, a.work_width = 1512, a.work_height = 944;
  b.id = 2, b.x = 1512, b.y = 0, b.width = 1920, b.height = 1080;
  b.work_x = 1512, b.work_y = 0, b.work_width = 1920, b.work_height = 1080;
  d->set_displays({a, b});
  d->set_pointer(platform::PointF{500, 500});
  return d;
}

TestApp::Options options() {
  TestApp::Options o;
  o.desktop = displays_with_menu_bar();
  // A short quiet time lets the teleprompter's resting save happen within the test's wait.
  o.timings.teleprompter_quiet = 30ms;
  return o;
}

class BubbleTest : public ::testing::Test {
 protected:
  host::App& app() { return app_.application().app(); }
  void prefs(const std::string& value) {
    // The value is spliced into the JSON as raw text, so callers pass JSON literals. It is written
    // from the home window's store under the capture-preferences key.
    auto r = app_.call_raw("home", "store_set", R"({"kestrovia_capture_prefs":)" + value + "}");
    ASSERT_TRUE(r.ok) << r.value.dump();
  }
  bool wanted() {
    auto r = app_.call("home", "bubble_wanted");
    EXPECT_TRUE(r.ok) << r.value.dump();
    // Only a JSON true counts as wanted; any other answer is false.
    return r.value == true;
  }
  void open(const std::string& kind, const std::string& label, std::optional<std::string> query = std::nullopt) {
    auto r = app_.open(kind, label, std::move(query));
    ASSERT_TRUE(r.ok) << r.value.dump();
  }
  void close(const std::string& label) { ASSERT_TRUE(app_.host().destroy(label)); }

  TestApp app_{options()};
};

// Camera on while recording a display: the preferences under which the cases below want the
// bubble.
const std::string kCameraRecording = R"({"camera":{"on":true},"kind":"recording","mode":"display"})";

TEST_F(BubbleTest, NothingStoredNeverWantsTheBubble) {
  open("home", "home");
  open("recorder", "recorder");
  EXPECT_FALSE(wanted());
  // With no preferences stored the bubble is never wanted, not even with the recorder open, and
  // its window does not open.
  EXPECT_FALSE(app_.host().window("bubble"));
}

TEST_F(BubbleTest, HomeWithoutTheStudioPreparingAScreenRecordingWantsIt) {
  open("home", "home");
  open("studio", "studio");
  prefs(kCameraRecording);
  // The open studio holds the bubble back. Once the studio closes the rule says yes, but the
  // window opens only at the next preference write.
  EXPECT_FALSE(wanted());
  EXPECT_FALSE(app_.host().window("bubble"));
  close("studio");
  EXPECT_TRUE(wanted());
  // The write of the preferences refreshes: the bubble opens and every page hears it.
  prefs(kCameraRecording);
  EXPECT_TRUE(app_.host().window("bubble"));
  EXPECT_TRUE(app_.wait_for_event("home", "bubble://wanted"));
  EXPECT_EQ(app_.events("home").back().payload, true);
  // Recording the camera alone, turning the camera off, or an open camera window each make the
  // bubble unwanted again.
  prefs(R"({"camera":{"on":true},"kind":"recording","mode":"camera"})");
  EXPECT_FALSE(wanted());
  prefs(R"({"camera":{"on":false},"kind":"recording","mode":"display"})");
  EXPECT_FALSE(wanted());
  prefs(kCameraRecording);
  open("camera", "camera");
  EXPECT_FALSE(wanted());
}

TEST_F(BubbleTest, AnAreaPickerThatRecordsWantsItAlone) {
  prefs(kCameraRecording);
  // An area picker whose flow is "choose" counts alone, with no home window open. The "%26" inside
  // the title does not split the query. A "shot" flow does not count.
  open("region", "region-2", "mode=x&flow=choose&title=a%26b");
  EXPECT_TRUE(wanted());
  close("region-2");
  open("region", "region-2", "flow=shot");
  EXPECT_FALSE(wanted());
}

TEST_F(BubbleTest, ASettingUpWindowCountsOnlyWhileItIsOpen) {
  prefs(kCameraRecording);
  open("settings", "settings");
  EXPECT_FALSE(wanted());
  // A settings window counts only after it reports that it is setting up. Closing it clears that,
  // and a reopened one starts not counting.
  ASSERT_TRUE(app_.call("settings", "bubble_setting_up", {{"open", true}}).ok);
  EXPECT_TRUE(wanted());
  close("settings");
  EXPECT_FALSE(wanted());
  open("settings", "settings");
  EXPECT_FALSE(wanted());
}

TEST_F(BubbleTest, ARecordingOnAnotherDisplayBringsTheBubbleOverAndPutsItBack) {
  open("bubble", "bubble");
  ASSERT_TRUE(app_.host().set_position("bubble", {100, 100}));
  // Recording display 2 moves the bubble 224 in from the right and bottom of that display's work
  // area: x = 1512 + 1920 − 224 = 3208, y = 1080 − 224 = 856. bubble_put_back restores the place
  // it had before, (100, 100).
  bubble_bring_to_display(app(), capture::TargetKind::Display, 2);
  auto at = app_.host().window("bubble")->position;
  ASSERT_TRUE(at);
  EXPECT_DOUBLE_EQ(at->x, 1512 + 1920 - 224);
  EXPECT_DOUBLE_EQ(at->y, 1080 - 224);
  bubble_put_back(app());
  EXPECT_DOUBLE_EQ(app_.host().window("bubble")->position->x, 100);
  EXPECT_DOUBLE_EQ(app_.host().window("bubble")->position->y, 100);

  // A recording of the display that already shows the bubble moves nothing, then or at its end.
  bubble_bring_to_display(app(), capture::TargetKind::Display, 1);
  bubble_put_back(app());
  EXPECT_DOUBLE_EQ(app_.host().window("bubble")->position->x, 100);
}

TEST(UrlQuery, FormDataAfterLeadingQuestionMarks) {
  // Extra leading '?' are skipped. Keys are matched after decoding, so "fl%6Fw" is "flow", and '+'
  // in a value becomes a space. An encoded '=' inside another value is not a key. A URL with no
  // query gives nullopt.
  EXPECT_EQ(url_query_value("app://x/region.html??a=1&flow=record", "flow"), "record");
  EXPECT_EQ(url_query_value("app://x/region.html?title=flow%3Dchoose", "flow"), std::nullopt);
  EXPECT_EQ(url_query_value("app://x/region.html?fl%6Fw=ch+oose", "flow"), "ch oose");
  EXPECT_EQ(url_query_value("app://x/region.html", "flow"), std::nullopt);
}

// ---- the teleprompter ----------------------------------------------------------------------------

TEST_F(BubbleTest, TheTeleprompterOpensClosesAndTellsEveryWindow) {
  open("home", "home");
  // Closing when no teleprompter is open still succeeds and answers null.
  auto closed = app_.call("home", "teleprompter_close");
  ASSERT_TRUE(closed.ok);
  EXPECT_TRUE(closed.value.is_null());
  auto opened = app_.call("home", "teleprompter_open");
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_TRUE(app_.host().window("teleprompter"));
  ASSERT_TRUE(app_.wait_for_event("home", "teleprompter://open"));
  EXPECT_EQ(app_.events("home").back().payload, true);
  EXPECT_EQ(app_.call("home", "window_is_open", {{"kind", "teleprompter"}}).value, true);
  ASSERT_TRUE(app_.call("home", "teleprompter_close").ok);
  ASSERT_TRUE(app_.wait_for_event("home", "teleprompter://open", 2));
  EXPECT_EQ(app_.events("home").back().payload, false);
}

TEST_F(BubbleTest, FramesAreKeptPerDisplayInKeyOrder) {
  // A named display is keyed by its name; the unnamed one by its size. A second store for
  // "Built-in" replaces the first. The keys come out sorted, so "1920x1080" precedes "Built-in",
  // and whole numbers are written with ".0".
  ASSERT_TRUE(teleprompter_store_frame(app(), "Built-in", {496, 46, 520, 160}));
  ASSERT_TRUE(teleprompter_store_frame(app(), "1920x1080", {2000, 8, 520, 160}));
  ASSERT_TRUE(teleprompter_store_frame(app(), "Built-in", {10, 46, 520, 160.5}));
  auto text = load_stored_place(app(), kTeleprompterFramesKey);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"kestrovia_teleprompter_frames":{"1920x1080":{"x":2000.0,"y":8.0,"width":520.0,"height":160.0},)"
                   R"("Built-in":{"x":10.0,"y":46.0,"width":520.0,"height":160.5}}})");
}

TEST_F(BubbleTest, AMovedTeleprompterIsSavedOnceItRests) {
  ASSERT_TRUE(app_.call("home", "teleprompter_open").ok);
  // Five moves onto display 2 go from x 1600 to 1604, each faster than the 30ms quiet time.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(app_.host().user_move("teleprompter", {1600.0 + i, 20}));
  // On a busy machine the moves may come far enough apart for a place on the way to rest and be saved
  // first: what counts is that the last place is the one kept.
  std::optional<std::map<std::string, SavedFrame>> frames;
  EXPECT_TRUE(testing::eventually([&] {
    auto text = load_stored_place(app(), kTeleprompterFramesKey);
    if (text) frames = teleprompter_frames_load(*text);
    // Polls until one frame, keyed by display 2's size, holds the final x of 1604.
    return frames && frames->size() == 1 && frames->begin()->second.x == 1604;
  }));
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(frames->begin()->first, "1920x1080");
  EXPECT_DOUBLE_EQ(frames->begin()->second.x, 1604);
}

}  // namespace
}  // namespace kestrovia::overlays
