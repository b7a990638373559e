// The pages a person captures with, in real web views on a private X server, driven with the pointer and the
// keyboard: the home window's sound choices reach the recording, the chosen captures folder outlives a
// restart, a shortcut recorded in Settings works, About checks for updates, and no page is empty or cut off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>

#include "config/app_config.h"
#include "core/base64.h"
#include "gtk/private_desktop.h"
#include "gtk/window_manager.h"
#include "host/app_process.h"
#include "linux/desktop_services.h"
#include "support/eventually.h"
#include "gtk/gtk_desktop.h"
#include "support/fake_http_server.h"
#include "support/fake_youtube.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

class CapturePages : public GtkDesktopTest {
 protected:
  static constexpr int kHeader = 46;

  // A bare X server, where keys go to the window under the pointer; each test starts the application itself.
  DesktopSpec desktop_spec() const override { return {.start_app = false}; }

  // The application, with its home window up: home comes forward once its page has loaded, over a window
  // opened before then, which on a busy machine the test's own next window would be.
  void start(std::vector<std::string> env = {}, std::optional<fs::path> home = std::nullopt) {
    start_app({.env = std::move(env), .home = std::move(home)});
    EXPECT_TRUE(home_window_up()) << focus_report() << app_->output();
  }

  // The window on screen once its page has painted: the colours settle.
  std::optional<Json> shown(const std::string& label) {
    auto r = wait_for(label, is_visible);
    if (!is_visible(r)) return r;
    return painted(label);
  }

  // Reads the window's record and pixels until the window has drawn itself and both have held still a while:
  // the page lays itself out again as answers arrive, and the window may still be fitted to it. A window
  // mapped but not yet drawn (one colour throughout, its header bar too) is not still, however long a slow
  // machine leaves it so. The last record read (a page that never holds still, after the limit).
  std::optional<Json> painted(const std::string& label, std::chrono::milliseconds limit = 30s) {
    auto place = [](const Json& r) { return Json{r["x"], r["y"], r["width"], r["height"]}; };
    auto drawn = [](const Picture& picture) {
      for (std::size_t i = 3; i < picture.rgb.size(); ++i)
        if (picture.rgb[i] != picture.rgb[i % 3]) return true;
      return false;
    };
    std::optional<Json> last;
    Picture last_picture;
    int still = 0;
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline && still < 5;) {
      std::this_thread::sleep_for(100ms);
      auto r = record(label);
      if (!is_visible(r)) {
        last.reset();
        still = 0;
        continue;
      }
      auto picture = window_picture(*r);
      still = last && place(*last) == place(*r) && last_picture.rgb == picture.rgb && drawn(picture) ? still + 1 : 0;
      last = std::move(r);
      last_picture = std::move(picture);
    }
    return last ? last : record(label);
  }

  // A regular window's header bar sits above its page, inside the window's place.
  static int header(const Json& r) {
    return r["flags"]["decorated"].get<bool>() && !r["panel"].get<bool>() ? kHeader : 0;
  }

  // The window's pixels as the screen shows them, header bar included.
  Picture window_picture(const Json& r) {
    return desktop_.grab(int(r["x"].get<double>()), int(r["y"].get<double>()), int(r["width"].get<double>()),
                         int(r["height"].get<double>()) + header(r));
  }

  // The window's pixels, saved under `name`.
  Picture shoot(const Json& r, const std::string& name) {
    auto picture = window_picture(r);
    save_shot(picture, name);
    return picture;
  }

  // The window holds the keyboard (the host presents a window it opens) and its page, nothing in it focused
  // yet, walks its controls from the top on Tab. No click into the page first: the web view hands the page
  // clicks and keys on separate queues, so on a busy machine a key pressed after a click can reach the page
  // first, and the click then takes the focus back to the page itself.
  void keyboard_in(const std::string& label) {
    auto r = wait_for(label, [](const std::optional<Json>& r) { return r && r->value("focused", false); });
    ASSERT_TRUE(r && r->value("focused", false)) << label << " never held the keyboard; " << focus_report();
  }

  // Tab, once the page shows its focus ring at the control it moved to: the next key goes there.
  void tab(const std::string& label, const std::string& control) {
    auto r = record(label);
    ASSERT_TRUE(is_visible(r)) << label << " is gone";
    const int x = int((*r)["x"].get<double>()), y = int((*r)["y"].get<double>());
    const int width = int((*r)["width"].get<double>()), height = int((*r)["height"].get<double>()) + header(*r);
    if (!press_tab(desktop_, x, y, width, height)) {
      shoot(*r, label + "-tab");
      FAIL() << "Tab to " << control << " showed no focus ring (see gtk-shots/" << label << "-tab.png)";
    }
  }

  // Keys other than Tab: the page takes them in order, and what each one did is checked by its outcome.
  void key(const std::string& name, std::vector<std::string> modifiers = {}) { desktop_.press_keys(modifiers, name); }

  void wait_recording() {
    Json status = until(
        "recording_status", Json::object(),
        [](const Json& s) { return s.value("ok", Json::object()).value("state", "") == "recording"; }, 40s);
    ASSERT_EQ(status["ok"].value("state", ""), "recording") << status.dump() << app_->output();
  }

  // A tone plays into the running recording a few seconds, the menu-bar menu stops it (the windows step aside
  // while the screen is recorded), and the saved MP4, opened in the studio, carries sound.
  void expect_sound_recorded() {
    auto player = play_tone(5);
    // The span the recording is to hear the tone: the sound server takes up to two seconds to settle a new
    // source's latency.
    std::this_thread::sleep_for(3500ms);
    ASSERT_TRUE(host({{"host", "tray-menu"}, {"item", "record"}}).contains("ok"));

    auto studio = wait_for(
        "studio",
        [](const std::optional<Json>& r) { return r && r->value("url", "").find(".mp4") != std::string::npos; }, 40s);
    ASSERT_TRUE(studio) << app_->output();
    const std::string url = (*studio)["url"];
    const std::string name = url.substr(url.find("name=") + 5);
    const fs::path folder = call("home", "media_dir").value("ok", "");
    EXPECT_TRUE(track_kinds(file_text(folder / name)).contains("soun")) << name << app_->output();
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
    }
  }
};

// On the home window a person switches to recording, ticks the system sound, picks the microphone and starts
// the recording with the keyboard, stops it from the menu-bar menu, and the saved MP4 carries sound.
TEST_F(CapturePages, HomeSoundChoicesGiveTheRecordingAnAudioTrack) {
  if (!start_sound()) GTEST_SKIP() << "no PulseAudio server: " << sound_error();
  start();
  auto home = shown("home");
  ASSERT_TRUE(is_visible(home)) << app_->output();
  ASSERT_NO_FATAL_FAILURE(keyboard_in("home"));
  for (const char* control : {"Screenshot", "Recording"}) ASSERT_NO_FATAL_FAILURE(tab("home", control));
  key("space");  // the sound choices show
  for (const char* control : {"Display", "Window", "Area", "the display", "the system sound"}) {
    ASSERT_NO_FATAL_FAILURE(tab("home", control));
  }
  key("space");
  for (const char* control : {"the pointer", "the microphone"}) ASSERT_NO_FATAL_FAILURE(tab("home", control));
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

  for (const char* control : {"the microphone's volume", "the camera", "Start Recording"}) {
    ASSERT_NO_FATAL_FAILURE(tab("home", control));
  }
  key("space");
  ASSERT_NO_FATAL_FAILURE(wait_recording());
  if (auto r = record("home"); is_visible(r)) shoot(*r, "home-recording-started");
  expect_sound_recorded();
}

// The folder chosen in Settings is the captures folder again after the program starts anew, and the captures
// made in the old folder came along into it, so the library still lists them.
TEST_F(CapturePages, ChosenCapturesFolderHoldsAfterARestart) {
  TempDir home;
  start({}, home.path());
  const fs::path chosen = home.path() / "chosen";
  fs::create_directories(chosen);
  const fs::path old_folder = call("home", "media_dir").value("ok", "");
  ASSERT_FALSE(old_folder.empty());
  for (const char* name : {"Screenshot_old-1.png", "Recording_old-2.mp4"}) std::ofstream(old_folder / name) << name;
  ASSERT_TRUE(call("home", "window_open", {{"kind", "settings"}}).contains("ok"));
  auto settings = shown("settings");
  ASSERT_TRUE(is_visible(settings)) << app_->output();
  ASSERT_NO_FATAL_FAILURE(keyboard_in("settings"));
  ASSERT_NO_FATAL_FAILURE(tab("settings", "Choose…"));
  key("Return");
  // The desktop's folder chooser opens over the window; the location is typed into it.
  ASSERT_TRUE(eventually([&] { return viewable("Choose the Captures Folder", 200, 200); }))
      << "no folder chooser" << app_->output();
  desktop_.click(int((*settings)["x"].get<double>() + (*settings)["width"].get<double>() / 2),
                 int((*settings)["y"].get<double>() + (*settings)["height"].get<double>() / 2));
  key("l", {"Control_L"});
  type(chosen.string());
  key("Return");
  auto in_use = [&](const Json& answer) {
    return answer.value("ok", Json::object()).value("path", "") == chosen.string();
  };
  ASSERT_TRUE(in_use(until("media_folder", Json::object(), in_use))) << app_->output();
  // The page stores the choice after the switch; the store writes its index a moment later.
  until("store_get", {{"keys", {"kestrovia_capture_folder"}}},
        [](const Json& answer) { return answer.value("ok", Json::object()).contains("kestrovia_capture_folder"); });
  ASSERT_TRUE(eventually([&] {
    return fs::exists(chosen / "Screenshot_old-1.png") && fs::exists(chosen / "Recording_old-2.mp4") &&
           !fs::exists(old_folder / "Recording_old-2.mp4");
  })) << "the old folder's captures stayed behind"
      << app_->output();
  // An orderly quit, as the desktop asks at log-out, and a new start on the same home.
  app_->signal(SIGTERM);
  ASSERT_TRUE(app_->wait_exit()) << app_->output();
  start({}, home.path());
  EXPECT_EQ(call("home", "media_folder")["ok"].value("path", ""), chosen.string()) << app_->output();
  std::set<std::string> listed;
  for (const auto& entry : call("home", "media_list").value("ok", Json::array()))
    listed.insert(entry.value("name", ""));
  EXPECT_TRUE(listed.contains("Screenshot_old-1.png") && listed.contains("Recording_old-2.mp4"))
      << call("home", "media_list").dump();
}

// A shortcut recorded in Settings: its keys button takes the next combination, the list shows it in the
// desktop's words, and pressing it captures the screen.
TEST_F(CapturePages, RecordedShortcutCapturesWhenPressed) {
  start();
  ASSERT_TRUE(call("home", "window_open", {{"kind", "settings"}}).contains("ok"));
  auto settings = shown("settings");
  ASSERT_TRUE(is_visible(settings)) << app_->output();
  ASSERT_NO_FATAL_FAILURE(keyboard_in("settings"));
  for (const char* control : {"Choose…", "the keys of \"Capture a Screen\""}) {
    ASSERT_NO_FATAL_FAILURE(tab("settings", control));
  }
  // Return sets the button listening; the keys that follow come to the page after it, in order.
  key("Return");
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
      const Json smallest = {(*r)["minWidth"], (*r)["minHeight"]};
      host({{"host", "resize"}, {"label", kind}, {"width", smallest[0]}, {"height", smallest[1]}});
      wait_for(kind, [&](const std::optional<Json>& now) {
        return now && Json{(*now)["width"], (*now)["height"]} == smallest;
      });
      r = painted(kind);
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

// The white of cards, fields and plain buttons (the page's own background is a light grey); a plain button's
// border rings its white, so it is a block apart from its card's.
bool white(int r, int g, int b) {
  return r >= 252 && g >= 252 && b >= 252;
}

// The accent-coloured pixels inside `area` that lie in no filled accent block: link text.
std::optional<Box> link_text(const PrivateDesktop::ScreenPicture& p, const Box& area) {
  const auto filled = blocks(p, accent);
  std::optional<Box> out;
  for (int y = std::max(0, area.top); y <= std::min(p.height - 1, area.bottom); ++y)
    for (int x = std::max(0, area.left); x <= std::min(p.width - 1, area.right); ++x) {
      if (!accent(p.at(x, y, 0), p.at(x, y, 1), p.at(x, y, 2))) continue;
      if (std::any_of(filled.begin(), filled.end(), [&](const Box& b) { return b.contains(Box{x, y, x, y}); }))
        continue;
      if (!out) out = Box{x, y, x, y};
      out->left = std::min(out->left, x), out->right = std::max(out->right, x);
      out->top = std::min(out->top, y), out->bottom = std::max(out->bottom, y);
    }
  // A few stray pixels (an anti-aliased edge) are no text.
  if (out && out->width() < 12) return std::nullopt;
  return out;
}

// Pictures of a window taken until what `find` sees in them has held still a while: the page lays itself
// out again as answers arrive, and the window may still be fitted to it. The window's record and the last
// picture come back with what was found.
struct Seen {
  Json window;
  PrivateDesktop::ScreenPicture picture;
  std::vector<Box> found;
};

class PagesByPointer : public CapturePages {
 protected:
  std::optional<Seen> settled(const std::string& label,
                              const std::function<std::vector<Box>(const PrivateDesktop::ScreenPicture&)>& find,
                              std::chrono::milliseconds limit = 30s) {
    std::optional<Seen> last;
    int still = 0;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && still < 6) {
      std::this_thread::sleep_for(100ms);
      auto r = record(label);
      if (!is_visible(r)) {
        still = 0;
        continue;
      }
      Seen now{*r, grab(*r), {}};
      now.found = find(now.picture);
      const bool same = last && !now.found.empty() && now.found == last->found &&
                        now.window["x"] == last->window["x"] && now.window["y"] == last->window["y"] &&
                        now.window["width"] == last->window["width"] && now.window["height"] == last->window["height"];
      still = same ? still + 1 : 0;
      last = std::move(now);
    }
    if (last) PrivateDesktop::save_png(last->picture, shots_folder() / (label + "-by-pointer.png"));
    return still >= 6 ? last : std::nullopt;
  }

  // The page's pixels, below the window's header bar.
  PrivateDesktop::ScreenPicture grab(const Json& r) {
    return desktop_.grab(int(r["x"].get<double>()), int(r["y"].get<double>()) + header(r),
                         int(r["width"].get<double>()), int(r["height"].get<double>()));
  }

  void click(const Json& r, const Box& b) {
    desktop_.click(int(r["x"].get<double>()) + b.x(), int(r["y"].get<double>()) + header(r) + b.y());
  }

  // A press, a move in steps and a release, as a person drags out an area.
  void drag(int x0, int y0, int x1, int y1) {
    Display* x = XOpenDisplay(desktop_.display().c_str());
    ASSERT_TRUE(x);
    XTestFakeMotionEvent(x, -1, x0, y0, 0);
    XTestFakeButtonEvent(x, 1, True, 0);
    XSync(x, False);
    for (int step = 1; step <= 8; ++step) {
      XTestFakeMotionEvent(x, -1, x0 + (x1 - x0) * step / 8, y0 + (y1 - y0) * step / 8, 0);
      XSync(x, False);
      std::this_thread::sleep_for(30ms);
    }
    XTestFakeButtonEvent(x, 1, False, 0);
    XSync(x, False);
    XCloseDisplay(x);
  }

  void move_pointer(int x, int y) {
    Display* d = XOpenDisplay(desktop_.display().c_str());
    if (!d) return;
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XSync(d, False);
    XCloseDisplay(d);
  }

  // A page with a single button: anything else seen where the window lies (another window over it, a page
  // still laying itself out) is not that page yet.
  static std::vector<Box> only_one(std::vector<Box> found) {
    if (found.size() != 1) found.clear();
    return found;
  }

  bool closed(const std::string& label) {
    return !wait_for(label, [](const std::optional<Json>& r) { return !r; });
  }
};

// The update window has no close button of its own: opened before anything is known, it still offers the
// way out, and a click on it closes the window and leaves the flow idle.
TEST_F(PagesByPointer, UpdateWindowOpenedWhileIdleCanBeLeft) {
  start();
  ASSERT_TRUE(call("home", "window_open", {{"kind", "update"}}).contains("ok"));
  auto seen = settled("update", [](const PrivateDesktop::ScreenPicture& p) { return only_one(blocks(p, white)); });
  ASSERT_TRUE(seen) << "the update window shows no button" << app_->output();
  ASSERT_EQ(seen->found.size(), 1u) << "one button, Remind Me Later";
  click(seen->window, seen->found[0]);
  EXPECT_TRUE(closed("update")) << app_->output();
  EXPECT_EQ(call("home", "update_state")["ok"].value("phase", ""), "idle");
}

// About checks the feed when its button is clicked and shows what it found; the offer stays for the update
// window, which comes up with it.
TEST_F(PagesByPointer, AboutChecksForUpdatesAgainstTheFeed) {
  FakeHttpServer server;
  server.serve(
      config::resolve_update_url(config::kUpdateFeedPath, config::update_target(), config::update_arch(),
                                 config::kVersion),
      Json{{"version", "99.0.0"}, {"notes", "New."}, {"url", server.url("/u.tar.gz")}, {"signature", "x"}}.dump());
  start({"KESTROVIA_WEB_SERVICE=" + server.url()});
  ASSERT_TRUE(call("home", "window_open", {{"kind", "about"}}).contains("ok"));
  // While nothing is known the page's only button is Check for Updates, a plain one: a wide white block.
  auto idle = settled("about", [](const PrivateDesktop::ScreenPicture& p) {
    std::vector<Box> out;
    for (const auto& b : blocks(p, white))
      if (b.width() > 2 * b.height()) out.push_back(b);
    return only_one(std::move(out));
  });
  ASSERT_TRUE(idle) << "the About window shows no button" << app_->output();
  ASSERT_EQ(idle->found.size(), 1u) << "one button, Check for Updates";
  click(idle->window, idle->found[0]);

  Json state = until("update_state", Json::object(), [](const Json& s) {
    return s.value("ok", Json::object()).value("phase", "") == "available";
  });
  EXPECT_EQ(state["ok"].value("phase", ""), "available") << state.dump() << app_->output();
  EXPECT_FALSE(server.requests().empty()) << "the feed was not asked";
  EXPECT_TRUE(is_visible(wait_for("update", is_visible))) << "no update window with the offer" << app_->output();
  shoot(*record("about"), "about-checked");
}

// An area dragged out in the area picker is recorded with the sound choices the home window stored: with the
// system sound chosen, the saved MP4 carries sound as a recording started from home does.
TEST_F(PagesByPointer, AreaRecordingTakesTheStoredSoundChoices) {
  if (!start_sound()) GTEST_SKIP() << "no PulseAudio server: " << sound_error();
  // The picker takes the pointer over the whole display only where a compositor blends it.
  TempDir wm_home;
  WindowManagerSession wm(desktop_.display(), WindowManagerKind::openbox, CompositorKind::xcompmgr, wm_home.path());
  ASSERT_TRUE(wm.ready()) << wm.error();
  start();
  const Json prefs = {{"kestrovia_capture_prefs",
                       {{"kind", "recording"},
                        {"mode", "area"},
                        {"systemAudio", true},
                        {"microphone", {{"on", false}, {"deviceId", nullptr}}},
                        {"camera", {{"on", false}, {"deviceId", nullptr}}},
                        {"showsCursor", true}}}};
  ASSERT_TRUE(client_
                  ->request({{"label", "home"},
                             {"cmd", "store_set"},
                             {"body", core::base64_encode(prefs.dump())},
                             {"headers", {{"content-type", "application/json"}}}})
                  .contains("ok"));

  // The picker as the home window opens it in its Area mode, for a recording.
  Json targets = call("home", "capture_targets");
  ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
  const Json display = targets["ok"][0];
  const Json f = display["frame"];
  const std::string query = "x=" + f["x"].dump() + "&y=" + f["y"].dump() + "&w=" + f["width"].dump() +
                            "&h=" + f["height"].dump() + "&display=" + display["id"].dump() + "&flow=record&focus=1";
  ASSERT_TRUE(call("home", "window_open", {{"kind", "region"}, {"query", query}}).contains("ok"));
  ASSERT_TRUE(is_visible(shown("region-" + display["id"].dump()))) << app_->output();
  drag(300, 200, 900, 600);

  ASSERT_NO_FATAL_FAILURE(wait_recording());
  expect_sound_recorded();
}

// The value of one query parameter of a URL, percent-decoded ("+" a space).
std::string query_param(const std::string& url, const std::string& name) {
  auto at = url.find("?" + name + "=");
  if (at == std::string::npos) at = url.find("&" + name + "=");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  const std::string raw = url.substr(at, url.find('&', at) - at);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += char(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i] == '+' ? ' ' : raw[i];
    }
  }
  return out;
}

// The browser's part of a sign-in: one GET of the redirect address on the loopback, the answer read whole.
bool browser_get(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    char buf[1024];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
  }
  ::close(fd);
  return answer.starts_with("HTTP/1.1 200");
}

// Settings → Accounts by pointer: Sign In to YouTube, the Google project's client typed in, Continue; the
// browser (here the test, given the address the URL opener was asked to open) comes back to the loopback
// redirect, the code is exchanged at the token fake, and the page lists the account; its Sign Out removes it.
TEST_F(PagesByPointer, YouTubeSignInAndSignOutInSettings) {
  TempDir dir;
  auto cert = make_test_certificate(dir.path());
  if (!cert) GTEST_SKIP() << "the openssl tool could not make a certificate";
  FakeTokenServer token(*cert);
  ASSERT_TRUE(token.running());
  const std::string scopes =
      "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/youtube.upload "
      "https://www.googleapis.com/auth/youtube.force-ssl";
  const std::string claims = R"({"sub":"4242","email":"person@example.com"})";
  token.queue({200,
               Json{{"access_token", "tok-1"},
                    {"expires_in", 3600},
                    {"refresh_token", "refresh-1"},
                    {"scope", scopes},
                    {"token_type", "Bearer"},
                    {"id_token", "e30." + core::base64_encode(claims) + ".sig"}}
                   .dump(),
               {{"Content-Type", "application/json"}}});
  const fs::path endpoints = dir.path() / "endpoints.json";
  std::ofstream(endpoints)
      << Json{{"https://oauth2.googleapis.com", token.base()}, {"ca_file", cert->cert.string()}}.dump();
  // The URL opener writes down what it was asked to open.
  const fs::path opener = dir.path() / "opener.sh", opened = dir.path() / "opened.txt";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  start({"KESTROVIA_ENDPOINTS=" + endpoints.string(), "KESTROVIA_URL_OPENER=" + opener.string()});
  // Settings shows its Accounts section, as the studio asks when a channel is wanted.
  const Json section = {{"kestrovia_settings_section", "account"}};
  ASSERT_TRUE(client_
                  ->request({{"label", "home"},
                             {"cmd", "store_set"},
                             {"body", core::base64_encode(section.dump())},
                             {"headers", {{"content-type", "application/json"}}}})
                  .contains("ok"));
  ASSERT_TRUE(call("home", "window_open", {{"kind", "settings"}}).contains("ok"));

  // The Accounts card is the lowest card in view; its plain buttons are the white blocks inside it.
  auto card_of = [](const std::vector<Box>& whites) -> std::optional<Box> {
    std::optional<Box> card;
    for (const auto& b : whites)
      if (b.width() > 400 && b.height() > 60 && (!card || b.top > card->top)) card = b;
    return card;
  };
  auto inside_card = [&](const PrivateDesktop::ScreenPicture& p, const Colour& colour) {
    const auto whites = blocks(p, white);
    auto card = card_of(whites);
    std::vector<Box> out;
    if (!card) return out;
    out.push_back(*card);
    for (const auto& b : colour ? blocks(p, colour) : whites)
      if (b != *card && card->contains(b) && b.height() < 50) out.push_back(b);
    return out;
  };
  auto before = settled("settings", [&](const PrivateDesktop::ScreenPicture& p) {
    auto found = inside_card(p, nullptr);
    return found.size() >= 3 ? found : std::vector<Box>{};  // the card, Sign In to YouTube…, Connect Facebook…
  });
  ASSERT_TRUE(before) << "no Accounts card with its buttons" << app_->output();
  const Box sign_in = *std::min_element(before->found.begin() + 1, before->found.end(), [](const Box& a, const Box& b) {
    return std::pair(a.top, a.left) < std::pair(b.top, b.left);
  });
  click(before->window, sign_in);

  // The client's fields (white, wider than any button) and Continue (the accent) show below the buttons; the
  // page scrolls them into view.
  auto form = settled("settings", [&](const PrivateDesktop::ScreenPicture& p) {
    std::vector<Box> fields;
    for (const auto& b : inside_card(p, nullptr))
      if (b.width() > 400 && b.height() < 50) fields.push_back(b);
    auto go = inside_card(p, accent);
    if (fields.size() != 2 || go.size() != 2) return std::vector<Box>{};
    fields.push_back(go[1]);
    return fields;
  });
  ASSERT_TRUE(form) << "the client's fields did not show" << app_->output();
  // A field takes the keys once its focus ring (a blue) shows around it.
  auto ringed = [&](const Box& field) {
    const auto p = grab(form->window);
    int ring = 0;
    for (int y = std::max(0, field.top - 5); y <= std::min(p.height - 1, field.bottom + 5); ++y)
      for (int x = std::max(0, field.left - 5); x <= std::min(p.width - 1, field.right + 5); ++x)
        if (!field.contains(Box{x, y, x, y}) && p.at(x, y, 2) > 180 && p.at(x, y, 2) - p.at(x, y, 0) > 50) ++ring;
    return ring > field.width();
  };
  auto type_into = [&](const Box& field, const std::string& text) {
    click(form->window, field);
    ASSERT_TRUE(eventually([&] { return ringed(field); })) << "the field shows no focus";
    type(text);
    // The page takes keys in order but after the pointer's clicks may have been handled: once a Tab has
    // moved the focus on, every key typed before it is in the field.
    press_keys({}, "Tab");
    ASSERT_TRUE(eventually([&] { return !ringed(field); })) << "the field kept the focus";
  };
  ASSERT_NO_FATAL_FAILURE(type_into(form->found[0], "cid"));
  ASSERT_NO_FATAL_FAILURE(type_into(form->found[1], "secret"));
  click(form->window, form->found[2]);

  // The browser is asked to open Google's sign-in with the loopback redirect and the scopes the uploads and
  // the playlists need; it comes back with a code.
  std::string url;
  ASSERT_TRUE(eventually([&] {
    url = file_text(opened);
    return !url.empty();
  })) << "the browser was not opened"
      << app_->output();
  url = url.substr(0, url.find('\n'));
  EXPECT_TRUE(url.starts_with("https://accounts.google.com/")) << url;
  EXPECT_EQ(query_param(url, "client_id"), "cid");
  const std::string scope = " " + query_param(url, "scope") + " ";
  for (const char* wanted :
       {" https://www.googleapis.com/auth/youtube.upload ", " https://www.googleapis.com/auth/youtube.force-ssl "})
    EXPECT_NE(scope.find(wanted), std::string::npos) << wanted << " missing from " << scope;
  const std::string redirect = query_param(url, "redirect_uri");
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << url;
  const auto port = std::uint16_t(std::stoi(redirect.substr(std::string("http://127.0.0.1:").size())));
  ASSERT_TRUE(browser_get(port, "/?code=the-code&state=" + query_param(url, "state")));

  // The code went to the token endpoint with the client, and the account is kept and listed.
  const auto stored = [&] {
    return call("home", "store_get", {{"keys", {"kestrovia_publish_accounts"}}})["ok"].value(
        "kestrovia_publish_accounts", Json::array());
  };
  ASSERT_TRUE(eventually([&] { return stored().size() == 1; })) << app_->output();
  const Json account = stored()[0];
  EXPECT_EQ(account.value("id", ""), "youtube:4242");
  EXPECT_EQ(account.value("name", ""), "person@example.com");
  ASSERT_EQ(token.requests().size(), 1u);
  const std::string form_sent = token.requests()[0].body;
  for (const char* part : {"code=the-code", "client_id=cid", "client_secret=secret", "grant_type=authorization_code"})
    EXPECT_NE(form_sent.find(part), std::string::npos) << part << " not in " << form_sent;

  // The listed account's Sign Out is the accent link in the card; the pointer first leaves the buttons, whose
  // borders take the accent under it.
  move_pointer(0, 0);
  auto listed = settled("settings", [&](const PrivateDesktop::ScreenPicture& p) {
    auto card = card_of(blocks(p, white));
    auto link = card ? link_text(p, *card) : std::nullopt;
    return link ? std::vector<Box>{*link} : std::vector<Box>{};
  });
  ASSERT_TRUE(listed) << "the account shows no Sign Out" << app_->output();
  click(listed->window, listed->found[0]);
  EXPECT_TRUE(eventually([&] { return stored().empty(); })) << "Sign Out left the account" << app_->output();
  const Json secrets = call("home", "store_get", {{"keys", {"kestrovia_publish_secrets"}}})["ok"];
  EXPECT_FALSE(secrets.value("kestrovia_publish_secrets", Json::object())
                   .value("refresh", Json::object())
                   .contains("youtube:4242"))
      << secrets.dump();
  move_pointer(0, 0);
  auto after = settled("settings", [&](const PrivateDesktop::ScreenPicture& p) {
    auto card = card_of(blocks(p, white));
    return card && !link_text(p, *card) ? std::vector<Box>{*card} : std::vector<Box>{};
  });
  EXPECT_TRUE(after) << "the page still lists the account";
}

// The regular windows whose pages do not scroll paint them at their smallest, and nothing of them runs out
// of the window.
TEST_F(PagesByPointer, PagesThatDoNotScrollFitTheirSmallestWindows) {
  start();
  for (const std::string kind : {"permissions", "camera", "recorder"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(call("home", "window_open", {{"kind", kind}}).contains("ok"));
    auto r = shown(kind);
    ASSERT_TRUE(is_visible(r)) << app_->output();
    if ((*r)["minWidth"].is_number() && (*r)["minHeight"].is_number()) {
      client_->request(
          Json{{"host", "resize"}, {"label", kind}, {"width", (*r)["minWidth"]}, {"height", (*r)["minHeight"]}});
    }
    auto seen = settled(kind, [](const PrivateDesktop::ScreenPicture& p) {
      auto found = blocks(p, white);
      for (const auto& b : blocks(p, accent)) found.push_back(b);
      return found;
    });
    ASSERT_TRUE(seen) << "no controls on the page";
    PrivateDesktop::save_png(seen->picture, shots_folder() / ("page-" + kind + ".png"));
    std::set<std::uint32_t> colours;
    const auto& picture = seen->picture;
    for (int y = 0; y < picture.height; y += 2)
      for (int x = 0; x < picture.width; x += 2)
        colours.insert(picture.at(x, y, 0) << 16 | picture.at(x, y, 1) << 8 | picture.at(x, y, 2));
    EXPECT_GT(colours.size(), 12u) << "an empty page (see gtk-shots/page-" << kind << ".png)";
    // Nothing but the page's own background along its bottom and right edges: a card, a control or a
    // scroll bar there means the page is cut off.
    auto background = [&](int x, int y) {
      int d = 0;
      for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(picture.at(x, y, c) - picture.at(2, 2, c)));
      return d <= 6;
    };
    int cut = 0;
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x)
        if ((y >= picture.height - 3 || x >= picture.width - 3) && !background(x, y)) ++cut;
    EXPECT_EQ(cut, 0) << "the page runs out of its window (see gtk-shots/page-" << kind << ".png)";
  }
}

}  // namespace
}  // namespace kestrovia::testing
