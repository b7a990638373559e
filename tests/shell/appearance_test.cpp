// The accent colour: what reaches the pages, when, and from which choice.

#include "shell/appearance.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/log.h"
#include "host/app_process.h"
#include "services/store.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

using platform::ColourComponents;
using testing::LogLines;
using testing::TestApp;


// The whole script is compared character for character, so any change to its spacing or wording
// fails. The script keeps a single stylesheet on window and adds it to adoptedStyleSheets only
// when it is not already there. Running it again replaces the rule instead of adding another
// sheet. The second check shows the components written as bare decimal integers separated by
// spaces.
TEST(AccentScript, IsTheExactTextWithTheComponentsInDecimal) {
  EXPECT_EQ(
      accent_script({0, 122, 255}),
      "(() => { try { const sheet = window.__kestroviaAccent || (window.__kestroviaAccent = new CSSStyleSheet()); "
      "sheet.replaceSync(':root { --accent: rgb(0 122 255); }'); if "
      "(!document.adoptedStyleSheets.includes(sheet)) document.adoptedStyleSheets = "
      "[...document.adoptedStyleSheets, sheet]; } catch (_) {} })();");
  EXPECT_NE(accent_script({7, 80, 200}).find("--accent: rgb(7 80 200); }"), std::string::npos);
}

TEST(AccentColour, SystemComponentsRoundHalfAwayFromZeroWithinRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each component is scaled by 255, rounded half away from zero and held within 0 to 255. For
  // example, 0.5 × 255 = 127.5 becomes 128 and 0.2 × 255 becomes 51. Negative values, NaN and
  // negative infinity give 0, while values above 1 and positive infinity give 255. The fourth row
  // tests the rounding edge: 0.499 gives 0, 1.5 gives 2, 254.5 gives 255.
  const std::pair<ColourComponents, AccentColour> cases[] = {
      {{0.5, 1.0, 0.0}, {128, 255, 0}},
      {{-0.2, 1.7, nan}, {0, 255, 0}},
      {{0.2, 0.4, 0.6}, {51, 102, 153}},
      {{0.499 / 255, 1.5 / 255, 254.5 / 255}, {0, 2, 255}},
      {{-0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}, {0, 255, 0}},
  };
  for (const auto& [components, colour] : cases) {
    EXPECT_EQ(accent_from_components(components), colour)
        << components.red << " " << components.green << " " << components.blue;
  }
}

TEST(AccentChoice, OnlyAStoredFalseStopsFollowingTheSystem) {
  // Only an object whose follow key holds the boolean false turns following off. Null, 0, the
  // string "false", a wrapped false, an array at the top level and text that is not JSON all leave
  // following on.
  const std::pair<const char*, bool> cases[] = {
      {R"({})", true},
      {R"({"kestrovia_follow_system_accent":false})", false},
      {R"({"kestrovia_follow_system_accent":true})", true},
      {R"({"kestrovia_follow_system_accent":null})", true},
      {R"({"kestrovia_follow_system_accent":0})", true},
      {R"({"kestrovia_follow_system_accent":"false"})", true},
      {R"({"kestrovia_follow_system_accent":[false]})", true},
      {R"({"kestrovia_follow_system_accent":{}})", true},
      {R"([false])", true},
      {R"(not json)", true},
  };
  // The log is captured from before the loop so its counts cover only the answers read here and
  // the failure below.
  LogLines log;
  for (const auto& [answer, follow] : cases) {
    EXPECT_EQ(follow_from_store_answer(core::Result<std::string>(answer)), follow) << answer;
  }
  EXPECT_EQ(log.count("appearance:"), 0u) << "answers that are not the expected object are passed over silently";
  // A failed read also keeps following on, and it logs exactly one warning carrying the error's
  // message.
  EXPECT_TRUE(follow_from_store_answer(core::fail(core::AppError::io("disk on fire"))));
  EXPECT_EQ(log.count("[kestrovia_lib::appearance][WARN] appearance: accent choice not read, following the system: "
                      "disk on fire"),
            1u);
}

// An application whose desktop has the accent colour (51, 102, 153) before it starts.
class Accent : public ::testing::Test {
 protected:
  // This is what accent_from_components gives for the desktop's (0.2, 0.4, 0.6).
  static constexpr AccentColour kSystem{51, 102, 153};

  Accent() : app_(options()) {}

  // The desktop gets its accent before the TestApp is built from these options, so the application
  // reads that colour while it starts.
  static TestApp::Options options() {
    TestApp::Options o;
    o.desktop = std::make_shared<platform::VirtualDesktop>();
    o.desktop->appearance().set_accent(ColourComponents{0.2, 0.4, 0.6});
    return o;
  }

  host::App& happ() { return app_.application().app(); }
  std::vector<std::string> scripts(const std::string& label) { return app_.window(label)->scripts; }
  std::string last_script(const std::string& label) {
    auto all = scripts(label);
    return all.empty() ? "<none>" : all.back();
  }
  // An empty task run on the main thread, so that main-thread work queued before it, such as a
  // page's load or a colour notice, is done before the test checks scripts.
  void flush() {
    app_.on_main([] {});
  }
  // The flush lets the page's load handler run, which is why a window that was just opened already
  // has exactly one evaluated script.
  void open(const std::string& kind) {
    ASSERT_TRUE(app_.open(kind, kind).ok);
    flush();  // the page's load
  }
  // The body goes as raw bytes to the home window's store_set command, and must be accepted.
  void store_set(const std::string& body) { ASSERT_TRUE(app_.call_raw("home", "store_set", body).ok) << body; }

  TestApp app_;
};

TEST_F(Accent, ANewWindowStartsWithTheSystemColourAndGetsItAgainWhenItsPageHasLoaded) {
  EXPECT_EQ(current_accent(happ()), kSystem);
  open("home");
  // The colour reaches a new window twice: once as its init script and once evaluated after its
  // load.
  EXPECT_EQ(app_.window("home")->options.init_script, accent_script(kSystem));
  EXPECT_EQ(scripts("home"), std::vector<std::string>{accent_script(kSystem)});
}

TEST_F(Accent, AFinishedLoadReadsTheSystemColourAgainAndSetsItInThatPageOnly) {
  open("home");
  open("settings");
  // Changed without the desktop's notice: the next finished load picks it up.
  app_.desktop().appearance().set_accent(ColourComponents{1, 0, 0});
  // The true flag marks a load that is not finished, so nothing is evaluated and the count stays
  // at 1.
  app_.on_main([&] { accent_on_page_load(happ(), {"settings", "kestrovia://localhost/windows/settings.html", true}); });
  EXPECT_EQ(scripts("settings").size(), 1u) << "a started load is not a finished one";
  app_.on_main([&] {
    accent_on_page_load(happ(), {"settings", "kestrovia://localhost/windows/settings.html", false});
  });
  // The finished load read the desktop again instead of a remembered colour, and only the window
  // it names got the script.
  EXPECT_EQ(last_script("settings"), accent_script({255, 0, 0}));
  EXPECT_EQ(scripts("home").size(), 1u);

  // A page that reloads gets it again.
  ASSERT_TRUE(app_.host().page_navigate("home", "kestrovia://localhost/windows/home.html"));
  flush();
  EXPECT_EQ(last_script("home"), accent_script({255, 0, 0}));

  LogLines log;
  // An unknown label is logged as a warning naming the window; nothing is evaluated anywhere.
  app_.on_main([&] { accent_on_page_load(happ(), {"gone", "kestrovia://localhost/index.html", false}); });
  EXPECT_EQ(log.count("[WARN] appearance: accent not set in gone: window not found: gone"), 1u);
}

TEST_F(Accent, AColourChangeOfTheDesktopReachesEveryWindowOnce) {
  open("home");
  open("studio");
  LogLines log;
  // (0, 0.5, 0) becomes (0, 128, 0) because 127.5 rounds up. Each window gets exactly one new
  // script, and a single info line logs the change.
  app_.desktop().appearance().set_accent(ColourComponents{0, 0.5, 0});
  app_.desktop().appearance().colours_changed();
  flush();
  for (const char* label : {"home", "studio"}) {
    EXPECT_EQ(scripts(label).size(), 2u) << label;
    EXPECT_EQ(last_script(label), accent_script({0, 128, 0})) << label;
  }
  EXPECT_EQ(log.count("[kestrovia_lib::appearance][INFO] appearance: accent changed to [0, 128, 0]"), 1u);

  // A notice without a change evaluates nothing.
  app_.desktop().appearance().colours_changed();
  flush();
  EXPECT_EQ(scripts("home").size(), 2u);

  // A desktop that has no accent colour any more: the fixed blue.
  app_.desktop().appearance().set_accent(std::nullopt);
  app_.desktop().appearance().colours_changed();
  flush();
  EXPECT_EQ(last_script("studio"), accent_script(kDefaultAccent));
}

TEST_F(Accent, SwitchingFollowingOffAndOnThroughTheStore) {
  open("home");
  open("settings");
  LogLines log;
  // Turning following off evaluates kDefaultAccent in every open window at once and logs the
  // switch.
  store_set(R"({"kestrovia_follow_system_accent":false})");
  EXPECT_EQ(log.count("appearance: use system accent colour off"), 1u);
  EXPECT_EQ(last_script("settings"), accent_script(kDefaultAccent));
  EXPECT_EQ(last_script("home"), accent_script(kDefaultAccent));

  // While off, the desktop's changes are noted but reach no page.
  app_.desktop().appearance().set_accent(ColourComponents{1, 1, 0});
  app_.desktop().appearance().colours_changed();
  flush();
  EXPECT_EQ(scripts("home").size(), 2u);
  EXPECT_EQ(current_accent(happ()), kDefaultAccent);

  // Anything but false follows the system again, with the colour noted while off, at once.
  store_set(R"({"kestrovia_follow_system_accent":"false"})");
  EXPECT_EQ(log.count("appearance: use system accent colour on"), 1u);
  EXPECT_EQ(last_script("home"), accent_script({255, 255, 0}));
  EXPECT_EQ(last_script("settings"), accent_script({255, 255, 0}));
}

TEST_F(Accent, SwitchingOffWhenTheSystemColourIsTheFixedBlueEvaluatesNothing) {
  // The desktop's colour is set to components that the test treats as the fixed blue. Turning
  // following off then leaves the accent the same, so there is no change log and no script.
  app_.desktop().appearance().set_accent(ColourComponents{0, 122.0 / 255, 1});
  app_.desktop().appearance().colours_changed();
  open("home");
  auto before = scripts("home");
  LogLines log;
  store_set(R"({"kestrovia_follow_system_accent":false})");
  EXPECT_EQ(log.count("appearance: use system accent colour off"), 1u);
  EXPECT_EQ(log.count("appearance: accent changed"), 0u);
  EXPECT_EQ(scripts("home"), before);
}

// The watch on the desktop's appearance lasts only as long as the application. A notice sent after
// the application is destroyed must reach no handler.
TEST(AccentWatch, EndsWithTheApplication) {
  auto desktop = std::make_shared<platform::VirtualDesktop>();
  {
    TestApp::Options options;
    options.desktop = desktop;
    TestApp app(options);
    EXPECT_TRUE(desktop->appearance().watched());
  }
  EXPECT_FALSE(desktop->appearance().watched());
  desktop->appearance().colours_changed();  // reaches nobody
}

// A client of the IPC socket sees the script evaluated in a page, as the page would run it.
TEST(AccentOverIpc, TheScriptReachesTheSocketsClients) {
  testing::TempDir dir;
  TestApp::Options options;
  options.ipc_path = dir.path() / "ipc.sock";
  TestApp app(options);
  testing::IpcClient client(*options.ipc_path);
  ASSERT_TRUE(client.connected());
  // Answered once the server has taken the client in, so it hears what follows.
  ASSERT_TRUE(client.request({{"host", "windows"}}).contains("ok"));
  ASSERT_TRUE(app.open("home", "home").ok);
  app.desktop().appearance().set_accent(ColourComponents{1, 0.5, 0});
  app.desktop().appearance().colours_changed();

  // (1, 0.5, 0) becomes (255, 128, 0).
  const Json expected = {{"eval", accent_script({255, 128, 0})}, {"label", "home"}};
  auto deadline = testing::Clock::now() + std::chrono::seconds(10);
  bool seen = false;
  // Earlier lines, such as the evaluation from the page's load, are skipped. The loop ends at the
  // first exact match, or fails once next_line returns nothing by the deadline.
  while (!seen) {
    auto line = client.next_line(deadline);
    ASSERT_TRUE(line) << "no evaluation of the new accent reached the client";
    seen = core::parse_json(*line) == expected;
  }
}

}  // namespace
}  // namespace kestrovia::shell
