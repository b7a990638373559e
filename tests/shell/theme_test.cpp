// The chosen theme on the regular windows: window theme, title bar and background.

#include "shell/theme.h"

#include <future>

#include <gtest/gtest.h>

#include "core/log.h"
#include "services/store.h"
#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

using platform::SystemTheme;
using testing::TestApp;

// The background the tests expect for a dark look, and also for windows that keep a dark initial
// background whatever theme is chosen.
constexpr const char* kDark = "rgba(30, 30, 30, 255)";
constexpr const char* kWhite = "rgba(255, 255, 255, 255)";

// theme_choice reads the store's raw JSON answer. Only the exact lowercase strings "dark" and
// "light" under kestrovia_theme choose a look. Wrong case, other JSON types, a missing key, a bare
// string, malformed JSON (the entry with no closing brace) or a read error all give nullopt.
TEST(ThemeChoice, OnlyDarkAndLightChooseALook) {
  const std::pair<core::Result<std::string>, std::optional<host::Theme>> cases[] = {
      {R"({"kestrovia_theme":"dark"})", host::Theme::Dark},
      {R"({"kestrovia_theme":"light"})", host::Theme::Light},
      {R"({"kestrovia_theme":"system"})", std::nullopt},
      {R"({"kestrovia_theme":"Dark"})", std::nullopt},
      {R"({"kestrovia_theme":1})", std::nullopt},
      {R"({"kestrovia_theme":["dark"]})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("dark")", std::nullopt},
      {R"({"kestrovia_theme":"dark")", std::nullopt},
      {core::fail(core::AppError::io("unreadable")), std::nullopt},
  };
  for (const auto& [answer, theme] : cases) {
    // The failure message shows the answer text, or the error's message when the read failed.
    EXPECT_EQ(theme_choice(answer), theme) << (answer ? *answer : answer.error().message);
  }
}

class Theme : public ::testing::Test {
 protected:

  // value_json is inserted as raw JSON, so strings must come already quoted. R"("dark")" becomes
  // {"kestrovia_theme":"dark"}, and the doubled braces are fmt's escape for a literal brace.
  void choose(const std::string& value_json) {
    auto r = app_.call_raw("home", "store_set", fmt::format(R"({{"kestrovia_theme":{}}})", value_json));
    ASSERT_TRUE(r.ok) << r.value.dump();
  }
  void open(const std::string& kind) { ASSERT_TRUE(app_.open(kind, kind).ok) << kind; }
  // Drains the main thread so that posted title-bar steps are applied, then gathers four fields of
  // the window with this label. It returns null when no window has that label.
  Json look(const std::string& label) {
    app_.on_main([] {});  // the title-bar steps posted so far
    for (const auto& w : app_.windows()) {
      if (w["label"] == label) {
        return {{"theme", w["theme"]},
                {"titleBar", w["native"]["titleBarAppearance"]},
                {"background", w["background"]},
                {"webview", w["webviewBackground"]}};
      }
    }
    return nullptr;
  }
  static Json expected(Json theme, const char* background) {
    // In the expected look the title bar follows the theme and the webview background follows the
    // window background.
    return {{"theme", theme}, {"titleBar", theme}, {"background", background}, {"webview", background}};
  }

  TestApp app_;
};

TEST_F(Theme, WritingTheChoiceRethemesTheOpenWindows) {
  open("studio");
  open("camera");
  open("recorder");
  struct Case {
    const char* stored;  // JSON text
    SystemTheme system;
    Json theme;
    const char* background;
  };
  // The system theme is set before each write, so the "follows the system" cases show the system's
  // colour: Dark gives kDark, Light gives kWhite.
  const Case cases[] = {
      {R"("dark")", SystemTheme::Light, "dark", kDark},
      {R"("light")", SystemTheme::Dark, "light", kWhite},
      // Everything else follows the system: no theme and no title-bar appearance of the window's own.
      {R"("system")", SystemTheme::Dark, nullptr, kDark},
      {R"("system")", SystemTheme::Light, nullptr, kWhite},
      {R"("Dark")", SystemTheme::Light, nullptr, kWhite},
      {"7", SystemTheme::Dark, nullptr, kDark},
      {"null", SystemTheme::Light, nullptr, kWhite},
  };
  for (const auto& c : cases) {
    app_.desktop().appearance().set_theme(c.system);
    choose(c.stored);
    for (const char* label : {"studio", "camera"}) EXPECT_EQ(look(label), expected(c.theme, c.background)) << c.stored;
    // The recorder takes the theme and the title bar but keeps its initial background.
    EXPECT_EQ(look("recorder"), expected(c.theme, kDark)) << c.stored;
  }
}

// The theme chosen before a window exists is applied when it is built, whatever the system theme
// is.
TEST_F(Theme, AWindowOpenedLaterIsThemedWhenItIsBuilt) {
  choose(R"("light")");
  app_.desktop().appearance().set_theme(SystemTheme::Dark);
  for (const char* kind : {"home", "settings", "update"}) {
    open(kind);
    EXPECT_EQ(look(kind), expected("light", kWhite)) << kind;
  }
  // These two, like the recorder, take the chosen theme but keep the dark initial background.
  for (const char* kind : {"permissions", "about"}) {
    open(kind);
    EXPECT_EQ(look(kind), expected("light", kDark)) << kind;
  }
  // Panels and overlays follow the system and are left alone.
  open("tray");
  // The tray gets no theme of its own and a fully transparent background.
  EXPECT_EQ(look("tray"), (Json{{"theme", nullptr},
                                {"titleBar", nullptr},
                                {"background", "rgba(0, 0, 0, 0)"},
                                {"webview", "rgba(0, 0, 0, 0)"}}));
}

TEST_F(Theme, WithNoStoredChoiceTheWindowFollowsTheSystem) {
  app_.desktop().appearance().set_theme(SystemTheme::Dark);
  open("home");
  EXPECT_EQ(look("home"), expected(nullptr, kDark));
}

TEST_F(Theme, NativeStepsFromAnyThreadAndOnWindowsThatAreGone) {
  open("update");
  EXPECT_TRUE(app_.window("update")->native.buttons_hidden) << "the factory hides the update window's buttons";
  open("about");
  auto& happ = app_.application().app();
  // The call comes from a thread other than main. The buttons are checked only after on_main has
  // drained, which shows the step takes effect through the main thread.
  std::async(std::launch::async, [&] { hide_window_buttons(happ, "about"); }).get();
  app_.on_main([] {});
  EXPECT_TRUE(app_.window("about")->native.buttons_hidden);

  app_.on_main([&] { make_key_and_front(happ, "about"); });
  EXPECT_TRUE(app_.window("about")->native.key);
  EXPECT_TRUE(app_.window("about")->focused);

  // Steps that find their window gone do nothing and say nothing.
  std::mutex mutex;
  std::vector<std::string> lines;
  // The observer gathers only lines mentioning the missing label, and the mutex guards against
  // logging from other threads.
  core::Log::set_observer([&](std::string_view line) {
    std::lock_guard lock(mutex);
    if (line.find("gone") != std::string_view::npos) lines.emplace_back(line);
  });
  app_.on_main([&] {
    hide_window_buttons(happ, "gone");
    set_title_bar_appearance(happ, "gone", host::Theme::Dark);
    make_key_and_front(happ, "gone");
  });
  // The observer is removed before the check, so no logging after this point can reach mutex and
  // lines once they go out of scope.
  core::Log::set_observer(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrovia::shell
