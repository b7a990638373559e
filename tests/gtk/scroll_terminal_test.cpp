// A scrolling capture of a real terminal on a private X server with openbox: xterm shows 1,500 numbered lines,
// the wheel scrolls them from the first to the last while the capture runs, and the saved picture holds every
// screen the terminal showed, each exactly where its lines belong: the first at the top, the last at the
// bottom, each next one further down by the lines the wheel moved. Screens overlap, and no two lines look
// alike, so a line lost or doubled anywhere leaves some screen found nowhere. And Auto-Scroll on the same
// terminal: ticked on the capture's controls, and taken by its key binding during a recording.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "gtk/gtk_desktop.h"
#include "host/app_process.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Numbered lines";
constexpr int kLines = 1500;
constexpr int kRows = 60;  // the terminal's rows

struct Rgba {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;
};

std::optional<Rgba> read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Rgba p{int(image.width), int(image.height), std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, p.px.data(), 0, nullptr)) return std::nullopt;
  return p;
}

// The rows of the picture, from `top` on and from column `left`, that show the screen exactly.
bool shows_at(const Rgba& picture, const PrivateDesktop::ScreenPicture& screen, int left, int top) {
  if (top + screen.height > picture.height || left + screen.width > picture.width) return false;
  for (int y = 0; y < screen.height; ++y) {
    const std::uint8_t* p = &picture.px[(std::size_t(top + y) * picture.width + left) * 4];
    const std::uint8_t* s = &screen.rgb[std::size_t(y) * screen.width * 3];
    for (int x = 0; x < screen.width; ++x, p += 4, s += 3) {
      if (p[0] != s[0] || p[1] != s[1] || p[2] != s[2]) return false;
    }
  }
  return true;
}

std::vector<int> places_of(const Rgba& picture, const PrivateDesktop::ScreenPicture& screen, int left) {
  std::vector<int> out;
  for (int top = 0; top + screen.height <= picture.height; ++top) {
    if (shows_at(picture, screen, left, top)) out.push_back(top);
  }
  return out;
}

// The capture's target: the terminal's window, or the whole display it is on.
class ScrollTerminal : public GtkDesktopTest, public ::testing::WithParamInterface<std::string> {
 protected:
  DesktopSpec desktop_spec() const override { return {.wm = WindowManagerKind::openbox, .backdrop = 0x404040}; }

  // The terminal's pixels once they hold still (read alike three times running).
  Picture still_screen(int x, int y, int width, int height) {
    Picture now, last;
    int alike = 0;
    eventually(
        [&] {
          now = grab(x, y, width, height);
          alike = now.rgb == last.rgb ? alike + 1 : 0;
          last = now;
          return alike >= 2;
        },
        20s);
    return now;
  }

  // xterm on the screen with the numbered lines, `rows` of them in view, scrolled back to the first (a wheel
  // notch moves five lines); where it lies. Fails the test when it does not come up.
  void open_terminal(int rows) {
    if (std::system("command -v xterm >/dev/null 2>&1") != 0) GTEST_SKIP() << "xterm is not installed";
    ASSERT_TRUE(home_window_up()) << app_->output();
    ASSERT_TRUE(
        xterm_.spawn({"xterm", "-sl", "2000", "-geometry", "80x" + std::to_string(rows) + "+40+40", "-T", kTitle, "-e",
                      "sh", "-c", "seq -f 'line %04g' " + std::to_string(kLines) + "; exec sleep 600"},
                     desktop_.env()));
    ::Window w = 0;
    ASSERT_TRUE(eventually([&] { return (w = find_viewable(kTitle, 300, 200)) != 0; }));
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(x_, w, &a));
    width_ = a.width;
    height_ = a.height;
    auto origin = screen_origin(kTitle, width_, height_);
    ASSERT_TRUE(origin);
    std::tie(x_at_, y_at_) = *origin;
    still_screen(x_at_, y_at_, width_, height_);
    for (int i = 0; i < kLines / 5 + 20; ++i) wheel(x_at_ + width_ / 2, y_at_ + height_ / 2, 4);
  }
  Picture terminal_now() { return still_screen(x_at_, y_at_, width_, height_); }

  // The terminal's id among the capture targets; null when it is not listed.
  Json terminal_id() {
    Json targets = call("home", "capture_targets");
    EXPECT_TRUE(targets.contains("ok")) << targets.dump();
    for (const auto& t : targets.value("ok", Json::array())) {
      if (t.value("title", "") == kTitle) return t["id"];
    }
    return nullptr;
  }

  linux_test::Child xterm_;
  int x_at_ = 0, y_at_ = 0, width_ = 0, height_ = 0;
};

using ScrollTerminalRecording = ScrollTerminal;
using ScrollTerminalControls = ScrollTerminal;

TEST_P(ScrollTerminal, EveryLineOfAScrolledXtermOnceInOrder) {
  const bool display = GetParam() == "display";
  ASSERT_NO_FATAL_FAILURE(open_terminal(kRows));
  if (IsSkipped()) return;
  const int x = x_at_, y = y_at_, width = width_, height = height_;
  std::vector<Picture> screens{terminal_now()};

  Json targets = call("home", "capture_targets");
  ASSERT_TRUE(targets.contains("ok")) << targets.dump();
  Json id;
  for (const auto& t : targets["ok"]) {
    if (display ? t.value("kind", "") == "display" : t.value("title", "") == kTitle) id = t["id"];
  }
  ASSERT_FALSE(id.is_null()) << "no " << GetParam() << " among the targets: " << targets.dump();
  ASSERT_TRUE(call("home", "scroll_start", {{"target", {{"kind", GetParam()}, {"id", id}}}}, 30s).contains("ok"))
      << app_->output();
  ASSERT_TRUE(heard("scroll://progress", "home")) << app_->output();

  // Down to the last line in moves of 3 to 7 notches; each screen is taken in by the capture before the next.
  const int notches[] = {3, 5, 7, 4, 6};
  for (int step = 0;; ++step) {
    for (int i = 0; i < notches[step % 5]; ++i) wheel(x + width / 2, y + height / 2, 5);
    Picture now = terminal_now();
    if (now.rgb == screens.back().rgb) break;  // the last line was in view already
    screens.push_back(std::move(now));
    for (int frames = 0; frames < 3; ++frames) ASSERT_TRUE(heard("scroll://progress", "home")) << app_->output();
  }
  ASSERT_GT(screens.size(), 40u);

  Json saved = call("home", "scroll_stop", {{"name", "terminal.png"}}, 60s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app_->output();
  const fs::path folder = call("home", "media_dir").value("ok", "");
  auto picture = read_png(folder / "terminal.png");
  ASSERT_TRUE(picture) << folder;
  // The display's picture has the desktop above and below the terminal, once.
  const int left = display ? x : 0, above = display ? y : 0, below = display ? 1080 - y - height : 0;
  ASSERT_EQ(picture->width, display ? 1920 : width);

  std::vector<int> found;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const auto at = places_of(*picture, screens[i], left);
    ASSERT_EQ(at.size(), 1u) << "screen " << i << " of " << screens.size() << " is in the picture " << at.size()
                             << " times (its height " << picture->height << ")";
    found.push_back(at[0]);
    if (i > 0) {
      EXPECT_GT(found[i], found[i - 1]) << "screen " << i;
    }
  }
  EXPECT_EQ(found.front(), above);
  EXPECT_EQ(found.back() + height + below, picture->height) << "the picture goes on below the last screen";
}

// Auto-Scroll taken during a recording by the desktop's key binding (the program started again with the action):
// the terminal under the pointer goes on scrolling, screen after screen, until it is told to stop.
TEST_F(ScrollTerminalRecording, AutoScrollKeepsScrollingTheTerminalUntilStopped) {
  ASSERT_NO_FATAL_FAILURE(open_terminal(24));
  if (IsSkipped()) return;
  const int x = x_at_, y = y_at_;
  const int width = width_, height = height_;
  Picture last = terminal_now();

  Json targets = call("home", "capture_targets");
  ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
  Json target = {{"kind", "display"}, {"id", targets["ok"][0]["id"]}};
  Json started = call("home", "recording_start", {{"request", {{"id", "auto"}, {"target", target}, {"fps", 15}}}}, 40s);
  ASSERT_EQ(started["ok"].value("state", ""), "recording") << started.dump() << app_->output();
  auto shortcut = [&] {
    pid_t pid = -1;
    int out = -1;
    ASSERT_EQ(spawn_kestrovia(app_->home(), {"--shortcut", "auto_scroll"}, pid, out, desktop_.env()), 0);
    char chunk[4096];
    while (::read(out, chunk, sizeof chunk) > 0) {
    }
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  point_at(x + width / 2, y + height / 2);
  shortcut();
  ASSERT_TRUE(eventually([&] { return app_->output().find("auto-scroll: on") != std::string::npos; }, 20s))
      << app_->output();
  // A wheel click moves the terminal by five lines: twenty screens are a hundred lines, some seconds of gliding.
  int moves = 0;
  const bool glided = eventually(
      [&] {
        Picture now = grab(x, y, width, height);
        if (now.rgb != last.rgb) ++moves;
        last = std::move(now);
        return moves >= 20 || app_->output().find("auto-scroll: off") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(glided && moves >= 20) << moves << " moves\n" << app_->output();
  shortcut();
  EXPECT_TRUE(eventually([&] { return app_->output().find("auto-scroll: off") != std::string::npos; }, 20s))
      << app_->output();
  ASSERT_TRUE(call("home", "recording_stop", {}, 60s).contains("ok")) << app_->output();
}

// Started as the home page starts it, for the terminal's window: the controls' Auto box takes the window as the
// area it scrolls, and once ticked the terminal scrolls by itself and the picture grows.
TEST_F(ScrollTerminalControls, AutoFromTheControlsScrollsTheWindow) {
  ASSERT_NO_FATAL_FAILURE(open_terminal(24));
  if (IsSkipped()) return;
  const int x = x_at_, y = y_at_;
  const int width = width_, height = height_;
  Picture last = terminal_now();
  const Json id = terminal_id();
  ASSERT_FALSE(id.is_null());
  ASSERT_TRUE(
      call("home", "window_open", {{"kind", "scroll"}, {"query", "kind=window&id=" + id.dump()}}).contains("ok"));
  auto placed = [](const std::optional<Json>& r) {
    return is_visible(r) && (*r)["x"].is_number() && (*r)["y"].is_number();
  };
  auto bar = wait_for("scroll", placed);
  ASSERT_TRUE(placed(bar)) << app_->output();
  // After the first frames the status shows the height, which holds while nothing scrolls.
  for (int frames = 0; frames < 3; ++frames) ASSERT_TRUE(heard("scroll://progress", "scroll")) << app_->output();
  // The box: a small square left of the buttons, white once it may be ticked (grey while disabled). The
  // controls move beside the capture once it runs: their place is read anew each time.
  // The status beside it changes its width as the capture goes on: the box is taken where it holds still.
  std::vector<Box> boxes;
  std::optional<Box> before;
  int bx = 0, by = 0, alike = 0;
  const bool shown = eventually([&] {
    bar = record("scroll");
    if (!placed(bar)) return false;
    bx = int((*bar)["x"].get<double>());
    by = int((*bar)["y"].get<double>());
    boxes = blocks(
        grab(bx, by, 280, 38), [](int r, int g, int b) { return r > 200 && g > 200 && b > 200; }, 6, 6);
    std::erase_if(boxes, [](const Box& b) {
      return b.left > 180 || b.width() > 14 || b.height() > 14 || std::abs(b.width() - b.height()) > 2;
    });
    if (boxes.size() != 1) return false;
    alike = before == boxes[0] ? alike + 1 : 0;
    before = boxes[0];
    return alike >= 3;
  });
  save_shot(grab(bx, by, 280, 38), "scroll-controls-auto");
  ASSERT_TRUE(shown) << "no Auto box that may be ticked (see gtk-shots/scroll-controls-auto.png)";
  click(bx + boxes[0].x(), by + boxes[0].y());

  // The terminal scrolls by itself: twenty screens are a hundred lines.
  int moves = 0;
  const bool glided = eventually(
      [&] {
        Picture now = grab(x, y, width, height);
        if (now.rgb != last.rgb) ++moves;
        last = std::move(now);
        return moves >= 20;
      },
      30s);
  save_shot(grab(bx, by, 280, 38), "scroll-controls-ticked");
  EXPECT_TRUE(glided) << moves << " moves (see gtk-shots/scroll-controls-ticked.png)\n" << app_->output();
  Json saved = call("home", "scroll_stop", {{"name", "auto.png"}}, 60s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app_->output();
  EXPECT_GT(saved["ok"].value("height", 0), height + 20 * 5 * 13 / 2) << saved.dump();
}

INSTANTIATE_TEST_SUITE_P(Targets, ScrollTerminal, ::testing::Values("window", "display"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace kestrovia::testing
