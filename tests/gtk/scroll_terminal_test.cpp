// A scrolling capture of a real terminal on a private X server with openbox: xterm shows 1,500 numbered lines,
// the wheel scrolls them from the first to the last while the capture runs, and the saved picture holds every
// screen the terminal showed, each exactly where its lines belong: the first at the top, the last at the
// bottom, each next one further down by the lines the wheel moved. Screens overlap, and no two lines look
// alike, so a line lost or doubled anywhere leaves some screen found nowhere.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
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
};

using ScrollTerminalRecording = ScrollTerminal;

TEST_P(ScrollTerminal, EveryLineOfAScrolledXtermOnceInOrder) {
  const bool display = GetParam() == "display";
  if (std::system("command -v xterm >/dev/null 2>&1") != 0) GTEST_SKIP() << "xterm is not installed";
  ASSERT_TRUE(home_window_up()) << app_->output();
  linux_test::Child xterm;
  ASSERT_TRUE(xterm.spawn({"xterm", "-sl", "2000", "-geometry", "80x" + std::to_string(kRows) + "+40+40", "-T", kTitle,
                           "-e", "sh", "-c", "seq -f 'line %04g' " + std::to_string(kLines) + "; exec sleep 600"},
                          desktop_.env()));
  ::Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_viewable(kTitle, 300, 300)) != 0; }));
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(x_, w, &a));
  const int width = a.width, height = a.height;
  auto origin = screen_origin(kTitle, width, height);
  ASSERT_TRUE(origin);
  const auto [x, y] = *origin;

  // Back to the first line: a wheel notch moves five lines.
  still_screen(x, y, width, height);
  for (int i = 0; i < kLines / 5 + 20; ++i) wheel(x + width / 2, y + height / 2, 4);
  std::vector<Picture> screens{still_screen(x, y, width, height)};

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
    Picture now = still_screen(x, y, width, height);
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
    if (i > 0) EXPECT_GT(found[i], found[i - 1]) << "screen " << i;
  }
  EXPECT_EQ(found.front(), above);
  EXPECT_EQ(found.back() + height + below, picture->height) << "the picture goes on below the last screen";
}

// Auto-Scroll taken during a recording by the desktop's key binding (the program started again with the action):
// the terminal under the pointer goes on scrolling, screen after screen, until it is told to stop.
TEST_F(ScrollTerminalRecording, AutoScrollKeepsScrollingTheTerminalUntilStopped) {
  if (std::system("command -v xterm >/dev/null 2>&1") != 0) GTEST_SKIP() << "xterm is not installed";
  ASSERT_TRUE(home_window_up()) << app_->output();
  linux_test::Child xterm;
  ASSERT_TRUE(xterm.spawn({"xterm", "-sl", "2000", "-geometry", "80x24+40+40", "-T", kTitle, "-e", "sh", "-c",
                           "seq -f 'line %04g' " + std::to_string(kLines) + "; exec sleep 600"},
                          desktop_.env()));
  ::Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_viewable(kTitle, 300, 200)) != 0; }));
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(x_, w, &a));
  auto origin = screen_origin(kTitle, a.width, a.height);
  ASSERT_TRUE(origin);
  const auto [x, y] = *origin;
  still_screen(x, y, a.width, a.height);
  for (int i = 0; i < kLines / 5 + 20; ++i) wheel(x + a.width / 2, y + a.height / 2, 4);
  Picture last = still_screen(x, y, a.width, a.height);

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
  point_at(x + a.width / 2, y + a.height / 2);
  shortcut();
  ASSERT_TRUE(eventually([&] { return app_->output().find("auto-scroll: on") != std::string::npos; }, 20s))
      << app_->output();
  // A wheel click moves the terminal by five lines: twenty screens are a hundred lines, some seconds of gliding.
  int moves = 0;
  const bool glided = eventually(
      [&] {
        Picture now = grab(x, y, a.width, a.height);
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

INSTANTIATE_TEST_SUITE_P(Targets, ScrollTerminal, ::testing::Values("window", "display"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace kestrovia::testing
