// The pages a person captures with, in real web views on a private X server, driven with the pointer and the
// keyboard: the home window's sound choices reach the recording, the chosen captures folder outlives a
// restart, a shortcut recorded in Settings works, About checks for updates, and no page is empty or cut off.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "config/app_config.h"
#include "gtk/gtk_desktop.h"
#include "support/fake_http_server.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CapturePages : public GtkDesktopTest {
 protected:
  static constexpr int kHeader = 46;

  // A bare X server, where keys go to the window under the pointer; each test starts the application itself.
  DesktopSpec desktop_spec() const override { return {.start_app = false}; }

  void start(std::vector<std::string> env = {}, std::optional<fs::path> home = std::nullopt) {
    start_app({.env = std::move(env), .home = std::move(home)});
  }

  // The window on screen once its page has painted: the colours settle.
  std::optional<Json> shown(const std::string& label) {
    auto r = wait_for(label, is_visible);
    if (!is_visible(r)) return r;
    std::this_thread::sleep_for(1200ms);
    return record(label);
  }

  // A regular window's header bar sits above its page, inside the window's place.
  static int header(const Json& r) {
    return r["flags"]["decorated"].get<bool>() && !r["panel"].get<bool>() ? kHeader : 0;
  }

  // The window's pixels as the screen shows them, header bar included, saved under `name`.
  Picture shoot(const Json& r, const std::string& name) {
    auto picture = desktop_.grab(int(r["x"].get<double>()), int(r["y"].get<double>()), int(r["width"].get<double>()),
                                 int(r["height"].get<double>()) + header(r));
    save_shot(picture, name);
    return picture;
  }

  // Keys go to the window under the pointer on a display without a window manager: a click on the page's
  // heading puts them into the page, and Tab then walks its controls from the top.
  void focus_heading(const Json& r) {
    desktop_.click(int(r["x"].get<double>()) + 60, int(r["y"].get<double>()) + header(r) + 30);
    std::this_thread::sleep_for(300ms);
  }

  void key(const std::string& name, std::vector<std::string> modifiers = {}) {
    desktop_.press_keys(modifiers, name);
    std::this_thread::sleep_for(200ms);
  }

  // Types a path as a person would, one key at a time.
  void type(const std::string& text) {
    for (char c : text) {
      const bool upper = c >= 'A' && c <= 'Z';
      std::string name = upper ? std::string(1, char(c - 'A' + 'a')) : std::string(1, c);
      if (c == '/') name = "slash";
      if (c == '-' || c == '_') name = "minus";
      if (c == '.') name = "period";
      desktop_.press_keys(upper || c == '_' ? std::vector<std::string>{"Shift_L"} : std::vector<std::string>{}, name);
      std::this_thread::sleep_for(30ms);
    }
  }
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The handler types of an MP4's tracks ("vide", "soun"), read from its "hdlr" boxes.
std::set<std::string> track_kinds(const std::string& mp4) {
  std::set<std::string> out;
  for (auto at = mp4.find("hdlr"); at != std::string::npos; at = mp4.find("hdlr", at + 4)) {
    if (at + 16 <= mp4.size()) out.insert(mp4.substr(at + 12, 4));
  }
  return out;
}

// On the home window a person switches to recording, ticks the system sound, picks the microphone and starts
// the recording with the keyboard, stops it from the menu-bar menu, and the saved MP4 carries sound.
TEST_F(CapturePages, HomeSoundChoicesGiveTheRecordingAnAudioTrack) {
  if (!start_sound()) GTEST_SKIP() << "no PulseAudio server: " << sound_error();
  start();
  auto home = shown("home");
  ASSERT_TRUE(is_visible(home)) << app_->output();
  focus_heading(*home);
  key("Tab");                              // Screenshot
  key("Tab");                              // Recording
  key("space");                            // the sound choices show
  for (int i = 0; i < 4; ++i) key("Tab");  // Display, Window, Area, the display
  key("Tab");                              // the system sound
  key("space");
  key("Tab");   // the pointer
  key("Tab");   // the microphone
  key("Down");  // the first microphone after "No microphone"

  Json prefs = until("store_get", {{"keys", {"kestrovia_capture_prefs"}}}, [](const Json& answer) {
    const Json p = answer.value("ok", Json::object()).value("kestrovia_capture_prefs", Json::object());
    return p.value("kind", "") == "recording" && p.value("systemAudio", false) &&
           p.value("microphone", Json::object()).value("on", false);
  });
  const Json stored = prefs["ok"]["kestrovia_capture_prefs"];
  ASSERT_EQ(stored.value("kind", ""), "recording") << prefs.dump();
  ASSERT_TRUE(stored.value("systemAudio", false)) << prefs.dump();
  ASSERT_TRUE(stored["microphone"].value("on", false)) << prefs.dump();

  key("Tab");  // the microphone's volume
  key("Tab");  // the camera
  key("Tab");  // Start Recording
  key("space");
  std::this_thread::sleep_for(1500ms);
  shoot(*record("home"), "home-recording-started");
  Json status = until(
      "recording_status", Json::object(),
      [](const Json& s) { return s.value("ok", Json::object()).value("state", "") == "recording"; }, 40s);
  ASSERT_EQ(status["ok"].value("state", ""), "recording") << status.dump() << app_->output();
  auto player = play_tone(5);
  std::this_thread::sleep_for(3500ms);
  // The windows step aside while the screen is recorded: the menu-bar menu stops it.
  ASSERT_TRUE(host({{"host", "tray-menu"}, {"item", "record"}}).contains("ok"));

  auto studio = wait_for(
      "studio", [](const std::optional<Json>& r) { return r && r->value("url", "").find(".mp4") != std::string::npos; },
      40s);
  ASSERT_TRUE(studio) << app_->output();
  const std::string url = (*studio)["url"];
  const std::string name = url.substr(url.find("name=") + 5);
  const fs::path folder = call("home", "media_dir").value("ok", "");
  EXPECT_TRUE(track_kinds(file_text(folder / name)).contains("soun")) << name << app_->output();
}

// The folder chosen in Settings is the captures folder again after the program starts anew.
TEST_F(CapturePages, ChosenCapturesFolderHoldsAfterARestart) {
  TempDir home;
  start({}, home.path());
  const fs::path chosen = home.path() / "chosen";
  fs::create_directories(chosen);
  ASSERT_TRUE(call("home", "window_open", {{"kind", "settings"}}).contains("ok"));
  auto settings = shown("settings");
  ASSERT_TRUE(is_visible(settings)) << app_->output();
  focus_heading(*settings);
  key("Tab");  // Choose…
  key("Return");
  // The desktop's folder chooser opens over the window; the location is typed into it.
  std::this_thread::sleep_for(2s);
  desktop_.click(int((*settings)["x"].get<double>() + (*settings)["width"].get<double>() / 2),
                 int((*settings)["y"].get<double>() + (*settings)["height"].get<double>() / 2));
  key("l", {"Control_L"});
  type(chosen.string());
  std::this_thread::sleep_for(500ms);
  key("Return");
  auto in_use = [&](const Json& answer) {
    return answer.value("ok", Json::object()).value("path", "") == chosen.string();
  };
  ASSERT_TRUE(in_use(until("media_folder", Json::object(), in_use))) << app_->output();
  // The page stores the choice after the switch; the store writes its index a moment later.
  until("store_get", {{"keys", {"kestrovia_capture_folder"}}},
        [](const Json& answer) { return answer.value("ok", Json::object()).contains("kestrovia_capture_folder"); });
  // An orderly quit, as the desktop asks at log-out, and a new start on the same home.
  app_->signal(SIGTERM);
  ASSERT_TRUE(app_->wait_exit()) << app_->output();
  start({}, home.path());
  EXPECT_EQ(call("home", "media_folder")["ok"].value("path", ""), chosen.string()) << app_->output();
}

// A shortcut recorded in Settings: its keys button takes the next combination, the list shows it in the
// desktop's words, and pressing it captures the screen.
TEST_F(CapturePages, RecordedShortcutCapturesWhenPressed) {
  start();
  ASSERT_TRUE(call("home", "window_open", {{"kind", "settings"}}).contains("ok"));
  auto settings = shown("settings");
  ASSERT_TRUE(is_visible(settings)) << app_->output();
  focus_heading(*settings);
  key("Tab");  // Choose…
  key("Tab");  // the keys of "Capture a Screen"
  key("Return");
  std::this_thread::sleep_for(500ms);
  key("k", {"Control_L", "Alt_L"});
  auto bound = [](const Json& answer) {
    for (const auto& e : answer.value("ok", Json::array()))
      if (e["action"] == "screen") return e["keys"] == Json::parse(R"(["⌃","⌥","K"])");
    return false;
  };
  Json list = until("shortcuts_list", Json::object(), bound);
  ASSERT_TRUE(bound(list)) << list.dump() << app_->output();
  shoot(*record("settings"), "settings-shortcut");

  std::optional<Json> studio;
  for (int attempt = 0; attempt < 3 && !studio; ++attempt) {
    key("k", {"Control_L", "Alt_L"});
    studio = wait_for(
        "studio",
        [](const std::optional<Json>& r) { return r && r->value("url", "").find("Screenshot_") != std::string::npos; },
        10s);
  }
  EXPECT_TRUE(studio) << app_->output();
}

// About checks the feed when asked and shows what it found; the offer stays for the update window.
TEST_F(CapturePages, AboutChecksForUpdatesAgainstTheFeed) {
  FakeHttpServer server;
  server.serve(
      config::resolve_update_url(config::kUpdateFeedPath, config::update_target(), config::update_arch(),
                                 config::kVersion),
      Json{{"version", "99.0.0"}, {"notes", "New."}, {"url", server.url("/u.tar.gz")}, {"signature", "x"}}.dump());
  start({"KESTROVIA_WEB_SERVICE=" + server.url()});
  ASSERT_TRUE(call("home", "window_open", {{"kind", "about"}}).contains("ok"));
  auto about = shown("about");
  ASSERT_TRUE(is_visible(about)) << app_->output();
  focus_heading(*about);
  key("Tab");  // Check for Updates
  key("Return");
  Json state = until("update_state", Json::object(), [](const Json& s) {
    auto phase = s.value("ok", Json::object()).value("phase", "");
    return phase == "available" || phase == "upToDate" || phase == "failed";
  });
  EXPECT_NE(state["ok"].value("phase", ""), "idle") << state.dump() << app_->output();
  EXPECT_FALSE(server.requests().empty()) << "the feed was not asked";
  shoot(*record("about"), "about-checked");
}

// The menu-bar panel's first quick action, clicked, captures the screen as its menu item does.
TEST_F(CapturePages, MenuBarPanelCapturesTheScreen) {
  start();
  ASSERT_TRUE(call("home", "window_open", {{"kind", "tray"}}).contains("ok"));
  auto panel = shown("tray");
  ASSERT_TRUE(is_visible(panel)) << app_->output();
  desktop_.click(int((*panel)["x"].get<double>()) + 60, int((*panel)["y"].get<double>()) + 22);  // Capture Screen
  auto studio = wait_for("studio", [](const std::optional<Json>& r) {
    return r && r->value("url", "").find("Screenshot_") != std::string::npos;
  });
  EXPECT_TRUE(studio) << app_->output();
  EXPECT_FALSE(wait_for("tray", [](const std::optional<Json>& r) { return !r; }))
      << "the panel closes after its action";
}

// Every window kind of these pages paints its page, and the home window keeps its links in view with a full
// Recent Captures.
TEST_F(CapturePages, PagesPaintAndFitTheirWindows) {
  start();
  // Twelve pictures for Recent Captures, which the home page lists when it loads.
  const fs::path folder = call("home", "media_folder")["ok"].value("path", "");
  for (int i = 0; i < 12; ++i) std::ofstream(folder / ("shot-" + std::to_string(i) + ".png"), std::ios::binary) << "x";
  host({{"host", "close"}, {"label", "home"}});
  wait_for("home", [](const std::optional<Json>& r) { return !r; });
  ASSERT_TRUE(call("settings", "window_open", {{"kind", "home"}}).contains("ok"));
  for (const std::string kind : {"home", "settings", "recorder", "about", "tray"}) {
    SCOPED_TRACE(kind);
    if (kind != "home") {
      ASSERT_TRUE(call("home", "window_open", {{"kind", kind}}).contains("ok"));
    }
    auto r = shown(kind);
    ASSERT_TRUE(is_visible(r)) << app_->output();
    // At its smallest: the size it was given when it cannot be resized, else its minimum.
    if ((*r)["minWidth"].is_number() && (*r)["minHeight"].is_number()) {
      host({{"host", "resize"}, {"label", kind}, {"width", (*r)["minWidth"]}, {"height", (*r)["minHeight"]}});
      std::this_thread::sleep_for(800ms);
      r = record(kind);
    }
    auto picture = shoot(*r, "page-" + kind);
    std::set<std::uint32_t> colours;
    for (int y = 0; y < picture.height; y += 2)
      for (int x = 0; x < picture.width; x += 2)
        colours.insert(picture.at(x, y, 0) << 16 | picture.at(x, y, 1) << 8 | picture.at(x, y, 2));
    EXPECT_GT(colours.size(), 12u) << "an empty page (see gtk-shots/page-" << kind << ".png)";
    if (kind == "home") {
      // The links at the foot: accent-blue text in the window's last 48 rows.
      int blue = 0;
      for (int y = std::max(0, picture.height - 48); y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
          if (picture.at(x, y, 2) > 200 && picture.at(x, y, 0) < 120 && picture.at(x, y, 1) < 160) ++blue;
      EXPECT_GT(blue, 20) << "the Settings and Permissions links are out of view (see gtk-shots/page-home.png)";
    }
  }
}

}  // namespace
}  // namespace kestrovia::testing
