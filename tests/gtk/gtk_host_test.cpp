#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "core/base64.h"
#include "gtk/private_desktop.h"
#include "host/app_process.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// Screenshots of the pages, for a look by hand: build/gtk-shots beside the test programs.
std::filesystem::path shots_folder() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path() : self.parent_path().parent_path()) / "gtk-shots";
}

// The real program with the GTK host on a private X server, shared by the tests of this file (they run in
// order, each leaving only the home window open).
class GtkHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new PrivateDesktop();
    if (!desktop_->ready()) return;
    // Addresses the pages hand to the system's opener are written down rather than opened.
    opener_ = new TempDir();
    const auto opener = opener_->path() / "opener.sh";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file().string() << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    auto env = desktop_->env();
    env.push_back("KESTROVIA_URL_OPENER=" + opener.string());
    app_ = new AppProcess({}, std::nullopt, env);
    if (!app_->wait_ready()) return;
    client_ = new IpcClient(app_->socket());
  }

  static void TearDownTestSuite() {
    delete client_;
    delete app_;
    delete desktop_;
    delete opener_;
    client_ = nullptr;
    app_ = nullptr;
    desktop_ = nullptr;
    opener_ = nullptr;
  }

  void SetUp() override {
    if (!desktop_->ready()) GTEST_SKIP() << "no private X server: " << desktop_->error();
    ASSERT_TRUE(client_ && client_->connected()) << app_->error();
  }

  static Json request(Json message) { return client_->request(std::move(message)); }

  static Json call(const std::string& label, const std::string& cmd, Json args = Json::object(),
                   std::chrono::milliseconds wait = 10s) {
    return client_->request(Json{{"label", label}, {"cmd", cmd}, {"args", std::move(args)}}, wait);
  }

  static std::optional<Json> record(const std::string& label) {
    Json list = request(Json{{"host", "windows"}});
    if (!list.contains("ok")) return std::nullopt;
    for (const auto& w : list["ok"])
      if (w["label"] == label) return w;
    return std::nullopt;
  }

  // Polls the window list until `test` holds for the window's record (or its absence); the last record seen.
  static std::optional<Json> wait_for(const std::string& label,
                                      const std::function<bool(const std::optional<Json>&)>& test,
                                      std::chrono::milliseconds wait = 30s) {
    auto deadline = Clock::now() + wait;
    std::optional<Json> last;
    do {
      last = record(label);
      if (test(last)) return last;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return last;
  }

  static bool visible(const std::optional<Json>& r) { return r && r->value("visible", false); }
  static std::function<bool(const std::optional<Json>&)> url_has(std::string part) {
    return [part](const std::optional<Json>& r) { return r && r->value("url", "").find(part) != std::string::npos; };
  }

  // The window's pixels as the screen shows them, header bar included, saved under `name`.
  static PrivateDesktop::ScreenPicture shoot(const Json& r, const std::string& name) {
    int x = int(r["x"].is_number() ? r["x"].get<double>() : 0);
    int y = int(r["y"].is_number() ? r["y"].get<double>() : 0);
    int header = r["flags"]["decorated"].get<bool>() && !r["panel"].get<bool>() ? 60 : 0;
    auto picture = desktop_->grab(x, y, int(r["width"].get<double>()), int(r["height"].get<double>()) + header);
    PrivateDesktop::save_png(picture, shots_folder() / (name + ".png"));
    return picture;
  }

  // Waits until the page of `label` has finished loading since `loads` scripts were evaluated in it (the
  // accent is set at every finished load). The pictures taken afterwards are for a look by hand only, so a
  // page still painting then fails nothing.
  static void wait_loaded(const std::string& label, size_t loads) { client_->wait_evals(label, loads + 1); }

  static void close_all_but_home() {
    Json list = request(Json{{"host", "windows"}});
    for (const auto& w : list.value("ok", Json::array())) {
      std::string label = w["label"];
      if (label != "home") request(Json{{"host", "close"}, {"label", label}});
    }
    for (const auto& w : list.value("ok", Json::array())) {
      std::string label = w["label"];
      if (label != "home") wait_for(label, [](const std::optional<Json>& r) { return !r; });
    }
  }

  static std::string query_value(const std::string& url, const std::string& key) {
    auto at = url.find(key + "=");
    if (at == std::string::npos) return {};
    auto end = url.find('&', at);
    return url.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
  }

  // The addresses the opener was asked to open, a line each.
  static std::filesystem::path opened_file() { return opener_->path() / "opened.txt"; }
  static std::string opened() {
    std::ifstream in(opened_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static PrivateDesktop* desktop_;
  static AppProcess* app_;
  static IpcClient* client_;
  static TempDir* opener_;
};

PrivateDesktop* GtkHostTest::desktop_ = nullptr;
AppProcess* GtkHostTest::app_ = nullptr;
IpcClient* GtkHostTest::client_ = nullptr;
TempDir* GtkHostTest::opener_ = nullptr;

TEST_F(GtkHostTest, HomePageBringsItsWindowOnScreen) {
  EXPECT_NE(app_->output().find("running with the GTK host"), std::string::npos) << app_->output();
  auto home = wait_for("home", visible);
  ASSERT_TRUE(visible(home)) << (home ? home->dump() : "no home window") << app_->output();
  EXPECT_EQ((*home)["url"], "windows/home.html");
  // A painted page, not an empty window: more than a handful of colours below the header bar.
  std::set<std::uint32_t> colours;
  EXPECT_TRUE(eventually(
      [&] {
        auto picture = shoot(*home, "home");
        colours.clear();
        for (int y = 60; y < picture.height; y += 3)
          for (int x = 0; x < picture.width; x += 3)
            colours.insert(picture.at(x, y, 0) << 16 | picture.at(x, y, 1) << 8 | picture.at(x, y, 2));
        return colours.size() > 8;
      },
      60s))
      << colours.size() << " colours (see gtk-shots/home.png)";
}

// Every window kind opens with the record the headless host gives it, and each page that shows its window
// does so on screen.
TEST_F(GtkHostTest, EveryWindowKindKeepsTheHeadlessRecord) {
  AppProcess headless({"--headless"});
  ASSERT_TRUE(headless.wait_ready()) << headless.error();
  IpcClient other(headless.socket());
  ASSERT_TRUE(other.connected());

  // The camera bubble's page closes its window when the bubble is not wanted, and the worker's once its
  // action is done, so neither has a place here.
  const std::vector<std::string> kinds = {
      "settings", "studio", "recorder", "permissions",   "camera",    "update",       "about", "panel",  "tray",
      "outline",  "picker", "scroll",   "scrollPreview", "countdown", "teleprompter", "agent", "region", "ink"};
  const std::set<std::string> shown_by_page = {"settings", "studio", "permissions", "countdown", "panel"};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind);
    Json args = {{"kind", kind}};
    if (kind == "region" || kind == "ink") args["query"] = "x=100&y=100&w=400&h=300";
    const size_t loads = client_->evals(kind);
    Json real = call("home", "window_open", args);
    Json expected = other.request(Json{{"label", "home"}, {"cmd", "window_open"}, {"args", args}});
    real.erase("id");
    expected.erase("id");
    EXPECT_EQ(real, expected);
    // Shot while it is the newest window, so no later one covers it.
    if (shown_by_page.contains(kind)) {
      auto shown = wait_for(kind, visible);
      ASSERT_TRUE(visible(shown));
      wait_loaded(kind, loads);
      shoot(*record(kind), kind);
    }
  }
  Json real_list = request(Json{{"host", "windows"}})["ok"];
  Json headless_list = other.request(Json{{"host", "windows"}})["ok"];
  ASSERT_EQ(real_list.size(), headless_list.size());
  for (const auto& expected : headless_list) {
    std::string label = expected["label"];
    SCOPED_TRACE(label);
    // A window shown by its page settles into its size after the page's first layout.
    auto real = wait_for(label, [&](const std::optional<Json>& r) {
      return r && (label == "update" || ((*r)["width"] == expected["width"] && (*r)["height"] == expected["height"]));
    });
    ASSERT_TRUE(real) << "expected " << expected.dump() << "\nwindows: " << request(Json{{"host", "windows"}}).dump();
    for (const char* field : {"kind", "url", "title", "minWidth", "minHeight", "panel", "level", "flags", "native"}) {
      EXPECT_EQ((*real)[field], expected[field]) << field;
    }
    // The size the factory chose, and its place when it chose one (the desktop places the others).
    // The update page fits its window to its content, between 320 x 100 and 720 x 600.
    if (label == "update") {
      EXPECT_GE((*real)["width"].get<double>(), 320);
      EXPECT_LE((*real)["width"].get<double>(), 720);
      EXPECT_GE((*real)["height"].get<double>(), 100);
      EXPECT_LE((*real)["height"].get<double>(), 600);
    } else {
      for (const char* field : {"width", "height"})
        EXPECT_EQ((*real)[field], expected[field]) << field << "\n" << real->dump();
    }
    if (!expected["x"].is_null()) {
      for (const char* field : {"x", "y"}) EXPECT_EQ((*real)[field], expected[field]) << field;
    }
  }
  close_all_but_home();
}

// The home page's screenshot button, clicked with the pointer: the page calls the command, receives the
// saved capture's name and opens it in the studio, and the file reads back.
TEST_F(GtkHostTest, HomeScreenshotButtonSavesACaptureThatReadsBack) {
  auto home = wait_for("home", visible);
  ASSERT_TRUE(visible(home));
  request(Json{{"host", "reopen"}});
  // The one wide button in the accent colour: rows holding a long run of one saturated colour, once the
  // page has painted it.
  int top = -1, bottom = -1, left = 0, right = 0;
  const auto find_button = [&] {
    auto picture = desktop_->grab(int((*home)["x"].get<double>()), int((*home)["y"].get<double>()),
                                  int((*home)["width"].get<double>()), int((*home)["height"].get<double>()) + 60);
    top = -1, bottom = -1, left = 0, right = 0;
    for (int y = 0; y < picture.height; ++y) {
      int run = 0;
      for (int x = 1; x < picture.width; ++x) {
        int r = picture.at(x, y, 0), g = picture.at(x, y, 1), b = picture.at(x, y, 2);
        bool saturated = std::max({r, g, b}) - std::min({r, g, b}) > 80;
        bool same = std::abs(r - picture.at(x - 1, y, 0)) + std::abs(g - picture.at(x - 1, y, 1)) +
                        std::abs(b - picture.at(x - 1, y, 2)) <
                    12;
        run = saturated && same ? run + 1 : 0;
        if (run == 120) {
          if (top < 0) {
            top = y;
            left = x - run;
          }
          bottom = y;
          right = x;
        }
      }
      if (top >= 0 && bottom < y - 2) break;
    }
    return top >= 0;
  };
  ASSERT_TRUE(eventually(find_button, 60s)) << "no screenshot button on the home page (see gtk-shots/home.png)";
  desktop_->click(int((*home)["x"].get<double>()) + (left + right) / 2,
                  int((*home)["y"].get<double>()) + (top + bottom) / 2);

  auto studio = wait_for("studio", url_has("name="));
  ASSERT_TRUE(studio) << app_->output();
  std::string name = query_value((*studio)["url"], "name");
  EXPECT_TRUE(name.starts_with("Screenshot_") && name.ends_with(".png")) << name;
  Json read = call("home", "media_read", {{"name", name}});
  ASSERT_TRUE(read.contains("bytes")) << read.dump();
  auto bytes = core::base64_decode(read["bytes"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The picture is for a look by hand; the studio's page may still be painting it.
  if (visible(wait_for("studio", visible))) shoot(*record("studio"), "studio-screenshot");
  close_all_but_home();
}

// The screen shortcut opens the hidden worker, whose page takes the picture and opens it in the studio, then
// closes itself so that the next press finds no worker busy.
TEST_F(GtkHostTest, ScreenShortcutCapturesThroughTheWorkerPage) {
  Json pressed = request(Json{{"host", "key"}, {"accelerator", "Ctrl+Alt+Cmd+KeyS"}});
  ASSERT_EQ(pressed.value("ok", Json()), true) << pressed.dump();
  auto studio = wait_for("studio", url_has("name="));
  ASSERT_TRUE(studio) << app_->output();
  std::string name = query_value((*studio)["url"], "name");
  EXPECT_TRUE(name.starts_with("Screenshot_") && name.ends_with(".png")) << name;
  EXPECT_FALSE(wait_for("worker", [](const std::optional<Json>& r) { return !r; })) << "the worker closes itself";
  Json read = call("home", "media_read", {{"name", name}});
  EXPECT_TRUE(read.contains("bytes")) << read.dump();
  close_all_but_home();
}

// A recording stopped from its controls: the panel page hears the stop request (an event), stops the
// recording (a command and its answer) and opens the result in the studio, which plays it from the media
// scheme with byte ranges.
TEST_F(GtkHostTest, RecordingStoppedFromItsControlsPlaysInTheStudio) {
  // The first display of whatever desktop the program sees (the private X server's, or the virtual one).
  Json targets = call("home", "capture_targets");
  ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
  Json target = {{"kind", "display"}, {"id", targets["ok"][0]["id"]}};
  // The start answers after its countdown; it waits on a connection of its own while this thread watches.
  std::thread starter([&] {
    IpcClient own(app_->socket());
    Json started = own.request(Json{{"label", "home"},
                                    {"cmd", "recording_start"},
                                    {"args", {{"request", {{"id", "gtk-rec"}, {"target", target}, {"fps", 15}}}}}},
                               40s);
    bool recording =
        started.contains("ok") && started["ok"].is_object() && started["ok"].value("state", "") == "recording";
    EXPECT_TRUE(recording) << started.dump();
  });
  // The countdown's picture, for a look by hand, when this thread sees it before it ends.
  auto countdown = wait_for("countdown", visible, 10s);
  if (visible(countdown)) shoot(*countdown, "countdown-running");
  starter.join();
  auto panel = wait_for("panel", visible);
  ASSERT_TRUE(visible(panel)) << app_->output();
  shoot(*record("panel"), "panel-recording");

  EXPECT_EQ(call("home", "recording_request_stop").value("ok", Json("missing")), Json(nullptr));
  auto studio = wait_for("studio", url_has(".mp4"));
  ASSERT_TRUE(studio) << app_->output();
  EXPECT_EQ(query_value((*studio)["url"], "name"), "gtk-rec.mp4");
  EXPECT_FALSE(wait_for("panel", [](const std::optional<Json>& r) { return !r; })) << "the controls stayed open";

  // The video's first frame shows the virtual desktop's gradient: many colours where the viewer was black.
  studio = wait_for("studio", visible);
  ASSERT_TRUE(visible(studio));
  std::size_t best = 0;
  EXPECT_TRUE(eventually(
      [&] {
        auto picture = shoot(*record("studio"), "studio-recording");
        std::set<std::uint32_t> colours;
        for (int y = picture.height / 4; y < picture.height * 3 / 4; y += 4)
          for (int x = picture.width / 4; x < picture.width * 3 / 4; x += 4)
            colours.insert(picture.at(x, y, 0) << 16 | picture.at(x, y, 1) << 8 | picture.at(x, y, 2));
        best = std::max(best, colours.size());
        return best > 64;
      },
      60s))
      << "the studio shows no video frame (see gtk-shots/studio-recording.png): " << best << " colours";
  close_all_but_home();
}

// A scrolling capture driven by its pages: the controls start it from their query and open the preview,
// which fetches the growing picture; Escape ends it as Done does, both windows close and the picture is saved.
TEST_F(GtkHostTest, ScrollingCaptureControlsAndPreviewSaveThePicture) {
  Json targets = call("home", "capture_targets");
  ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
  const auto display = targets["ok"][0]["id"].get<std::uint32_t>();
  const size_t controls_loads = client_->evals("scroll"), preview_loads = client_->evals("scroll-preview");
  Json opened = call("home", "window_open",
                     {{"kind", "scroll"},
                      {"query", "kind=display&id=" + std::to_string(display) + "&x=10&y=20&width=200&height=150"}});
  ASSERT_EQ(opened.value("ok", Json("missing")), Json(nullptr)) << opened.dump();
  auto preview = wait_for("scroll-preview", visible);
  ASSERT_TRUE(visible(preview)) << app_->output();
  ASSERT_TRUE(visible(wait_for("scroll", visible)));
  wait_loaded("scroll", controls_loads);
  wait_loaded("scroll-preview", preview_loads);
  shoot(*record("scroll"), "scroll-controls");
  shoot(*record("scroll-preview"), "scroll-preview");

  Json escape = request(
      Json{{"label", "home"}, {"shell", "event.emit"}, {"args", {{"event", "scroll://escape"}, {"payload", nullptr}}}});
  ASSERT_EQ(escape.value("ok", Json("missing")), Json(nullptr)) << escape.dump();
  EXPECT_FALSE(wait_for("scroll", [](const std::optional<Json>& r) { return !r; })) << app_->output();
  EXPECT_FALSE(wait_for("scroll-preview", [](const std::optional<Json>& r) { return !r; }));

  const std::string folder = call("home", "media_dir").value("ok", "");
  std::string saved;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("Scrolling_") && name.ends_with(".png")) saved = name;
  }
  ASSERT_FALSE(saved.empty()) << "no picture saved in " << folder;
  std::ifstream in(std::filesystem::path(folder) / saved, std::ios::binary);
  std::string head(24, '\0');
  in.read(head.data(), 24);
  EXPECT_EQ(head.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(head[at])) << 24) | (std::uint32_t(std::uint8_t(head[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(head[at + 2])) << 8) | std::uint32_t(std::uint8_t(head[at + 3]));
  };
  EXPECT_EQ(be32(16), 200u);  // the area's width at the display's scale of 1
  EXPECT_GE(be32(20), 150u);
  close_all_but_home();
}

// The application menu's key equivalents work in a window: Ctrl+, opens the settings, as "Settings…" does.
TEST_F(GtkHostTest, MenuKeyEquivalentOpensTheSettings) {
  auto menus = request(Json{{"host", "menus"}});
  ASSERT_TRUE(menus.contains("ok"));
  auto home = wait_for("home", visible);
  ASSERT_TRUE(visible(home));
  // Keys go to the window under the pointer on a display without a window manager.
  int x = int((*home)["x"].get<double>()) + 20;
  int y = int((*home)["y"].get<double>()) + int((*home)["height"].get<double>()) - 20;
  desktop_->click(x, y);
  ASSERT_FALSE(record("settings"));
  // A key pressed before the server has moved the pointer's window under it goes elsewhere: press again.
  std::optional<Json> settings;
  for (int attempt = 0; attempt < 3 && !visible(settings); ++attempt) {
    desktop_->press_keys({"Control_L"}, "comma");
    settings = wait_for("settings", visible, 10s);
  }
  EXPECT_TRUE(visible(settings)) << app_->output();
  close_all_but_home();
}

// The menu-bar item lives in the desktop's status area; the IPC socket reads its model and chooses its items.
TEST_F(GtkHostTest, MenuBarItemChoosesItsItems) {
  auto tray = request(Json{{"host", "tray"}});
  ASSERT_TRUE(tray.contains("ok")) << tray.dump();
  EXPECT_EQ(tray["ok"]["tooltip"], "Kestrovia");
  ASSERT_EQ(tray["ok"]["menu"].size(), 13u);
  EXPECT_EQ(tray["ok"]["menu"][10]["label"], "Settings\u2026");
  ASSERT_FALSE(record("settings"));
  EXPECT_TRUE(request(Json{{"host", "tray-menu"}, {"item", "settings"}}).contains("ok"));
  EXPECT_TRUE(wait_for("settings", visible)) << app_->output();
  close_all_but_home();
}

// A page never leaves the application's origin: the address goes to the system's opener and the window
// keeps its page, whose calls still go through.
TEST_F(GtkHostTest, NavigationAwayFromTheAppKeepsThePage) {
  Json answer = request(Json{{"host", "navigate"}, {"label", "home"}, {"url", "https://example.com/"}});
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  // The page has tried once the opener is asked for the address.
  EXPECT_TRUE(eventually([] { return opened().find("https://example.com/\n") != std::string::npos; }))
      << "the opener was not asked: " << opened() << app_->output();
  EXPECT_EQ((*record("home"))["url"], "windows/home.html");
  EXPECT_TRUE(call("home", "recording_status").contains("ok"));
}

// The settings and permissions pages, opened from home, fill in what the commands answer.
TEST_F(GtkHostTest, SettingsAndPermissionsPagesShowTheirState) {
  for (const char* kind : {"settings", "permissions"}) {
    SCOPED_TRACE(kind);
    const size_t loads = client_->evals(kind);
    call("home", "window_open", {{"kind", kind}});
    auto shown = wait_for(kind, visible);
    ASSERT_TRUE(visible(shown));
    wait_loaded(kind, loads);
    shoot(*shown, std::string(kind) + "-page");
  }
  close_all_but_home();
}

TEST_F(GtkHostTest, UpdatePageShowsTheStateAndFitsItsWindow) {
  const size_t loads = client_->evals("update");
  call("home", "window_open", {{"kind", "update"}});
  auto shown = wait_for("update", visible);
  ASSERT_TRUE(visible(shown));
  // The page sizes its window to its content through update_fit, which keeps it within 320..720 x 100..600.
  auto fits = [](const std::optional<Json>& r) {
    return r && (*r)["width"].get<double>() != 440 && (*r)["width"].get<double>() >= 320 &&
           (*r)["width"].get<double>() <= 720 && (*r)["height"].get<double>() >= 100 &&
           (*r)["height"].get<double>() <= 600;
  };
  auto fitted = wait_for("update", fits);
  ASSERT_TRUE(fits(fitted)) << (fitted ? fitted->dump() : "no update window");
  EXPECT_EQ(call("update", "update_state")["ok"]["phase"], "idle");
  wait_loaded("update", loads);
  shoot(*fitted, "update-page");
  close_all_but_home();
}

// The web processes the program started (their parent is the program).
std::vector<pid_t> web_processes(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm.starts_with("WebKitWebProc") && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// The pages' media player never opens JACK: with no JACK server, a lock on JACK's shared file left by a
// process that died holding it hangs the shared web process at the first video, and no page paints again.
TEST_F(GtkHostTest, ThePagesMediaPlayerLeavesJackOut) {
  ASSERT_TRUE(visible(wait_for("home", visible)));
  std::vector<pid_t> web;
  ASSERT_TRUE(eventually([&] { return !(web = web_processes(app_->pid())).empty(); })) << "no web process found";
  for (pid_t pid : web) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string ranks;
    for (std::string entry; std::getline(in, entry, '\0');)
      if (entry.starts_with("GST_PLUGIN_FEATURE_RANK=")) ranks = entry;
    EXPECT_NE(ranks.find("jackaudiosink:NONE"), std::string::npos) << ranks;
    EXPECT_NE(ranks.find("openalsink:NONE"), std::string::npos) << ranks;
  }
}

// A web process that dies is logged and its pages are loaded again in a new one.
TEST_F(GtkHostTest, CrashedWebProcessIsLoggedAndThePageReloaded) {
  // Only a web process that has finished starting is killed: one killed while the engine still hands it its
  // first messages takes the engine down with it, which is not the failure this test is about.
  ASSERT_TRUE(visible(wait_for("home", visible)));
  std::vector<pid_t> before;
  for (auto settled = Clock::now() + 60s; Clock::now() < settled;) {
    auto now = web_processes(app_->pid());
    if (!now.empty() && now == before) break;
    before = std::move(now);
    std::this_thread::sleep_for(1s);
  }
  ASSERT_FALSE(before.empty()) << "no web process found";
  for (pid_t pid : before) ::kill(pid, SIGKILL);
  auto deadline = Clock::now() + 60s;
  std::vector<pid_t> after;
  while (Clock::now() < deadline) {
    after = web_processes(app_->pid());
    std::erase_if(after, [&](pid_t p) { return std::find(before.begin(), before.end(), p) != before.end(); });
    if (!after.empty() && app_->output().find("web process") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(app_->output().find("home: the page's web process"), std::string::npos) << app_->output();
  EXPECT_FALSE(after.empty()) << "the page was not loaded again";
  EXPECT_TRUE(call("home", "recording_status").contains("ok"));
  // A window opened afterwards gets a working page too.
  call("home", "window_open", {{"kind", "permissions"}});
  EXPECT_TRUE(visible(wait_for("permissions", visible))) << app_->output();
  close_all_but_home();
}

// Last of the suite: an interrupt ends the GTK loop in order, as it ends the headless one.
TEST_F(GtkHostTest, SigtermQuitsInOrder) {
  app_->signal(SIGTERM);
  auto status = app_->wait_exit();
  ASSERT_TRUE(status.has_value()) << app_->output();
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(app_->socket())));
}

}  // namespace
}  // namespace kestrovia::testing
