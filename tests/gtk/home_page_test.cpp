// The home window in a real web view on a private X server with a window manager, judged by what the screen
// shows: its Recent Captures follow a switch of the captures folder while the window is open, and show a frame
// of each recording; its window choice lists a window that opened while home kept the keyboard.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "capture/image_codec.h"
#include "core/base64.h"
#include "gtk/gtk_desktop.h"
#include "support/processes.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A picture of one colour.
void write_png(const fs::path& path, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const std::uint32_t width = 320, height = 200;
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = r, rgba[i + 1] = g, rgba[i + 2] = b, rgba[i + 3] = 255;
  std::ofstream(path, std::ios::binary) << capture::png_encode({rgba.data(), width, height, width * 4u}).value();
}

bool orange(int r, int g, int b) { return r > 225 && g > 110 && g < 170 && b < 40; }
bool purple(int r, int g, int b) { return r > 100 && r < 160 && g < 40 && b > 130 && b < 190; }
// Pure green comes out of the video's colour space a little darker.
bool video_green(int r, int g, int b) { return r < 50 && g > 160 && b < 50; }

class HomeRecents : public GtkDesktopTest {
 protected:
  DesktopSpec desktop_spec() const override { return {.wm = WindowManagerKind::openbox}; }

  // The home window as the screen shows it.
  Picture home_picture() {
    auto r = record("home");
    if (!r || !(*r)["x"].is_number()) return {};
    return grab(int((*r)["x"].get<double>()), int((*r)["y"].get<double>()), int((*r)["width"].get<double>()),
                int((*r)["height"].get<double>()));
  }

  // Whether the home window shows a card's picture of this colour.
  static bool shows(const Picture& p, const Colour& colour) { return !blocks(p, colour, 60, 30).empty(); }

  // Waits until the home window shows the cards `want` has and none of those `unwanted` has.
  void expect_recents(const std::vector<Colour>& want, const std::vector<Colour>& unwanted, const std::string& what) {
    Picture last;
    const bool ok = eventually(
        [&] {
          last = home_picture();
          for (const auto& c : want)
            if (!shows(last, c)) return false;
          for (const auto& c : unwanted)
            if (shows(last, c)) return false;
          return true;
        },
        45s);
    if (!ok) save_shot(last, "home-recents-" + what);
    EXPECT_TRUE(ok) << what << " (see gtk-shots/home-recents-" << what << ".png)";
  }

  // The folder switch as Settings makes it (only Settings may): the running folder, then the choice kept in the
  // store. The Settings window closes again, so that home is seen whole.
  void in_settings(const std::function<void()>& steps) {
    ASSERT_TRUE(call("home", "window_open", {{"kind", "settings"}}).contains("ok"));
    ASSERT_TRUE(wait_for("settings", [](const std::optional<Json>& r) { return r.has_value(); }));
    steps();
    host({{"host", "close"}, {"label", "settings"}});
    ASSERT_TRUE(is_gone(wait_for("settings", is_gone)));
  }

  void use_folder(const fs::path& folder) {
    in_settings([&] {
      ASSERT_TRUE(call("settings", "media_folder_use", {{"path", folder.string()}}).contains("ok"));
      const Json choice = {{"kestrovia_capture_folder", folder.string()}};
      ASSERT_TRUE(client_
                      ->request({{"label", "settings"},
                                 {"cmd", "store_set"},
                                 {"body", core::base64_encode(choice.dump())},
                                 {"headers", {{"content-type", "application/json"}}}})
                      .contains("ok"));
    });
  }

  void use_own_folder() {
    in_settings([&] {
      ASSERT_TRUE(call("settings", "media_folder_reset").contains("ok"));
      ASSERT_TRUE(call("settings", "store_remove", {{"keys", {"kestrovia_capture_folder"}}}).contains("ok"));
    });
  }
};

// Captures in two folders: home, open all along, follows each switch of the captures folder; the captures of
// the folder used before a switch stay listed, as in the studio's library, until they are forgotten. A recording
// shows a frame of itself, drawn once and kept.
TEST_F(HomeRecents, FollowsASwitchOfTheCapturesFolder) {
  ASSERT_TRUE(home_window_up()) << app_->output();
  const fs::path own = call("home", "media_folder")["ok"]["path"].get<std::string>();
  const fs::path other = app_->home() / "Other captures";
  fs::create_directories(other);
  write_png(own / "orange.png", 255, 140, 0);
  write_png(other / "purple.png", 128, 0, 160);
  const bool have_video = run_quietly({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                       "color=c=0x00ff00:s=640x360:r=15:d=2", "-pix_fmt", "yuv420p",
                                       (own / "clip.mp4").string()});
  std::vector<Colour> own_cards = {orange};
  if (have_video) own_cards.push_back(video_green);
  expect_recents(own_cards, {purple}, "at-start");

  use_folder(other);
  auto both = own_cards;
  both.push_back(purple);
  expect_recents(both, {}, "after-switch");
  ASSERT_TRUE(call("home", "media_folder_forget_previous").contains("ok"));
  expect_recents({purple}, own_cards, "after-forgetting");

  use_own_folder();
  expect_recents(own_cards, {}, "after-reset");
  shoot("home-recents");

  if (!have_video) GTEST_SKIP() << "ffmpeg cannot make a recording here: the frame of a recording is not checked";
  // The frame is kept as the studio's library keeps its thumbnails.
  bool kept = false;
  for (const auto& entry : fs::recursive_directory_iterator(app_->home() / ".cache"))
    kept = kept || entry.path().filename() == "clip.mp4.jpg";
  EXPECT_TRUE(kept) << "no thumbnail of clip.mp4 was kept";
}

// A window that opens while home holds the keyboard (one that takes no focus, as a clock or a panel) is
// among home's windows to capture once the person turns to "Window": "Take Screenshot" can be pressed.
class HomeChoices : public GtkDesktopTest {
 protected:
  DesktopSpec desktop_spec() const override { return {.wm = WindowManagerKind::openbox}; }

  // The grey of a row of choices: a button of it not chosen and the rim around the chosen one.
  static bool choice_row_grey(int r, int g, int b) {
    return r >= 222 && r <= 236 && std::abs(r - g) <= 1 && std::abs(r - b) <= 1;
  }

  // The row of "Display", "Window" and "Area" in the home window's picture: the lowest of its rows of
  // choices ("Screenshot" and "Recording" lie above it). Found on the screen, as the fonts at hand set the
  // page's lines; none while the page has not drawn its choices (the window shows before its page does).
  static std::optional<Box> mode_row(const Picture& p) {
    const auto rows = blocks(p, choice_row_grey, p.width * 3 / 5, 20);
    if (rows.empty()) return std::nullopt;
    return *std::max_element(rows.begin(), rows.end(), [](const Box& a, const Box& b) { return a.top < b.top; });
  }

  // Which third of the row the screen shows chosen, drawn white within the grey (a line between the row's
  // edge and the words is looked at); none while no choice is drawn so.
  static std::optional<int> chosen(const Picture& p, const Box& row) {
    const int y = row.top + row.height() / 5;
    for (int third = 0; third < 3; ++third) {
      int white = 0, all = 0;
      for (int x = row.left + row.width() * third / 3 + 10; x < row.left + row.width() * (third + 1) / 3 - 10; ++x) {
        ++all;
        if (p.at(x, y, 0) > 245 && p.at(x, y, 1) > 245 && p.at(x, y, 2) > 245) ++white;
      }
      if (all > 0 && white * 4 > all * 3) return third;
    }
    return std::nullopt;
  }
};

TEST_F(HomeChoices, AWindowOpenedWhileHomeKeepsTheKeyboardIsListed) {
  ASSERT_TRUE(home_window_up()) << app_->output();
  // The home window as the screen shows it now, and where: its place is read anew each time, as the window
  // manager may still be placing it on a busy machine.
  struct Seen {
    Picture picture;
    int x = 0, y = 0;
  };
  auto look = [&] {
    Seen seen;
    auto home = record("home");
    if (!home || !(*home)["x"].is_number() || !(*home)["y"].is_number()) return seen;
    seen.x = int((*home)["x"].get<double>());
    seen.y = int((*home)["y"].get<double>());
    seen.picture = grab(seen.x, seen.y, int((*home)["width"].get<double>()), int((*home)["height"].get<double>()));
    return seen;
  };
  auto take_screenshot_enabled = [&] { return !blocks(look().picture, accent, 200, 25).empty(); };
  // "Display", "Window" and "Area" share their row evenly. A click that comes before the page has drawn
  // the row reaches nothing, so the row is waited for on the screen.
  auto choose = [&](const std::string& mode, int third) {
    std::optional<Box> row;
    Seen last;
    const bool drawn = eventually([&] {
      last = look();
      return (row = mode_row(last.picture)).has_value();
    });
    if (!drawn) save_shot(last.picture, "home-mode-row");
    ASSERT_TRUE(drawn) << "home shows no row of Display, Window and Area (see gtk-shots/home-mode-row.png)";
    click(last.x + row->left + row->width() * (2 * third + 1) / 6, last.y + row->y());
    ASSERT_TRUE(eventually([&] {
      const Json prefs = call("home", "store_get", {{"keys", {"kestrovia_capture_prefs"}}})["ok"];
      return prefs.value("kestrovia_capture_prefs", Json::object()).value("mode", "") == mode;
    })) << "the click did not choose " << mode;
    // The page draws what the click changed in one go: once the screen shows the choice, what it shows of the
    // Take Screenshot button is no longer the picture from before the click.
    const bool shown = eventually([&] {
      last = look();
      const auto now = mode_row(last.picture);
      return now && chosen(last.picture, *now) == third;
    });
    if (!shown) save_shot(last.picture, "home-mode-chosen");
    ASSERT_TRUE(shown) << "home does not show " << mode << " chosen (see gtk-shots/home-mode-chosen.png)";
  };
  // With no window open, "Window" has nothing to capture: the page has read its list.
  ASSERT_NO_FATAL_FAILURE(choose("window", 1));
  ASSERT_TRUE(eventually([&] { return !take_screenshot_enabled(); })) << app_->output();
  ASSERT_NO_FATAL_FAILURE(choose("display", 0));
  ASSERT_TRUE(eventually(take_screenshot_enabled)) << app_->output();

  Display* other = XOpenDisplay(desktop_.display().c_str());
  ASSERT_TRUE(other);
  struct Closer {
    Display* d;
    ~Closer() { XCloseDisplay(d); }
  } closer{other};
  const Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 10, 10, 300, 200, 0, 0, 0x808080);
  XStoreName(other, window, "Clock");
  // Windows are listed by the program that owns them.
  const long pid = ::getpid();
  XChangeProperty(other, window, XInternAtom(other, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(other, window, &hints);
  // Opened in the background, as by another program: a user time of zero asks the manager not to give it
  // the keyboard even for a moment, so that home keeps it all along.
  const long never = 0;
  XChangeProperty(other, window, XInternAtom(other, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&never), 1);
  XMapWindow(other, window);
  XSync(other, False);
  Json targets;
  ASSERT_TRUE(eventually([&] {
    targets = call("home", "capture_targets")["ok"];
    for (const auto& t : targets)
      if (t["kind"] == "window" && t["title"] == "Clock" && t["onScreen"] == true) return true;
    return false;
  })) << "the window is not among the targets: " << targets.dump();
  ASSERT_TRUE(record("home")->value("focused", false)) << "home lost the keyboard to a window that takes none";

  ASSERT_NO_FATAL_FAILURE(choose("window", 1));
  const bool listed = eventually(take_screenshot_enabled);
  if (!listed) save_shot(look().picture, "home-window-choice");
  EXPECT_TRUE(listed) << "no window to capture (see gtk-shots/home-window-choice.png)";
}

}  // namespace
}  // namespace kestrovia::testing
