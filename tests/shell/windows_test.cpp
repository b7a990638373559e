/*
 * Tests how the shell opens, reuses and places its windows. Each test either asks a TestApp to run
 * the page call window_open, which runs over a VirtualDesktop of fake displays and a pointer, or
 * calls the pure helpers parse_frame_query, place_clear_of, teleprompter_default_frame and
 * same_page directly. Results are read back from the host's window list (label, url, title, flags,
 * geometry) or from the full url of a live window. WindowHooks callbacks are swapped in before a
 * window opens, to record the side effects the factory triggers and to feed saved frames into the
 * placement rules. Most tests use one app for several opens, so a case that must build a fresh
 * window destroys the previous one first.
 */
#include "page_api/windows.h"

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

using platform::PointF;
using platform::VirtualDesktop;
using testing::TestApp;

// Prefix of every full window url that url_of returns; the listing's url field holds only the page
// path (see the about and kind checks).
constexpr const char* kOrigin = "kestrovia://localhost/";

// Takes the full display frame first, then its work area. A display without a name is looked up by
// its logical size in the teleprompter test.
VirtualDesktop::Display display(double x, double y, double w, double h, double wx, double wy, double ww, double wh,
                                std::optional<std::string> name = std::nullopt) {
  VirtualDesktop::Display d;
  d.name = std::move(name);
  d.x = x, d.y = y, d.width = w, d.height = h;
  d.work_x = wx, d.work_y = wy, d.work_width = ww, d.work_height = wh;
  return d;
}

// The main display with a menu bar: 1920 x 1080, work area 1920 x 1055 at (0, 25).
VirtualDesktop::Display main_display() { return display(0, 0, 1920, 1080, 0, 25, 1920, 1055, "Main"); }

// Returned as a shared_ptr so that a test can keep it and move the pointer after the app has
// started, as the teleprompter test does.
std::shared_ptr<VirtualDesktop> desktop(std::vector<VirtualDesktop::Display> displays, std::optional<PointF> pointer) {
  auto d = std::make_shared<VirtualDesktop>();
  d->set_displays(std::move(displays));
  d->set_pointer(pointer);
  return d;
}

// Calls window_open as the home page. A query of nullopt omits the key, while an empty string
// sends "", and the two behave differently on an open window.
testing::CallResult window_open(TestApp& app, const std::string& kind, std::optional<std::string> query = std::nullopt) {
  Json args = {{"kind", kind}};
  if (query) args["query"] = *query;
  return app.call("home", "window_open", args);
}

// The window as the host lists it; null when no window has the label.
Json listed(TestApp& app, const std::string& label) {
  // Linear scan of the host's list; labels are unique, so the first match is the window.
  for (const auto& w : app.windows()) {
    if (w["label"] == label) return w;
  }
  return nullptr;
}

// The full url including origin, query and fragment. The placeholder can never equal an expected
// url, so a missing window fails the comparison instead of crashing.
std::string url_of(TestApp& app, const std::string& label) {
  auto w = app.window(label);
  return w ? w->url : "<no window>";
}

// The WindowHooks live in the application's state store; tests overwrite single callbacks and the
// factory calls whatever is set at the time of the next open.
WindowHooks& hooks(TestApp& app) { return *app.application().app().states.try_get<WindowHooks>(); }

// Compares through Json, so coordinates such as 136.5 must match exactly; the dump is printed on
// failure to show the whole listing.
void expect_frame(const Json& w, double x, double y, double width, double height) {
  ASSERT_TRUE(w.is_object());
  EXPECT_EQ(w["x"], Json(x)) << w.dump();
  EXPECT_EQ(w["y"], Json(y)) << w.dump();
  EXPECT_EQ(w["width"], Json(width)) << w.dump();
  EXPECT_EQ(w["height"], Json(height)) << w.dump();
}

// A null x and y mean the host was given no position, for example a framed kind whose query did
// not parse; width and height must then be the kind's defaults.
void expect_unplaced(const Json& w, double width, double height) {
  ASSERT_TRUE(w.is_object());
  EXPECT_EQ(w["x"], Json(nullptr)) << w.dump();
  EXPECT_EQ(w["y"], Json(nullptr)) << w.dump();
  EXPECT_EQ(w["width"], Json(width)) << w.dump();
  EXPECT_EQ(w["height"], Json(height)) << w.dump();
}

// ---- the 21 kinds -------------------------------------------------------------------------------

struct KindRow {
  // The label equals the kind except for scrollPreview, whose label is scroll-preview.
  std::string kind, label, page, title;
  Json geometry;  // width, height and, when given, minWidth, minHeight, x, y
  Json flags;     // the options that differ from those of every new window
};

// Flags shared by borderless, transparent, always-on-top panels. The extra options are merged over
// them, so a row can turn one back, as the teleprompter does with resizable.
Json clear_panel(Json extra) {
  Json f = {{"resizable", false},
            {"decorated", false},
            {"transparent", true},
            {"alwaysOnTop", true},
            {"background", "rgba(0, 0, 0, 0)"}};
  f.merge_patch(extra);
  return f;
}

// Baseline every listing is compared against after the row's flags are merged in. Under
// merge-patch rules a null in a row would delete a key rather than set it to null, so the rows
// never use null.
const Json kNewWindowFlags = {
    {"resizable", true},      {"minimizable", true},
    {"maximizable", true},    {"decorated", true},
    {"focus", true},          {"transparent", false},
    {"alwaysOnTop", false},   {"visibleOnAllWorkspaces", false},
    {"shadow", true},         {"acceptFirstMouse", false},
    {"backgroundThrottling", true}, {"tabbing", true},
    {"dragDrop", false},      {"background", "rgba(30, 30, 30, 255)"},
    {"titleBar", "visible"},  {"hiddenTitle", false},
    {"fullSizeContent", false}, {"trafficLights", nullptr},
    {"effect", nullptr},      {"centered", false},
    {"maximized", false},     {"ignoreMouse", false},
};

// One row per kind, 21 in all, in an order that keeps every label distinct so all windows can stay
// open together in the first test.
std::vector<KindRow> kind_rows() {
  const Json titled = {{"titleBar", "transparent"}, {"hiddenTitle", true}, {"fullSizeContent", true}};
  // Takes base by value, so the shared titled set is copied for each row that extends it.
  auto with = [](Json base, const Json& extra) {
    base.merge_patch(extra);
    return base;
  };
  // Placed by the rules on the main display: settings (S), panel (P), bubble (B), camera (C) and
  // teleprompter (T); the centred ones are placed by the host.
  return {
      {"home", "home", "windows/home.html", "Kestrovia", {{"width", 540}, {"height", 700}},
       with(titled, {{"resizable", false}, {"trafficLights", {{"x", 16}, {"y", 20}}}, {"acceptFirstMouse", true},
                     {"centered", true}})},
      {"settings", "settings", "windows/settings.html", "Settings",
       {{"width", 960}, {"height", 800}, {"minWidth", 800}, {"minHeight", 600}, {"x", 480}, {"y", 136.5}},
       Json::object()},
      {"studio", "studio", "index.html", "Kestrovia",
       {{"width", 1440}, {"height", 900}, {"minWidth", 1024}, {"minHeight", 680}},
       {{"backgroundThrottling", false}, {"centered", true}}},
      {"recorder", "recorder", "windows/recorder.html", "Kestrovia",
       {{"width", 1100}, {"height", 760}, {"minWidth", 900}, {"minHeight", 640}}, {{"centered", true}}},
      {"region", "region", "windows/region.html", "Kestrovia Panel",
       {{"width", 1920}, {"height", 1055}, {"x", 0}, {"y", 25}},
       clear_panel({{"focus", false}, {"acceptFirstMouse", true}, {"maximized", true}})},
      {"permissions", "permissions", "windows/permissions.html", "Kestrovia", {{"width", 560}, {"height", 640}},
       {{"resizable", false}, {"centered", true}}},
      {"panel", "panel", "windows/panel.html", "Kestrovia Panel",
       {{"width", 280}, {"height", 38}, {"x", 820}, {"y", 1018}},
       clear_panel({{"focus", false}, {"acceptFirstMouse", true}})},
      {"worker", "worker", "windows/worker.html", "Kestrovia Overlay", {{"width", 1}, {"height", 1}},
       {{"resizable", false}, {"decorated", false}, {"focus", false}}},
      {"agent", "agent", "windows/agent.html", "Kestrovia Overlay", {{"width", 1}, {"height", 1}},
       {{"resizable", false}, {"decorated", false}, {"backgroundThrottling", false}, {"focus", false}}},
      {"bubble", "bubble", "windows/bubble.html", "Kestrovia Panel",
       {{"width", 200}, {"height", 200}, {"x", 1696}, {"y", 856}},
       clear_panel({{"visibleOnAllWorkspaces", true}, {"acceptFirstMouse", true}})},
      {"outline", "outline", "windows/outline.html", "Kestrovia Panel", {{"width", 1}, {"height", 1}},
       clear_panel({{"focus", false}, {"ignoreMouse", true}})},
      {"picker", "picker", "windows/picker.html", "Kestrovia Panel", {{"width", 1}, {"height", 1}},
       clear_panel({{"focus", false}, {"acceptFirstMouse", true}})},
      // At the bottom-left corner of the work area of the display under the pointer.
      {"tray", "tray", "windows/tray.html", "Kestrovia Panel", {{"x", 24}, {"y", 808}, {"width", 260}, {"height", 248}},
       clear_panel({{"acceptFirstMouse", true}, {"effect", "hud-window, active, radius 12"}})},
      {"scroll", "scroll", "windows/scroll.html", "Kestrovia Panel", {{"width", 280}, {"height", 38}},
       clear_panel({{"focus", false}, {"acceptFirstMouse", true}})},
      {"scrollPreview", "scroll-preview", "windows/scroll-preview.html", "Kestrovia Panel",
       {{"width", 162}, {"height", 240}}, clear_panel({{"focus", false}, {"ignoreMouse", true}})},
      {"countdown", "countdown", "windows/countdown.html", "Kestrovia Panel", {{"width", 260}, {"height", 260}},
       clear_panel({{"focus", false}, {"shadow", false}, {"ignoreMouse", true}, {"centered", true}})},
      {"ink", "ink", "windows/ink.html", "Kestrovia Panel", {{"width", 1}, {"height", 1}},
       clear_panel({{"focus", false}, {"acceptFirstMouse", true}, {"ignoreMouse", true}})},
      {"camera", "camera", "windows/camera.html", "Camera only",
       {{"width", 960}, {"height", 604}, {"minWidth", 640}, {"minHeight", 420}, {"x", 480}, {"y", 250.5}},
       {{"acceptFirstMouse", true}}},
      {"update", "update", "windows/update.html", "Software Update", {{"width", 440}, {"height", 160}},
       with(titled, {{"resizable", false}, {"centered", true}})},
      {"about", "about", "windows/about.html", "About Kestrovia", {{"width", 300}, {"height", 300}},
       with(titled, {{"resizable", false}, {"minimizable", false}, {"maximizable", false}, {"centered", true}})},
      {"teleprompter", "teleprompter", "windows/teleprompter.html", "Kestrovia Panel",
       {{"width", 520}, {"height", 160}, {"minWidth", 320}, {"minHeight", 96}, {"x", 700}, {"y", 33}},
       clear_panel({{"resizable", true},
                    {"focus", false},
                    {"visibleOnAllWorkspaces", true},
                    {"acceptFirstMouse", true}})},
  };
}

// Opens every kind once on a single 1920 x 1080 display with the pointer at its centre, and
// compares the listing with the row.
TEST(WindowKinds, EachKindOpensWithItsLabelPageTitleAndOptions) {
  TestApp app({.desktop = desktop({main_display()}, PointF{960, 540})});
  auto rows = kind_rows();
  std::set<std::string> kinds;
  for (const auto& row : rows) kinds.insert(row.kind);
  // Ties the table to kWindowKindNames, so a kind added without a row, or a row for a kind that
  // does not exist, fails here.
  EXPECT_EQ(kinds, std::set<std::string>(kWindowKindNames.begin(), kWindowKindNames.end()));

  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    auto opened = window_open(app, row.kind);
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    // A successful open answers null rather than the window description.
    EXPECT_EQ(opened.value, Json(nullptr));
    Json w = listed(app, row.label);
    ASSERT_TRUE(w.is_object()) << "no window " << row.label;

    EXPECT_EQ(w["kind"], row.kind);
    EXPECT_EQ(w["url"], row.page);
    EXPECT_EQ(w["title"], row.title);
    // The panel field is expected exactly for rows titled "Kestrovia Panel", so title and
    // panel-ness must change together.
    EXPECT_EQ(w["panel"], row.title == "Kestrovia Panel");
    EXPECT_EQ(w["visible"], false);  // every page shows its own window
    EXPECT_EQ(w["focused"], false);

    Json flags = kNewWindowFlags;
    flags.merge_patch(row.flags);
    Json actual_flags = w["flags"];
    // initScript depends on the accent_script hook and is checked in the hooks test, so it is
    // removed before the exact comparison.
    actual_flags.erase("initScript");
    EXPECT_EQ(actual_flags, flags);

    // Centred kinds are placed by the host, so only the presence of a numeric x and y is checked
    // for them.
    bool centred = flags["centered"] == true;
    for (const char* key : {"width", "height", "minWidth", "minHeight", "x", "y"}) {
      std::string k = key;
      if (centred && (k == "x" || k == "y")) {
        EXPECT_TRUE(w[k].is_number()) << k;
        continue;
      }
      // A key the row does not give must be null in the listing; worker, for example, must report
      // no minWidth and no x.
      EXPECT_EQ(w[k], row.geometry.value(k, Json(nullptr))) << k;
    }
  }
  // 21 opens with 21 distinct labels leave exactly 21 windows, so no kind built a second window.
  EXPECT_EQ(app.windows().size(), rows.size());
}

TEST(WindowKinds, FactoryTellsTheOtherSubsystemsForTheRightKinds) {
  TestApp app({.desktop = desktop({main_display()}, PointF{960, 540})});
  std::mutex mutex;
  std::set<std::string> calls;
  // Hooks may run on another thread, so every recorded call goes through the mutex into a set;
  // order and repeats do not matter.
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    calls.insert(std::move(what));
  };
  auto& h = hooks(app);
  h.dock_show = [&](bool shown) { note(shown ? "dock" : "dock off"); };
  h.fullscreen_panel_apply = [&](const std::string&) { note("fullscreen"); };
  // Returning a position here overrides the tray's rule-based place; the listing check below
  // expects 50, 60.
  h.tray_place = [&]() -> std::optional<host::Position> {
    note("tray_place");
    return host::Position{50, 60};
  };
  h.tray_follow = [&] { note("tray_follow"); };
  h.hide_window_buttons = [&](const std::string&) { note("buttons"); };
  h.note_own_window = [&](const std::string&) { note("own"); };
  h.bubble_refresh = [&] { note("bubble"); };
  h.apply_theme = [&](WindowKind, const std::string&) { note("theme"); };
  // A non-empty script makes the factory give home an initScript, checked as true below.
  h.accent_script = [] { return std::string("document.documentElement.style.setProperty('--accent', 'red')"); };

  using S = std::set<std::string>;
  // Regular kinds show the Dock, register as one of our windows and get a theme; panels only get
  // the fullscreen treatment.
  const S regular = {"dock", "own", "theme"};
  const S panel = {"fullscreen"};
  auto plus = [](S a, const S& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // Per kind, the exact set of hook calls on the first open. Worker and agent call none, and
  // camera differs from regular by bubble and the missing own.
  const std::vector<std::pair<std::string, S>> expected = {
      {"home", plus(regular, {"bubble"})},
      {"settings", regular},
      {"studio", plus(regular, {"bubble"})},
      {"recorder", plus(regular, {"bubble"})},
      {"region", plus(panel, {"bubble"})},
      {"permissions", regular},
      {"panel", panel},
      {"worker", {}},
      {"agent", {}},
      {"bubble", panel},
      {"outline", panel},
      {"picker", panel},
      {"tray", plus(panel, {"tray_place", "tray_follow", "own"})},
      {"scroll", panel},
      {"scrollPreview", panel},
      {"countdown", panel},
      {"ink", panel},
      {"camera", {"dock", "theme", "bubble"}},
      {"update", plus(regular, {"buttons"})},
      {"about", regular},
      {"teleprompter", panel},
  };
  auto take = [&] {
    app.on_main([] {});  // the steps posted to the main thread have run
    std::lock_guard lock(mutex);
    // Taking and emptying the set keeps each kind's calls separate from the next kind's.
    return std::exchange(calls, {});
  };
  for (const auto& [kind, want] : expected) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(window_open(app, kind).ok);
    EXPECT_EQ(take(), want);
  }
  Json tray = listed(app, "tray");
  EXPECT_EQ(tray["x"], 50);
  EXPECT_EQ(tray["y"], 60);
  EXPECT_EQ(listed(app, "home")["flags"]["initScript"], true);

  // Asked again: the Dock icon for the regular kinds, the tray follows, nothing else is redone.
  for (const auto& [kind, first_time] : expected) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(window_open(app, kind).ok);
    // On a second open only regular kinds re-show the Dock, and the tray places and follows again;
    // the other calls, including theme and bubble, are not repeated.
    S want = first_time.contains("dock") ? S{"dock"} : kind == "tray" ? S{"tray_place", "tray_follow"} : S{};
    EXPECT_EQ(take(), want);
  }
}

// ---- frame queries ------------------------------------------------------------------------------

TEST(FrameQuery, ParsesAllFourKeysOrNothing) {
  struct Case {
    std::optional<std::string> query;
    std::optional<Frame> frame;
  };
  // Every accepting case parses to this frame or to the one given inline.
  const Frame f{10, 20, 300, 200};
  // The cases pin the parser's rules: leading question marks are stripped, only the one-letter
  // lowercase keys x, y, w and h count, and the last value for a key wins even after an invalid
  // one. Signs, exponents and bare decimal points are accepted. Spaces, hex, an extra "=",
  // infinity, NaN and overflow (1e999) reject the whole frame, as do a missing key and a width or
  // height below 1.
  const Case cases[] = {
      {"x=10&y=20&w=300&h=200", f},
      {"?x=10&y=20&w=300&h=200", f},
      {"??h=200&w=300&y=20&x=10", f},
      {"display=2&x=10&flow=up&y=20&sx=3&w=300&h=200&xx=99", f},
      {"x&x=10&=5&y=20&w=300&h=200", f},         // parts without "=" and empty keys are skipped
      {"x=1&y=2&w=abc&w=300&h=200&x=10&y=20", f},  // the last occurrence wins
      {"x=-100.5&y=-7&w=1&h=1", Frame{-100.5, -7, 1, 1}},
      {"x=1e2&y=.5&w=3.&h=+4", Frame{100, 0.5, 3, 4}},
      {"x=10&y=20&w=0.5&h=200", std::nullopt},  // narrower than 1
      {"x=10&y=20&w=300&h=0", std::nullopt},
      {"x=10&y=20&w=300&h=200&w=inf", std::nullopt},  // a later invalid value spoils an earlier valid one
      {"x=nan&y=20&w=300&h=200", std::nullopt},
      {"x=10&y=1e999&w=300&h=200", std::nullopt},
      {"x=10&y=20&w=300", std::nullopt},
      {"xx=10&y=20&w=300&h=200", std::nullopt},  // only one-letter keys count
      {"X=10&y=20&w=300&h=200", std::nullopt},
      {"x=&y=20&w=300&h=200", std::nullopt},
      {"x= 10&y=20&w=300&h=200", std::nullopt},
      {"x=10&y=20&w=300 &h=200", std::nullopt},
      {"x=0x10&y=20&w=300&h=200", std::nullopt},
      {"x=10=1&y=20&w=300&h=200", std::nullopt},
      {"", std::nullopt},
      {"???", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.value_or("<none>"));
    // Converts the optional string to an optional string_view that points into the case's own
    // storage, which outlives the call.
    auto parsed = parse_frame_query(c.query ? std::optional<std::string_view>(*c.query) : std::nullopt);
    EXPECT_EQ(parsed, c.frame);
  }
}

// For framed kinds a valid query becomes the new window's frame, while an invalid one leaves it
// unplaced at its default size.
TEST(FrameQuery, PlacesANewPanelOrLeavesItsFallback) {
  TestApp app({.desktop = desktop({main_display()}, PointF{960, 540})});
  struct Case {
    std::string kind, label, query;
    std::optional<Frame> frame;
    double fallback_w, fallback_h;
  };
  // The fallback sizes are read only when frame is nullopt; framed cases leave them as 0.
  const Case cases[] = {
      {"scroll", "scroll", "x=10&y=20&w=300&h=200", Frame{10, 20, 300, 200}, 0, 0},
      {"scroll", "scroll", "??h=200&w=300&y=20&x=10", Frame{10, 20, 300, 200}, 0, 0},
      {"scroll", "scroll", "x=10&y=20&w=0.5&h=200", std::nullopt, 280, 38},
      {"scroll", "scroll", "x=10&y=20&w=300&h=200&w=inf", std::nullopt, 280, 38},
      {"scroll", "scroll", "xx=10&y=20&w=300&h=200", std::nullopt, 280, 38},
      {"scrollPreview", "scroll-preview", "x=-1500&y=5&w=162&h=240", Frame{-1500, 5, 162, 240}, 0, 0},
      {"scrollPreview", "scroll-preview", "w=162", std::nullopt, 162, 240},
      {"outline", "outline", "x=1&y=2&w=3&h=4", Frame{1, 2, 3, 4}, 0, 0},
      {"picker", "picker", "x=1&y=2&w=3&h=4", Frame{1, 2, 3, 4}, 0, 0},
      {"ink", "ink", "x=0&y=0&w=1920&h=1080", Frame{0, 0, 1920, 1080}, 0, 0},
      {"countdown", "countdown", "x=5&y=6&w=70&h=80", Frame{5, 6, 70, 80}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.query);
    ASSERT_TRUE(window_open(app, c.kind, c.query).ok);
    Json w = listed(app, c.label);
    if (c.frame) {
      expect_frame(w, c.frame->x, c.frame->y, c.frame->w, c.frame->h);
    } else {
      expect_unplaced(w, c.fallback_w, c.fallback_h);
    }
    // Destroyed so that the next case, often the same kind, builds a new window instead of hitting
    // the reopen path.
    ASSERT_TRUE(app.host().destroy(c.label));
  }

  // A framed region is placed, not maximized.
  ASSERT_TRUE(window_open(app, "region", "x=5&y=6&w=100&h=50").ok);
  Json region = listed(app, "region");
  expect_frame(region, 5, 6, 100, 50);
  EXPECT_EQ(region["flags"]["maximized"], false);

  // Kinds that take no frame query ignore one.
  ASSERT_TRUE(window_open(app, "panel", "x=5&y=6&w=100&h=50").ok);
  // 820 = (1920 - 280) / 2 and 1018 = 25 + 1055 - 38 - 24, the panel's own rule, so the query had
  // no effect.
  expect_frame(listed(app, "panel"), 820, 1018, 280, 38);
}

TEST(FrameQuery, MovesAnOpenPickerKindButNotCountdownOrInk) {
  TestApp app({.desktop = desktop({main_display()}, PointF{960, 540})});
  // Each kind is opened with one frame and then asked again with another; the third flag says
  // whether the open window follows.
  for (const auto& [kind, label, moves] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"region", "region", true},
           {"outline", "outline", true},
           {"picker", "picker", true},
           {"scroll", "scroll", true},
           {"scrollPreview", "scroll-preview", true},
           {"countdown", "countdown", false},
           {"ink", "ink", false},
       }) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(window_open(app, kind, "x=1&y=2&w=30&h=40").ok);
    ASSERT_TRUE(window_open(app, kind, "x=100&y=200&w=300&h=400").ok);
    Json w = listed(app, label);
    if (moves) {
      expect_frame(w, 100, 200, 300, 400);
    } else {
      expect_frame(w, 1, 2, 30, 40);
    }
    // The url takes the newest query even for countdown and ink, whose frame does not change.
    EXPECT_EQ(url_of(app, label), fmt::format("{}windows/{}.html?x=100&y=200&w=300&h=400", kOrigin, label));

    // An invalid frame leaves the window where it is.
    ASSERT_TRUE(window_open(app, kind, "x=9&y=9&w=0&h=9").ok);
    // w=0 fails parsing, so the window keeps the frame it had: 100 for the moving kinds, 1 for the
    // others.
    EXPECT_EQ(listed(app, label)["x"], moves ? 100 : 1);
  }
}

// ---- asking again for an open window ------------------------------------------------------------

TEST(OpenWindowAgain, StudioKeepsTheSamePageEveryOtherKindReloads) {
  TestApp app;
  // A fragment survives only when the window is not navigated again.
  ASSERT_TRUE(window_open(app, "studio", "project=7").ok);
  // Adds a fragment by navigating in place; it survives only while later opens count as the same
  // page.
  ASSERT_TRUE(app.host().navigate("studio", std::string(kOrigin) + "index.html?project=7#kept"));
  ASSERT_TRUE(window_open(app, "studio", "project=7").ok);
  EXPECT_EQ(url_of(app, "studio"), std::string(kOrigin) + "index.html?project=7#kept");
  ASSERT_TRUE(window_open(app, "studio", "??project=7").ok);
  EXPECT_EQ(url_of(app, "studio"), std::string(kOrigin) + "index.html?project=7#kept");
  // A different query is another page, so studio is navigated and the fragment is lost.
  ASSERT_TRUE(window_open(app, "studio", "project=8").ok);
  EXPECT_EQ(url_of(app, "studio"), std::string(kOrigin) + "index.html?project=8");

  // The same page with a query against one without is another page.
  ASSERT_TRUE(app.host().navigate("studio", std::string(kOrigin) + "index.html#kept"));
  // An empty query gives the bare page, which equals index.html#kept once the fragment is ignored.
  ASSERT_TRUE(window_open(app, "studio", "").ok);
  EXPECT_EQ(url_of(app, "studio"), std::string(kOrigin) + "index.html#kept");
  // "?" gives a page with an empty query, which same_page treats as different from no query at
  // all.
  ASSERT_TRUE(window_open(app, "studio", "?").ok);
  EXPECT_EQ(url_of(app, "studio"), std::string(kOrigin) + "index.html?");

  // These kinds are navigated again even when the query is the same, so the fragment is dropped.
  for (const std::string kind : {"home", "settings", "recorder"}) {
    SCOPED_TRACE(kind);
    const std::string page = fmt::format("{}windows/{}.html", kOrigin, kind);
    ASSERT_TRUE(window_open(app, kind, "tab=1").ok);
    ASSERT_TRUE(app.host().navigate(kind, page + "?tab=1#kept"));
    ASSERT_TRUE(window_open(app, kind, "tab=1").ok);
    EXPECT_EQ(url_of(app, kind), page + "?tab=1");
  }

  // Without a query the page stays as it is, whatever the kind.
  ASSERT_TRUE(app.host().navigate("home", std::string(kOrigin) + "windows/home.html?tab=1#kept"));
  // No query key at all, not an empty one, leaves the current url with its fragment alone.
  ASSERT_TRUE(window_open(app, "home").ok);
  EXPECT_EQ(url_of(app, "home"), std::string(kOrigin) + "windows/home.html?tab=1#kept");
}

TEST(OpenWindowAgain, EmptyQueryNavigatesToTheBarePage) {
  TestApp app;
  ASSERT_TRUE(window_open(app, "home", "tab=2").ok);
  ASSERT_TRUE(window_open(app, "home", "").ok);
  // An empty query on an open home navigates to the page without any "?".
  EXPECT_EQ(url_of(app, "home"), std::string(kOrigin) + "windows/home.html");
  ASSERT_TRUE(window_open(app, "home", "??").ok);
  EXPECT_EQ(url_of(app, "home"), std::string(kOrigin) + "windows/home.html?");

  // New windows: an empty query gives the bare page, question marks only a bare "?".
  ASSERT_TRUE(window_open(app, "settings", "").ok);
  EXPECT_EQ(url_of(app, "settings"), std::string(kOrigin) + "windows/settings.html");
  ASSERT_TRUE(window_open(app, "about", "??").ok);
  EXPECT_EQ(url_of(app, "about"), std::string(kOrigin) + "windows/about.html?");
  // The listing records the path with the bare "?", not the full url.
  EXPECT_EQ(listed(app, "about")["url"], "windows/about.html?");
  ASSERT_TRUE(window_open(app, "recorder", "???a=1&b=?").ok);
  // Only leading question marks are stripped; the one inside the value stays.
  EXPECT_EQ(url_of(app, "recorder"), std::string(kOrigin) + "windows/recorder.html?a=1&b=?");
}

TEST(OpenWindowAgain, QuietKindsAreLeftAloneOthersAreShownAndFocused) {
  TestApp app;
  // These kinds ignore both a new query and an empty one once open: same url, still hidden and
  // unfocused.
  for (const std::string kind : {"teleprompter", "bubble", "worker", "agent"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(window_open(app, kind, "a=1").ok);
    const std::string before = url_of(app, kind);
    ASSERT_TRUE(window_open(app, kind, "b=2").ok);
    ASSERT_TRUE(window_open(app, kind, "").ok);
    auto w = app.window(kind);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->url, before);
    EXPECT_FALSE(w->visible);
    EXPECT_FALSE(w->focused);
  }

  ASSERT_TRUE(window_open(app, "home").ok);
  // Minimized first, so the reopen must restore the window as well as show and focus it.
  ASSERT_TRUE(app.host().minimize("home"));
  ASSERT_TRUE(window_open(app, "home").ok);
  auto home = app.window("home");
  EXPECT_TRUE(home->visible);
  EXPECT_TRUE(home->focused);
  EXPECT_FALSE(home->minimized);

  // A panel that never takes the focus when shown is still focused when asked for again.
  ASSERT_TRUE(window_open(app, "scroll").ok);
  ASSERT_TRUE(window_open(app, "scroll").ok);
  EXPECT_TRUE(app.window("scroll")->focused);
  EXPECT_FALSE(app.window("home")->focused);
}

TEST(OpenWindowAgain, UpdateOpenedWithFocusOffIsFocusedWhenAskedAgain) {
  TestApp app;
  // focus=0 in the query turns the window's focus flag off at creation.
  ASSERT_TRUE(window_open(app, "update", "version=2.0&focus=0").ok);
  EXPECT_EQ(listed(app, "update")["flags"]["focus"], false);
  EXPECT_FALSE(app.window("update")->focused);
  // The query is not applied on reopen; asking again shows and focuses the window whatever it
  // says.
  ASSERT_TRUE(window_open(app, "update", "focus=0").ok);
  EXPECT_TRUE(app.window("update")->focused);
  EXPECT_TRUE(app.window("update")->visible);

  // Destroyed so that focus=1 is read by a newly built window.
  ASSERT_TRUE(app.host().destroy("update"));
  ASSERT_TRUE(window_open(app, "update", "focus=1").ok);
  EXPECT_EQ(listed(app, "update")["flags"]["focus"], true);
}

// A page shows its window once it has loaded. The window comes forward then only if no other window of
// ours was opened, or brought forward, while it loaded: the person is at that one now.
TEST(PageShowsItsWindow, ComesForwardOnlyIfNoOtherWindowDidWhileItLoaded) {
  TestApp app;
  // Both helpers treat a missing window as neither focused nor visible.
  auto focused = [&](const std::string& label) {
    auto w = app.window(label);
    return w && w->focused;
  };
  auto visible = [&](const std::string& label) {
    auto w = app.window(label);
    return w && w->visible;
  };
  // Checks the precondition of every case here: the window wants focus but stays hidden until its
  // page calls window.show.
  auto open_hidden = [&](const std::string& kind) {
    ASSERT_TRUE(window_open(app, kind).ok);
    ASSERT_TRUE(listed(app, kind)["flags"]["focus"].get<bool>()) << kind;
    ASSERT_FALSE(visible(kind)) << kind;
  };
  // Opened in this order, the later one shown first: the earlier one comes up behind it.
  open_hidden("settings");
  open_hidden("recorder");
  ASSERT_TRUE(app.shell("recorder", "window.show").ok);
  EXPECT_TRUE(focused("recorder"));
  ASSERT_TRUE(app.shell("settings", "window.show").ok);
  EXPECT_TRUE(visible("settings"));
  EXPECT_FALSE(focused("settings"));
  EXPECT_TRUE(focused("recorder"));

  // A window brought forward after another was opened: the focus stays with it.
  ASSERT_TRUE(app.host().destroy("recorder"));
  open_hidden("permissions");
  // Focusing settings after permissions was opened counts as another window coming forward, so
  // permissions must show behind it.
  ASSERT_TRUE(app.host().set_focus("settings"));
  ASSERT_TRUE(app.shell("permissions", "window.show").ok);
  EXPECT_TRUE(visible("permissions"));
  EXPECT_FALSE(focused("permissions"));
  EXPECT_TRUE(focused("settings"));

  // Nothing else since it was opened: it comes forward, and so does one shown again.
  ASSERT_TRUE(app.host().destroy("permissions"));
  open_hidden("permissions");
  ASSERT_TRUE(app.shell("permissions", "window.show").ok);
  EXPECT_TRUE(focused("permissions"));
  // Hiding and showing again with no other window opened or focused in between brings settings
  // forward.
  ASSERT_TRUE(app.shell("settings", "window.hide").ok);
  ASSERT_TRUE(app.shell("settings", "window.show").ok);
  EXPECT_TRUE(focused("settings"));
}

TEST(OpenWindowAgain, ConcurrentRequestsForOneKindEndWithOneWindow) {
  TestApp app;
  std::vector<std::future<testing::CallResult>> answers;
  for (int i = 0; i < 8; ++i) {
    // Eight threads race to open the same kind; the lambda captures app by reference and every
    // future is joined below.
    answers.push_back(std::async(std::launch::async, [&] { return window_open(app, "studio"); }));
  }
  for (auto& a : answers) {
    auto r = a.get();
    // A request that lost the race to build answers the shell's refusal.
    if (r.ok) {
      EXPECT_EQ(r.value, Json(nullptr));
    } else {
      // A losing request may fail, but only with an error of kind "shell".
      EXPECT_EQ(r.value["kind"], "shell") << r.value.dump();
    }
  }
  // Whatever the interleaving, exactly one studio window is built.
  EXPECT_EQ(app.windows().size(), 1u);
  EXPECT_EQ(listed(app, "studio")["kind"], "studio");
}

// ---- placement rules ----------------------------------------------------------------------------

TEST(PlacementRules, SettingsSitsOnThePointersDisplay) {
  // The pointer display's work area: 1440 x 875 at (0, 25); another display comes first in the list.
  const auto left = display(-1920, 0, 1920, 1080, -1920, 0, 1920, 1080);
  // Second in the list, so it is chosen only when the pointer is on it.
  const auto laptop = display(0, 0, 1440, 900, 0, 25, 1440, 875);
  struct Case {
    std::vector<VirtualDesktop::Display> displays;
    std::optional<PointF> pointer;
    Json geometry;  // x, y, width, height, minWidth, minHeight
  };
  // The cases fit one rule: the frame is clamped to the work area less 48 wide and 80 tall, with
  // minimums following it down to 1, then centred across and centred down less 16. Laptop: x =
  // (1440 - 960) / 2 = 240, height 875 - 80 = 795, y = 25 + (875 - 795) / 2 - 16 = 49. Tiny
  // display: y = (60 - 1) / 2 - 16 = 13.5.
  const Case cases[] = {
      {{left, laptop}, PointF{100, 100}, {240, 49, 960, 795, 800, 600}},
      {{left, laptop}, std::nullopt, {-1440, 124, 960, 800, 800, 600}},       // no pointer: the first display
      {{left, laptop}, PointF{5000, 5000}, {-1440, 124, 960, 800, 800, 600}},  // off every display
      {{display(0, 0, 600, 400, 0, 0, 600, 400)}, PointF{1, 1}, {24, 24, 552, 320, 552, 320}},
      {{display(0, 0, 40, 60, 0, 0, 40, 60)}, PointF{1, 1}, {19.5, 13.5, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.geometry.dump());
    TestApp app({.desktop = desktop(c.displays, c.pointer)});
    ASSERT_TRUE(window_open(app, "settings").ok);
    Json w = listed(app, "settings");
    EXPECT_EQ((Json{w["x"], w["y"], w["width"], w["height"], w["minWidth"], w["minHeight"]}), c.geometry);
    // Placed by these rules, settings is never handed to the host for centring.
    EXPECT_EQ(w["flags"]["centered"], false);
  }
}

TEST(PlacementRules, WithoutAnyDisplayWindowsFallBackToFixedPlaces) {
  // An empty display list and no pointer, so no rule has a work area to measure.
  TestApp app({.desktop = desktop({}, std::nullopt)});
  // Camera, bubble and teleprompter fall back to (24, 24), while settings, panel and tray are left
  // unplaced; all keep their default sizes.
  for (const auto& [kind, x, y, width, height] : std::vector<std::tuple<std::string, Json, Json, double, double>>{
           {"camera", 24, 24, 960, 604},
           {"bubble", 24, 24, 200, 200},
           {"teleprompter", 24, 24, 520, 160},
           {"settings", nullptr, nullptr, 960, 800},
           {"panel", nullptr, nullptr, 280, 38},
           {"tray", nullptr, nullptr, 260, 248},
       }) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(window_open(app, kind).ok);
    Json w = listed(app, kind);
    EXPECT_EQ((Json{w["x"], w["y"], w["width"], w["height"]}), (Json{x, y, width, height}));
  }
  Json settings = listed(app, "settings");
  // Without a display, settings falls back to host centring and keeps its 800 x 600 minimum.
  EXPECT_EQ(settings["flags"]["centered"], true);
  EXPECT_EQ((Json{settings["minWidth"], settings["minHeight"]}), (Json{800, 600}));
}

TEST(PlacementRules, PanelCentresAlongTheBottomOfTheFirstDisplay) {
  auto d = desktop({display(100, 0, 1000, 800, 100, 30, 1000, 740), display(1100, 0, 1920, 1080, 1100, 0, 1920, 1080)},
                   PointF{2000, 500});
  TestApp app({.desktop = d});
  ASSERT_TRUE(window_open(app, "panel").ok);
  // The pointer is on the second display but the panel uses the first: x = 100 + (1000 - 280) / 2
  // = 460, y = 30 + 740 - 38 - 24 = 708.
  expect_frame(listed(app, "panel"), 460, 708, 280, 38);
}

// Main display with a menu bar, a second display to its right without one.
std::vector<VirtualDesktop::Display> two_displays() {
  // The side display begins where the main one ends, at x 1920, which the shared-edge cases rely
  // on.
  return {main_display(), display(1920, 0, 1280, 800, 1920, 0, 1280, 800, "Side")};
}

// A page opens the area picker for one display: the per-display label is the one granted the shell
// operations its page needs to show itself, so the picker shows on the first click.
TEST(PerDisplayPickers, OpenedByAPageTakeTheDisplaysLabelAndMayShowThemselves) {
  TestApp app({.desktop = desktop({main_display()}, PointF{960, 540})});
  // A display id in the query gives the label region-7, and the frame is parsed alongside it.
  ASSERT_TRUE(window_open(app, "region", "x=0&y=0&w=1920&h=1080&display=7&flow=screenshot").ok);
  EXPECT_TRUE(listed(app, "region-7").is_object());
  // The per-display label may call window.show itself.
  EXPECT_TRUE(app.shell("region-7", "window.show").ok);
  ASSERT_TRUE(window_open(app, "picker", "display=12").ok);
  EXPECT_TRUE(app.shell("picker-12", "window.show").ok);

  // No display, or none that is a display id: the kind's own label, as before.
  for (const char* query : {"x=0&y=0&w=10&h=10", "display=-1", "display=1.5", "display=", "display=99999999999"}) {
    SCOPED_TRACE(query);
    ASSERT_TRUE(window_open(app, "region", query).ok);
    EXPECT_TRUE(listed(app, "region").is_object());
    ASSERT_TRUE(app.host().destroy("region"));
  }
  // The oversized id never produced a per-display window.
  EXPECT_TRUE(listed(app, "region-99999999999").is_null());
}

// Windows that control a capture sit clear of what is captured: beside it on its display, else on another.
TEST(PlacementRules, PlaceClearOfTheCapturedRectangle) {
  using page_api::DisplayFrame;
  using page_api::Frame;
  const DisplayFrame left{0, 0, 1920, 1080, 0, 25, 1920, 1055};
  const DisplayFrame right{1920, 0, 1280, 800, 1920, 0, 1280, 800};
  struct Case {
    const char* what;
    std::vector<Frame> avoid;
    std::vector<DisplayFrame> displays;
    std::optional<host::Position> want;
  };
  // A 280 x 40 window keeps a 12-point gap. Right: 100 + 600 + 12 = 712. Below, when 1900 + 12 +
  // 280 passes 1920: y = 100 + 400 + 12 = 512, x = 1000 + (900 - 280) / 2 = 1310. Left: 1000 - 12
  // - 280 = 708. With two areas it goes under the controls: 25 + 38 + 12 = 75. On the other
  // display it sits at bottom centre, 24 up: 1920 + (1280 - 280) / 2 = 2420 and 800 - 40 - 24 =
  // 736.
  const Case cases[] = {
      {"right of a window", {{100, 100, 600, 400}}, {left}, host::Position{712, 100}},
      {"below when the right is full", {{1000, 100, 900, 400}}, {left}, host::Position{1310, 512}},
      {"left when right and below are full", {{1000, 100, 900, 950}}, {left}, host::Position{708, 100}},
      {"beside the controls when the area fills the rest",
       {{0, 25, 1500, 1055}, {1512, 25, 280, 38}},
       {left},
       host::Position{1512, 75}},
      {"a whole display: the other display", {{0, 0, 1920, 1080}}, {left, right}, host::Position{2420, 736}},
      {"a whole display and no other: none", {{0, 0, 1920, 1080}}, {left}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(page_api::place_clear_of(c.avoid, {280, 40}, c.displays), c.want);
  }
}

// The scrolling capture's controls and preview open beside the captured area, never over it.
TEST(PlacementRules, ScrollControlsAndPreviewSitBesideTheCapturedArea) {
  TestApp app({.desktop = desktop({main_display()}, PointF{960, 540})});
  // These keys are not x, y, w and h, so the frame parser ignores them and the controls stay
  // unplaced until scroll_start.
  ASSERT_TRUE(window_open(app, "scroll", "kind=display&id=1&x=0&y=0&width=1500&height=1080").ok);
  auto started = app.call("home", "scroll_start",
                          Json{{"target", {{"kind", "display"}, {"id", 1}, {"region", {{"x", 0}, {"y", 0}, {"width", 1500}, {"height", 1080}}}}}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  // Right of the 1500-wide area with the 12-point gap at 1512, held at the work area's top edge of
  // 25.
  expect_frame(listed(app, "scroll"), 1512, 25, 280, 38);
  ASSERT_TRUE(window_open(app, "scrollPreview").ok);
  // Under the controls: x = 1512 + (280 - 162) / 2 = 1571, y = 25 + 38 + 12 = 75.
  expect_frame(listed(app, "scroll-preview"), 1571, 75, 162, 240);
  EXPECT_TRUE(app.call("home", "scroll_stop", Json{{"name", nullptr}}).ok);
}

TEST(PlacementRules, CameraUsesItsSavedFrameOnlyWhereItFits) {
  // The pointer is on the side display, yet the fallback frame is computed on the main one.
  TestApp app({.desktop = desktop(two_displays(), PointF{2500, 400})});
  const Frame fallback{480, 250.5, 960, 604};  // centred in the main display's work area
  struct Case {
    std::optional<Frame> saved;
    Frame expected;
  };
  // The fallback centres in the main work area: (1920 - 960) / 2 = 480 and 25 + (1055 - 604) / 2 =
  // 250.5. A saved frame is kept when its centre lies on a display, counting a left edge as on it
  // (1500 + 420 = 1920), and it fits that work area: 1300 exceeds 1280, 1060 exceeds 1055, 1055
  // fits.
  const Case cases[] = {
      {std::nullopt, fallback},
      {Frame{2000, 100, 700, 500}, Frame{2000, 100, 700, 500}},
      {Frame{1500, 100, 840, 500}, Frame{1500, 100, 840, 500}},  // centre on the shared edge: the second display
      {Frame{5000, 100, 700, 500}, fallback},                    // centre on no display
      {Frame{1950, 100, 1300, 500}, fallback},                   // wider than its display's work area
      {Frame{100, 10, 640, 1060}, fallback},                     // taller than the main work area
      {Frame{100, 10, 640, 1055}, Frame{100, 10, 640, 1055}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved ? fmt::format("{},{} {}x{}", c.saved->x, c.saved->y, c.saved->w, c.saved->h) : "none");
    // The hook is replaced before each open, and each window is destroyed so that the next case is
    // read by a fresh build.
    hooks(app).camera_window_frame = [saved = c.saved] { return saved; };
    ASSERT_TRUE(window_open(app, "camera").ok);
    expect_frame(listed(app, "camera"), c.expected.x, c.expected.y, c.expected.w, c.expected.h);
    ASSERT_TRUE(app.host().destroy("camera"));
  }
}

TEST(PlacementRules, BubbleUsesItsSavedPositionWhenItsCentreIsOnADisplay) {
  TestApp app({.desktop = desktop(two_displays(), PointF{2500, 400})});
  const host::Position fallback{1696, 856};  // bottom right of the main work area, 24 points in
  struct Case {
    std::optional<host::Position> saved;
    host::Position expected;
  };
  // The centre is the position plus 100. At -100 it is (0, 0), on the main display; -101 puts it
  // at x -1; 3100 puts it at 3200, the side display's right edge, which does not count.
  const Case cases[] = {
      {std::nullopt, fallback},
      {host::Position{2500, 300}, host::Position{2500, 300}},
      {host::Position{-100, -100}, host::Position{-100, -100}},  // centre at (0, 0)
      {host::Position{-101, 0}, fallback},
      {host::Position{3100, 300}, fallback},  // centre on the right edge of the second display
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved ? fmt::format("{},{}", c.saved->x, c.saved->y) : "none");
    hooks(app).bubble_position = [saved = c.saved] { return saved; };
    ASSERT_TRUE(window_open(app, "bubble").ok);
    expect_frame(listed(app, "bubble"), c.expected.x, c.expected.y, 200, 200);
    ASSERT_TRUE(app.host().destroy("bubble"));
  }
}

TEST(PlacementRules, TeleprompterLooksUpItsFrameByThePointerDisplaysName) {
  // An unnamed display is known by its logical size.
  auto d = desktop({display(0, 0, 1440, 900, 0, 25, 1440, 875), display(1440, 0, 1280, 800, 1440, 0, 1280, 800, "Side")},
                   PointF{10, 10});
  TestApp app({.desktop = d});
  std::vector<std::string> asked;
  // Records every name asked for, so the lookup order can be checked at the end.
  hooks(app).teleprompter_frame = [&](const std::string& name) -> std::optional<Frame> {
    asked.push_back(name);
    if (name == "1440x900") return Frame{100, 100, 600, 200};
    if (name == "Side") return Frame{1500, 100, 1300, 200};  // wider than that display
    return std::nullopt;
  };
  ASSERT_TRUE(window_open(app, "teleprompter").ok);
  // The unnamed pointer display is asked for as "1440x900", and its saved frame fits.
  expect_frame(listed(app, "teleprompter"), 100, 100, 600, 200);
  ASSERT_TRUE(app.host().destroy("teleprompter"));

  // x 1440 is the side display's left edge, so the pointer counts as on Side.
  d->set_pointer(PointF{1440, 500});
  ASSERT_TRUE(window_open(app, "teleprompter").ok);
  // The saved frame is 1300 wide on a 1280 work area, so the default is used: 1440 + (1280 - 520)
  // / 2 = 1820, and y = 0 + 8.
  expect_frame(listed(app, "teleprompter"), 1820, 8, 520, 160);
  ASSERT_TRUE(app.host().destroy("teleprompter"));

  d->set_pointer(std::nullopt);  // no pointer: the first display
  ASSERT_TRUE(window_open(app, "teleprompter").ok);
  // With no pointer the first display is asked for again.
  EXPECT_EQ(asked, (std::vector<std::string>{"1440x900", "Side", "1440x900"}));
}

TEST(PlacementRules, TeleprompterDefaultFrameKeepsAFittingSavedFrameElseClampsToTheTop) {
  const DisplayFrame main{0, 0, 1920, 1080, 0, 25, 1920, 1055};
  const DisplayFrame small{10, 20, 300, 120, 10, 20, 300, 120};
  const DisplayFrame left{-1440, -200, 1440, 900, -1440, -200, 1440, 900};
  struct Case {
    std::optional<Frame> saved;
    DisplayFrame display;
    Frame expected;
  };
  // Default: centred across, 8 below the work top, as on main with 700 = (1920 - 520) / 2 and 33 =
  // 25 + 8. It is shrunk to the work width less 48 (500 gives 452 at x 24), but not below the 320
  // x 96 minimum, and then pinned to the left edge (small gives x 10). A saved frame is kept only
  // with its centre strictly inside and a size within the work area: 1921 and 1056 are too big,
  // and centre 1920 is on the edge.
  const Case cases[] = {
      {std::nullopt, main, {700, 33, 520, 160}},
      {Frame{50, 60, 400, 120}, main, {50, 60, 400, 120}},
      {Frame{-150, 0, 400, 120}, main, {-150, 0, 400, 120}},  // only the centre has to be on the display
      {Frame{1800, 60, 400, 120}, main, {700, 33, 520, 160}},  // centre at x 2000
      {Frame{1720, 60, 400, 120}, main, {700, 33, 520, 160}},  // centre on the right edge
      {Frame{0, 0, 1921, 120}, main, {700, 33, 520, 160}},
      {Frame{0, 0, 400, 1056}, main, {700, 33, 520, 160}},
      {std::nullopt, small, {10, 28, 320, 96}},  // wider than the work area: clamped to its left edge
      {std::nullopt, DisplayFrame{0, 0, 500, 300, 0, 0, 500, 300}, {24, 8, 452, 160}},
      {std::nullopt, left, {-980, -192, 520, 160}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(teleprompter_default_frame(c.saved, c.display), c.expected)
        << (c.saved ? fmt::format("{},{} {}x{}", c.saved->x, c.saved->y, c.saved->w, c.saved->h) : "none") << " on "
        << c.display.work_width << "x" << c.display.work_height;
  }
}

TEST(SamePage, ComparesPathAndQueryOnly) {
  const std::string o = kOrigin;
  EXPECT_TRUE(same_page(o + "index.html?a=1", o + "index.html?a=1#x"));
  // Scheme and host are ignored; only the path and the query decide.
  EXPECT_TRUE(same_page(o + "index.html", "other://host/index.html"));
  // A bare "?" makes a different page from no "?", which matches the reopen tests above.
  EXPECT_FALSE(same_page(o + "index.html", o + "index.html?"));
  EXPECT_FALSE(same_page(o + "index.html?a=1", o + "index.html?a=2"));
  EXPECT_FALSE(same_page(o + "index.html?a=1", o + "windows/index.html?a=1"));
}

}  // namespace
}  // namespace kestrovia::shell
