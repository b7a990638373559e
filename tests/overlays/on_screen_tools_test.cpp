/*
 * Tests the on-screen overlay tools: the query strings built for the picker and area-picker pages,
 * the per-display overlay windows opened and closed by calls from the "home" window, hit testing
 * for the window picker, and the outline watcher that reports a target window's frame as events.
 * Every call goes through a testing::TestApp, which opens labelled windows and lets a test read
 * their URLs, options and emitted events. The hit-test and outline tests run against a
 * VirtualDesktop holding three windows of one application. The outline test shortens the watcher's
 * polling period through its WatchState before starting it, so that reports arrive within the
 * test's waits.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "host/app_process.h"
#include "overlays/on_screen_tools.h"
#include "platform/virtual/virtual_desktop.h"
#include "support/test_app.h"
#include "support/eventually.h"

namespace kestrovia::overlays {
namespace {

using platform::ShareableApplication;
using platform::ShareableWindow;
using platform::VirtualDesktop;

// Answers the part of the window's URL after the first '?', an empty string when there is none,
// and "<no window>" when the label is not open, so a missing window fails an EXPECT_EQ with a
// readable value instead of dereferencing null.
std::string query_of(testing::TestApp& app, const std::string& label) {
  auto w = app.window(label);
  if (!w) return "<no window>";
  auto q = w->url.find('?');
  return q == std::string::npos ? std::string() : w->url.substr(q + 1);
}

// Two displays in the two accepted shapes: an object with named fields, and an array read as [id,
// x, y, width, height]. The second sits right of the first at x=1440 with y=12.5, so a fractional
// coordinate must reach the query unchanged.
Json two_displays_json() {
  return Json::array(
      {Json{{"id", 1}, {"x", 0}, {"y", 0}, {"width", 1440}, {"height", 900}}, Json::array({2, 1440, 12.5, 1512, 982})});
}

TEST(OnScreenTools, QueriesAndTheirValues) {
  // The braces give id, x, y, width and height in that order, as the expected query shows.
  CoverDisplay d{2, 0, 0, 1512, 982};
  // With both flags false, includeOwnWindows is still written out as false, while focus=1 is left
  // out entirely.
  EXPECT_EQ(picker_query(d, "screenshot", false, false),
            "display=2&capture=screenshot&includeOwnWindows=false&x=0&y=0&w=1512&h=982");
  // Plain decimals only, however large or small: the pages do not read exponents.
  CoverDisplay far{3, 1e21, 1e-7, 1440, 12.5};
  EXPECT_EQ(picker_query(far, "screenshot", true, true),
            "display=3&capture=screenshot&includeOwnWindows=true&x=1000000000000000000000&y=0.0000001&w=1440&h=12.5"
            "&focus=1");
  // Negative and huge values are written in full as well: -2.5e-5 becomes -0.000025 and 3e20
  // becomes a 21-digit integer.
  EXPECT_EQ(region_query(CoverDisplay{3, -2.5e-5, 3e20, 1512, 982}, "choose", false, false),
            "display=3&flow=choose&x=-0.000025&y=300000000000000000000&w=1512&h=982");
  // Another program's text can never add or change members of the query.
  EXPECT_EQ(region_query(d, "record&focus=1#x", true, false),
            "display=2&flow=record%26focus%3D1%23x&x=0&y=0&w=1512&h=982&blind=1");
}

// Pickers are labelled "picker-<display id>". Closing them removes those windows and leaves
// "region", whose label lacks the hyphen.
TEST(OnScreenTools, PickersOpenOnEveryDisplayAndCloseByPrefix) {
  testing::TestApp app;
  ASSERT_TRUE(app.open("home", "home").ok);
  ASSERT_TRUE(app.open("home", "region").ok);  // no hyphen: never closed by the pickers
  // focusDisplayId 2 names the second display, so only picker-2 is focused and gets the trailing
  // focus=1.
  auto opened = app.call("home", "picker_open",
                         {{"displays", two_displays_json()}, {"captureKind", "recording"}, {"focusDisplayId", 2}});
  ASSERT_TRUE(opened.ok) << opened.error_text();
  EXPECT_EQ(query_of(app, "picker-1"), "display=1&capture=recording&includeOwnWindows=false&x=0&y=0&w=1440&h=900");
  EXPECT_EQ(query_of(app, "picker-2"),
            "display=2&capture=recording&includeOwnWindows=false&x=1440&y=12.5&w=1512&h=982&focus=1");
  // Overlays never take the focus from the application being captured.
  EXPECT_FALSE(app.window("picker-1")->options.focused);
  EXPECT_TRUE(app.window("picker-2")->options.focused);

  EXPECT_TRUE(app.call("home", "picker_close_all").ok);
  EXPECT_FALSE(app.window("picker-1"));
  EXPECT_FALSE(app.window("picker-2"));
  EXPECT_TRUE(app.window("region"));
  // Here a display array has only two members and the capture kind is "x"; together they make
  // picker_open fail.
  EXPECT_FALSE(
      app.call("home", "picker_open", {{"displays", Json::array({Json::array({1, 2})})}, {"captureKind", "x"}}).ok);
}

// Each region_open replaces the previous set of area pickers rather than adding to it.
TEST(OnScreenTools, AreaPickersReplaceTheSetAndKeepOneOnRequest) {
  testing::TestApp app;
  ASSERT_TRUE(app.open("home", "home").ok);
  ASSERT_TRUE(app.call("home", "region_open",
                       {{"displays", two_displays_json()}, {"flow", "record"}, {"blind", true}, {"focusDisplayId", 2}})
                  .ok);
  // blind=1 comes after the frame, and focus=1, when present, comes last.
  EXPECT_EQ(query_of(app, "region-1"), "display=1&flow=record&x=0&y=0&w=1440&h=900&blind=1");
  EXPECT_EQ(query_of(app, "region-2"), "display=2&flow=record&x=1440&y=12.5&w=1512&h=982&blind=1&focus=1");
  // No listed focus display: the first one gets it.
  ASSERT_TRUE(
      app.call("home", "region_open", {{"displays", two_displays_json()}, {"flow", "choose"}, {"focusDisplayId", 9}})
          .ok);
  // Display 9 is not listed, so region-1, the first display, carries focus=1.
  EXPECT_EQ(query_of(app, "region-1"), "display=1&flow=choose&x=0&y=0&w=1440&h=900&focus=1");
  // The except label is kept while every other area picker is closed.
  EXPECT_TRUE(app.call("home", "region_close_all", {{"except", "region-2"}}).ok);
  EXPECT_FALSE(app.window("region-1"));
  EXPECT_TRUE(app.window("region-2"));
  // An empty display list still succeeds and closes the set that was open, region-2 included.
  ASSERT_TRUE(app.call("home", "region_open", {{"displays", Json::array()}, {"flow", "record"}}).ok);
  EXPECT_FALSE(app.window("region-2"));
}

// Three windows of application 4242. Menu, a 300x30 strip, is the only one with a nonzero fourth
// field, and the hit test skips it. Front lies at (100,100) with size 200x100. Back covers (0,0)
// to (800,600).
std::shared_ptr<VirtualDesktop> three_windows() {
  auto desktop = std::make_shared<VirtualDesktop>();
  desktop->set_applications({{4242, "Reader", std::nullopt}});
  ShareableApplication owner{4242, "Reader"};
  desktop->set_windows({ShareableWindow{30, {0, 0, 300, 30}, "Menu", 25, true, owner},
                        ShareableWindow{10, {100, 100, 200, 100}, "Front", 0, true, owner},
                        ShareableWindow{20, {0, 0, 800, 600}, "Back", 0, true, owner}});
  return desktop;
}

// The point is accepted as an object or as an [x, y] array; the edges are tested on Front.
TEST(OnScreenTools, HitTestTakesTheFirstOrdinaryWindowUnderThePoint) {
  testing::TestApp::Options o;
  o.desktop = three_windows();
  testing::TestApp app(o);
  ASSERT_TRUE(app.open("home", "home").ok);
  // Answers the error text if the call fails, null when nothing is hit, otherwise the hit window's
  // id.
  auto id_at = [&](Json point) -> Json {
    auto r = app.call("home", "window_picker_hit_test", {{"point", point}});
    if (!r.ok) return r.error_text();
    return r.value.is_null() ? Json(nullptr) : r.value["id"];
  };
  // (10,10) lies inside Menu, but the pick goes to Back, which is under it.
  EXPECT_EQ(id_at({{"x", 10}, {"y", 10}}), 20);   // the menu above is not a pick
  EXPECT_EQ(id_at(Json::array({100, 100})), 10);  // left and top edges are inside
  // 300 = 100 + 200 is Front's right edge, so the point falls through to Back.
  EXPECT_EQ(id_at(Json::array({300, 150})), 20);  // the right edge is outside
  // (900,700) lies beyond Back's 800x600, so no window is hit.
  EXPECT_EQ(id_at(Json::array({900, 700})), nullptr);
}

std::vector<Json> frames(testing::TestApp& app) {
  std::vector<Json> out;
  for (const auto& e : app.events("outline")) {
    if (e.name == "outline://frame") out.push_back(e.payload);
  }
  return out;
}

TEST(OnScreenTools, OutlineReportsFrontmostCoveredAndGone) {
  auto desktop = three_windows();
  testing::TestApp::Options o;
  o.desktop = desktop;
  testing::TestApp app(o);
  ASSERT_TRUE(app.open("outline", "outline").ok);
  // A 20 ms polling period makes the watcher report quickly enough for the waits below.
  app.application().app().states.try_get<WatchState>()->period = std::chrono::milliseconds(20);
  ASSERT_TRUE(app.call("outline", "outline_watch_start", {{"targetId", 10}}).ok);
  ASSERT_TRUE(app.wait_for_event("outline", "outline://frame"));
  // Front is on top, so the first report carries its frame with frontmost true.
  EXPECT_EQ(frames(app).front(), (Json{{"frame", {{"x", 100}, {"y", 100}, {"width", 200}, {"height", 100}}},
                                       {"frontmost", true},
                                       {"gone", false}}));
  // Retargeted to the covered window.
  ASSERT_TRUE(app.call("outline", "outline_watch_start", {{"targetId", 20}}).ok);
  const auto before = frames(app).size();
  // Waits for one more frame than already seen, so a report from the earlier target cannot satisfy
  // it.
  ASSERT_TRUE(app.wait_for_event("outline", "outline://frame", before + 1));
  // For Back, which Front covers, the expected payload has no frame member at all.
  EXPECT_EQ(frames(app).back(), (Json{{"frontmost", false}, {"gone", false}}));
  // Gone: the last report.
  desktop->set_windows({});
  // Removing every window makes the watcher report gone; eventually keeps polling until the last
  // frame says so.
  kestrovia::testing::eventually([&] { return frames(app).back() == Json{{"frontmost", false}, {"gone", true}}; });
  const auto seen = frames(app);
  EXPECT_EQ(seen.back(), (Json{{"frontmost", false}, {"gone", true}}));
  // 100 ms is five polling periods. No frame arrives after gone, so gone is the final report.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(frames(app).size(), seen.size());
  EXPECT_TRUE(app.call("outline", "outline_watch_stop").ok);
}

}  // namespace
}  // namespace kestrovia::overlays
