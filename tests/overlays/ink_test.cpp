// Drawing over a recording: the layers that follow the recording, drawing mode and its Escape claim, and
// the shapes that land in the recording's telemetry file.

#include "overlays/ink.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/recording_engine.h"
#include "capture/telemetry.h"
#include "core/json_raw.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_input.h"
#include "shortcuts/bindings.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::overlays {
namespace {

using namespace std::chrono_literals;
using platform::CaptureRect;
using platform::PointF;
using platform::VirtualDesktop;
using testing::TestApp;

// ---- pure rules ------------------------------------------------------------------------------------

TEST(InkRules, LayerQueriesOfTheSurfaceOverEachDisplay) {
  // The layer covers its display (x, y, w, h). sx and sy place the surface relative to that
  // display: 1400 − 1512 = −112 on the second one.
  CaptureRect d0{0, 0, 1512, 982}, d1{1512, 0, 1920, 1080};
  EXPECT_EQ(ink_layer_query(d1, d1), "x=1512&y=0&w=1920&h=1080&sx=0&sy=0&sw=1920&sh=1080");
  CaptureRect window{1400, 100, 300, 200};
  EXPECT_EQ(ink_layer_query(d0, window), "x=0&y=0&w=1512&h=982&sx=1400&sy=100&sw=300&sh=200");
  EXPECT_EQ(ink_layer_query(d1, window), "x=1512&y=0&w=1920&h=1080&sx=-112&sy=100&sw=300&sh=200");
  // Numbers are written in their shortest decimal form and never with an exponent, so 1e21 is
  // spelled out in full.
  EXPECT_EQ(query_number(982.5), "982.5");
  EXPECT_EQ(query_number(-1080), "-1080");
  EXPECT_EQ(query_number(0.1), "0.1");
  EXPECT_EQ(query_number(1e21), "1000000000000000000000");
}

TEST(InkRules, ColoursFollowTheHexRule) {
  // A colour is '#' followed by 3, 6 or 8 hex digits in either case. Four or five digits, a
  // missing '#', non-hex letters and trailing space are all refused.
  for (auto ok : {"#FFF", "#0af", "#00aaff", "#00aaff80"}) EXPECT_TRUE(ink_color_ok(ok)) << ok;
  for (auto bad : {"", "#", "#0af0", "#12345", "red", "0af", "#ggg", "#0af "}) EXPECT_FALSE(ink_color_ok(bad)) << bad;
}

TEST(InkRules, ThePenFromTheCapturePreferences) {
  auto prefs = [](std::string_view value) {
    return std::string(R"({"kestrovia_capture_prefs":)") + std::string(value) + "}";
  };
  struct Case {
    std::string stored;
    Pen pen;
  };
  // Sizes 1, 4 and 5 map to thicknesses 0.003, 0.015 and 0.022. A bad or null colour alone becomes
  // "#ef4444" and the size is kept. A size outside the table becomes 0.006. A fractional size
  // (even 2.0), a non-string colour, a repeated key, or missing or null preferences give Pen{}.
  const Case cases[] = {
      {"{}", Pen{}},
      {prefs(R"({"liveInk":{"size":1,"color":"#0af"}})"), Pen{"#0af", 0.003}},
      {prefs(R"({"liveInk":{"size":5,"color":"#0af0"}})"), Pen{"#ef4444", 0.022}},
      {prefs(R"({"liveInk":{"size":6,"color":"red"}})"), Pen{"#ef4444", 0.006}},
      {prefs(R"({"liveInk":{"size":0,"color":""}})"), Pen{"#ef4444", 0.006}},
      {prefs(R"({"liveInk":{"size":2.5,"color":"#0af"}})"), Pen{}},
      {prefs(R"({"liveInk":{"size":2.0,"color":"#0af"}})"), Pen{}},
      {prefs(R"({"liveInk":{"size":3,"color":7}})"), Pen{}},
      {prefs(R"({"liveInk":{"size":3,"size":4}})"), Pen{}},
      {prefs(R"({"liveInk":{"size":4,"color":null},"mode":"display"})"), Pen{"#ef4444", 0.015}},
      {prefs(R"({"liveInk":null})"), Pen{}},
      {prefs("null"), Pen{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(pen_from_prefs(c.stored), c.pen);
  }
}

// ---- through the application --------------------------------------------------------------------

std::shared_ptr<VirtualDesktop> two_plain_displays() {
  auto d = std::make_shared<VirtualDesktop>();
  VirtualDesktop::Display a, b;
  // Unlike the bubble test's displays, neither has a bar: each work area equals the whole display.
  a.id = 1, a.x = 0, a.y = 0, a.width = 1512, a.height = 982, a.work_width = 1512, a.work_height = 982;
  b.id = 2, b.x = 1512, b.y = 0, b.width = 1920, b.height = 1080, b.work_x = 1512, b.work_width = 1920,
  b.work_height = 1080;
  d->set_displays({a, b});
  return d;
}

// A fixed instant, so every time in these tests is an offset from it and telemetry times come out
// as those offsets in ms.
const capture::Instant T0 = capture::Instant{} + 1000s;

// A recording's telemetry over a surface, on a clock the test sets, with drawing's state and the
// shortcuts' bindings of the application.
class InkTest : public ::testing::Test {
 protected:
  // The telemetry clock is replaced by now_, which the test sets with at(). The recording clock's
  // segment starts at T0, so marks are timed from there. The Ink hooks are swapped so the held-key
  // watcher reads modifiers_ and counts its polls. A 1ms poll and a 20ms release grace keep the
  // held-arm checks short, and Auto-Scroll stops are counted instead of performed.
  InkTest() : app_(options()) {
    auto timings = std::make_shared<capture::TelemetryTimings>();
    timings->now = [this] { return now_.load(); };
    EXPECT_TRUE(app().states.manage(timings));
    clock_->segment_started(T0);
    auto ink = app().states.try_get<Ink>();
    ink->hooks.modifiers_down = [this] {
      ++modifier_polls_;
      // 1 reports the keys down, 0 up, and any negative value unknown (nullopt).
      return modifiers_.load() >= 0 ? std::optional(modifiers_.load() == 1) : std::nullopt;
    };
    ink->hooks.watch_poll = 1ms;
    ink->hooks.release_grace = 20ms;
    ink->hooks.autoscroll_stop = [this](host::App&) { ++autoscroll_stops_; };
  }

  TestApp::Options options() {
    TestApp::Options o;
    o.desktop = two_plain_displays();
    o.platform_setup = [this](platform::Platform& p) { p.input = input_; };
    return o;
  }

  host::App& app() { return app_.application().app(); }
  // The telemetry file lives in the test app's home, so stop_telemetry can read back what
  // start_telemetry wrote.
  std::filesystem::path path() { return app_.home() / "rec.telemetry.json"; }

  void start_telemetry(CaptureRect surface) {
    auto handle = capture::telemetry_start(app(), surface, clock_, path(), false, 1);
    ASSERT_TRUE(handle) << handle.error().message;
    handle_ = *handle;
  }

  Json stop_telemetry() {
    // The file is parsed only after telemetry_stop, so the marks have been written. A parse
    // failure gives an empty Json and a failed expectation.
    EXPECT_TRUE(capture::telemetry_stop(*handle_));
    std::ifstream in(path());
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = core::parse_json(text.str());
    EXPECT_TRUE(parsed) << text.str();
    return parsed.value_or(Json());
  }

  std::vector<std::string> ink_windows() {
    std::vector<std::string> out;
    for (const auto& w : app_.host().windows()) {
      // Each drawing layer is listed as its label plus its URL's query, the part that places it.
      if (w.label.starts_with("ink-")) out.push_back(w.label + " " + w.url.substr(w.url.find('?') + 1));
    }
    return out;
  }

  void on_main(const std::function<void()>& fn) { app_.on_main(fn); }
  bool escape_registered() { return app_.host().global_shortcut_registered("Escape"); }
  // The Escape claim is settled by drawing's own worker; the test waits for it to match.
  bool escape_becomes(bool registered) {
    return testing::eventually([&] { return escape_registered() == registered; });
  }

  testing::CallResult stroke(const std::string& label, const Json& points, std::string color = "#ff0000",
                             double thickness = 0.01, std::string tool = "pen") {
    // Defaults to a red pen of thickness 0.01, which passes the checks unless a case changes it.
    return app_.call(label, "ink_stroke",
                     {{"stroke", {{"tool", tool}, {"points", points}, {"color", color}, {"thickness", thickness}}}});
  }
  void at(std::chrono::milliseconds t) { now_ = T0 + t; }

  std::atomic<capture::Instant> now_{T0};
  std::atomic<int> modifiers_{1};  // 1 down, 0 up, -1 unknown
  std::atomic<int> modifier_polls_{0};
  std::atomic<int> autoscroll_stops_{0};
  // The app's platform input, installed by options() through platform_setup.
  std::shared_ptr<platform::VirtualInput> input_ = std::make_shared<platform::VirtualInput>(
      []() -> std::optional<PointF> { return std::nullopt; }, [](std::optional<PointF>) {}, [] { return true; });
  std::shared_ptr<capture::RecordingClock> clock_ = std::make_shared<capture::RecordingClock>();
  std::shared_ptr<capture::TelemetryHandle> handle_;
  // Declared last, so every member that options() and the hooks capture is already built when the
  // app starts.
  TestApp app_;
};

TEST_F(InkTest, AWindowStraddlingTwoDisplaysGetsTwoLayersAndRepeatsChangeNothing) {
  // The surface spans x 1400 to 1700 and crosses the 1512 boundary, so each display gets a layer.
  start_telemetry({1400, 100, 300, 200});
  ink_follow_recording(app(), true);
  EXPECT_EQ(ink_windows(), (std::vector<std::string>{"ink-0 x=0&y=0&w=1512&h=982&sx=1400&sy=100&sw=300&sh=200",
                                                     "ink-1 x=1512&y=0&w=1920&h=1080&sx=-112&sy=100&sw=300&sh=200"}));
  for (const auto& w : app_.host().windows()) {
    if (!w.label.starts_with("ink-")) continue;
    // Layers neither take focus nor catch the mouse until drawing is armed.
    EXPECT_FALSE(w.focused) << w.label;
    EXPECT_TRUE(w.ignore_mouse) << w.label;
  }
  ink_follow_recording(app(), true);
  EXPECT_EQ(ink_windows().size(), 2u);
  {
    auto ink = app().states.try_get<Ink>();
    std::lock_guard lock(ink->mutex);
    EXPECT_EQ(ink->layers.size(), 2u);
    EXPECT_EQ(ink->layers["ink-1"], (CaptureRect{1512, 0, 1920, 1080}));
  }
  // Ending closes every layer and asks Auto-Scroll to stop once.
  ink_follow_recording(app(), false);
  EXPECT_TRUE(ink_windows().empty());
  EXPECT_EQ(autoscroll_stops_.load(), 1);
  ink_follow_recording(app(), false);  // only asks Auto-Scroll again
  EXPECT_EQ(autoscroll_stops_.load(), 2);
  stop_telemetry();
}

TEST_F(InkTest, ASurfaceEndingWhereADisplayBeginsGivesItNoLayer) {
  // The surface begins exactly where display 0 ends, so it touches display 0 only along an edge
  // and gets one layer. Its label still carries display 2's index, "ink-1".
  start_telemetry({1512, 0, 1920, 1080});
  ink_follow_recording(app(), true);
  EXPECT_EQ(ink_windows(), (std::vector<std::string>{"ink-1 x=1512&y=0&w=1920&h=1080&sx=0&sy=0&sw=1920&sh=1080"}));
  ink_follow_recording(app(), false);
  stop_telemetry();
}

TEST_F(InkTest, ArmingNeedsOpenLayers) {
  // With no layers open, arming leaves nothing armed.
  on_main([&] { ink_arm(app(), InkTool::Pen, InkPress::Sticky); });
  EXPECT_FALSE(ink_armed_tool(app()));
  // Without a recorded surface the layers follow the recording but none opens.
  ink_follow_recording(app(), true);
  on_main([&] { ink_arm(app(), InkTool::Pen, InkPress::Sticky); });
  EXPECT_FALSE(ink_armed_tool(app()));
  ink_follow_recording(app(), false);
}

TEST_F(InkTest, StickyArmingTellsTheLayersClaimsEscapeAndDisarmingGivesItBack) {
  start_telemetry({0, 0, 1512, 982});
  ink_follow_recording(app(), true);
  on_main([&] { ink_arm(app(), InkTool::Pen, InkPress::Sticky); });
  EXPECT_EQ(ink_armed_tool(app()), InkTool::Pen);
  ASSERT_TRUE(app_.wait_for_event("ink-0", "ink://armed"));
  // With no stored preferences the pen announced to the layer is the default colour "#ef4444" at
  // 0.006.
  EXPECT_EQ(app_.events("ink-0").back().payload.dump(), R"({"tool":"pen","color":"#ef4444","thickness":0.006})");
  // An armed layer catches the mouse but still does not take focus.
  EXPECT_FALSE(app_.host().window("ink-0")->ignore_mouse);
  EXPECT_FALSE(app_.host().window("ink-0")->focused);
  // Escape is claimed by drawing's worker, not at once, so the test waits for it.
  EXPECT_TRUE(escape_becomes(true));

  on_main([&] { ink_arm(app(), InkTool::Ellipse, InkPress::Sticky); });
  ASSERT_TRUE(app_.wait_for_event("ink-0", "ink://armed", 2));
  EXPECT_EQ(app_.events("ink-0").back().payload["tool"], "ellipse");

  // Many quick changes end with the claim matching the last one.
  for (int i = 0; i < 20; ++i) {
    on_main([&] { ink_disarm(app()); });
    on_main([&] { ink_arm(app(), InkTool::Rect, InkPress::Sticky); });
  }
  on_main([&] { ink_disarm(app()); });
  EXPECT_TRUE(escape_becomes(false));
  EXPECT_TRUE(app_.host().window("ink-0")->ignore_mouse);
  EXPECT_EQ(app_.events("ink-0").back().name, "ink://disarmed");
  // Disarming also clears the armed state the telemetry reports.
  EXPECT_FALSE(capture::telemetry_ink_armed());

  // A disarm when not armed sends nothing.
  auto before = app_.events("ink-0").size();
  on_main([&] { ink_disarm(app()); });
  EXPECT_EQ(app_.events("ink-0").size(), before);

  // The recording's end disarms before the layers close.
  on_main([&] { ink_arm(app(), InkTool::Pen, InkPress::Sticky); });
  EXPECT_TRUE(escape_becomes(true));
  // Ending the recording while armed disarms and releases Escape.
  ink_follow_recording(app(), false);
  EXPECT_FALSE(ink_armed_tool(app()));
  EXPECT_TRUE(escape_becomes(false));
  stop_telemetry();
}

TEST_F(InkTest, AHeldArmHoldsNoEscapeAndEndsWhenTheMissedReleaseIsNoticed) {
  start_telemetry({0, 0, 1512, 982});
  ink_follow_recording(app(), true);
  modifiers_ = 1;
  const int polls = modifier_polls_;
  // A held arm starts a watcher that polls modifiers_down until the keys go up.
  on_main([&] { ink_arm(app(), InkTool::Pen, InkPress::Held); });
  // The watcher has looked at the keys again and again, and for longer than the grace: they are still down.
  const auto armed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::eventually(
      [&] { return modifier_polls_ >= polls + 5 && std::chrono::steady_clock::now() - armed_at > 60ms; }));
  EXPECT_EQ(ink_armed_tool(app()), InkTool::Pen);
  // A held arm never claims Escape; releasing the keys ends it.
  EXPECT_FALSE(escape_registered());
  modifiers_ = 0;
  // Once the watcher sees the keys up (after the 20ms grace), it disarms.
  EXPECT_TRUE(testing::eventually([&] { return !ink_armed_tool(app()); }));

  // A sticky arm of another tool ends the held arm's watcher without disarming.
  modifiers_ = 1;
  on_main([&] { ink_arm(app(), InkTool::Pen, InkPress::Held); });
  // The sticky arm replaces the held one and ends its watcher. The release that follows must leave
  // the rectangle armed.
  on_main([&] { ink_arm(app(), InkTool::Rect, InkPress::Sticky); });
  modifiers_ = 0;
  // Nothing announces that the watcher has ended, so the check looks well past the grace: on a busy machine
  // a watcher that went on may not have polled yet, which lets a fault pass, never fails a working program.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ink_armed_tool(app()), InkTool::Rect);
  ink_follow_recording(app(), false);
  stop_telemetry();
}

TEST_F(InkTest, ShapesLandInTheRecordingsTelemetryOnItsSurface) {
  // The surface lies wholly on display 2, so only the ink-1 layer opens.
  start_telemetry({1600, 100, 800, 600});
  ink_follow_recording(app(), true);
  ASSERT_EQ(ink_windows().size(), 1u);

  at(100ms);
  ASSERT_TRUE(app_.call("ink-1", "ink_stroke_begin").ok);
  at(250ms);
  // The stroke began at 100ms and ends at 250ms, which become startMs and endMs. Points are in
  // layer coordinates and are stored relative to the surface, clamped to its size. (100,150)
  // becomes (100 − 88, 150 − 100) = (12,50), where 88 = 1600 − 1512. (50,50) clamps to (0,0) and
  // (1000,1000) to (800,600). A thickness of 0 is raised to 0.001.
  auto kept = stroke("ink-1", {{100, 150}, {50, 50}, {1000, 1000}}, "#FFF", 0);
  ASSERT_TRUE(kept.ok) << kept.error_text();
  EXPECT_TRUE(kept.value.is_null());

  // Refusals: another window, a shape out of bounds; a refused shape still clears the start.
  ASSERT_TRUE(app_.call("ink-1", "ink_stroke_begin").ok);
  ASSERT_TRUE(app_.open("studio", "studio").ok);
  // Only an ink layer window may send shapes. An empty point list, a bad colour, or more than 4000
  // points is "not a shape".
  EXPECT_EQ(stroke("studio", {{100, 150}}).error_text(), "only a drawing layer sends shapes");
  EXPECT_EQ(stroke("ink-1", Json::array()).error_text(), "not a shape");
  EXPECT_EQ(stroke("ink-1", {{100, 150}}, "#12345").error_text(), "not a shape");
  Json many = Json::array();
  for (int i = 0; i < 4001; ++i) many.push_back({100, 150});
  EXPECT_EQ(stroke("ink-1", many).error_text(), "not a shape");
  many.erase(many.begin());
  at(300ms);
  // Exactly 4000 points pass. The refused shapes above cleared the begin, so the rectangle starts
  // and ends at 300ms. Its thickness of 1 is stored as 0.05.
  EXPECT_TRUE(stroke("ink-1", many, "#00aaff", 1, "rect").ok);  // 4000 points; start = end, no begin since
  // An unknown tool is refused.
  EXPECT_FALSE(stroke("ink-1", {{100, 150}}, "#fff", 0.01, "star").ok);

  // Wholly outside the surface: answered, not kept.
  EXPECT_TRUE(stroke("ink-1", {{10, 10}}).ok);
  // While paused: answered, not kept.
  clock_->pause(T0 + 400ms);
  at(500ms);
  EXPECT_TRUE(stroke("ink-1", {{100, 150}}).ok);

  ink_follow_recording(app(), false);
  // Once the layers are closed, a stroke from the old label is refused.
  EXPECT_FALSE(stroke("ink-1", {{100, 150}}).ok);
  auto file = stop_telemetry();
  const auto& marks = file["marks"];
  // Only the pen stroke and the 4000-point rectangle reached the file.
  ASSERT_EQ(marks.size(), 2u) << marks.dump();
  EXPECT_EQ(marks[0]["tool"], "pen");
  EXPECT_EQ(marks[0]["points"], Json::parse("[[12,50],[0,0],[800,600]]")) << marks[0]["points"].dump();
  EXPECT_EQ(marks[0]["startMs"], 100);
  EXPECT_EQ(marks[0]["endMs"], 250);
  EXPECT_EQ(marks[0]["color"], "#FFF");
  EXPECT_DOUBLE_EQ(marks[0]["thickness"].get<double>(), 0.001);
  EXPECT_EQ(marks[1]["tool"], "rect");
  EXPECT_EQ(marks[1]["points"].size(), 4000u);
  EXPECT_EQ(marks[1]["startMs"], 300);
  EXPECT_EQ(marks[1]["endMs"], 300);
  EXPECT_DOUBLE_EQ(marks[1]["thickness"].get<double>(), 0.05);
}

TEST_F(InkTest, TheRecordingEngineDrivesTheLayersAndTheirShortcutsArmAndDisarm) {
  auto bindings = app().states.try_get<shortcuts::Bindings>();
  {
    std::lock_guard lock(bindings->keys_mutex);
    // draw_pen is bound to a key combination. draw_rect is bound to nothing, so no shortcut is
    // registered for it.
    bindings->keys["draw_pen"] = "Ctrl+Alt+KeyP";
    bindings->keys["draw_rect"] = std::nullopt;
  }
  start_telemetry({0, 0, 1512, 982});
  auto& engine = capture::recording_engine(app());
  // The engine's neighbour hook opens the layers and registers the drawing shortcuts while the
  // recording runs.
  engine.neighbours.ink_follow_recording(app(), true);
  EXPECT_EQ(ink_windows().size(), 1u);
  EXPECT_TRUE(app_.host().global_shortcut_registered("Ctrl+Alt+KeyP"));

  // Held: armed while the keys are down, disarmed on their release; Escape is never claimed.
  ASSERT_TRUE(app_.press_shortcut("Ctrl+Alt+KeyP", true));
  EXPECT_EQ(ink_armed(app())->press, InkPress::Held);
  ASSERT_TRUE(app_.press_shortcut("Ctrl+Alt+KeyP", false));
  EXPECT_FALSE(ink_armed_tool(app()));
  EXPECT_TRUE(escape_becomes(false));

  // Sticky from the menu-bar item, ended by Escape.
  on_main([&] { shortcuts::shortcut_run_action(app(), "draw_pen"); });
  EXPECT_EQ(ink_armed(app())->press, InkPress::Sticky);
  ASSERT_TRUE(escape_becomes(true));
  ASSERT_TRUE(app_.press_shortcut("Escape", true));
  EXPECT_FALSE(ink_armed_tool(app()));
  EXPECT_TRUE(escape_becomes(false));

  // Ending through the engine closes the layers and unregisters the drawing shortcut.
  engine.neighbours.ink_follow_recording(app(), false);
  EXPECT_TRUE(ink_windows().empty());
  EXPECT_FALSE(app_.host().global_shortcut_registered("Ctrl+Alt+KeyP"));
  stop_telemetry();
}

}  // namespace
}  // namespace kestrovia::overlays
