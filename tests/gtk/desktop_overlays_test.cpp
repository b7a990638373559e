// The overlay windows of a recording on real X desktops: a window manager of each family, without and with
// a compositing manager. The mouse must still reach the desktop beneath the drawing layer, the recording
// controls must take pointer clicks, the recording must show the desktop rather than black, and the
// teleprompter must take typed text.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "gtk/gtk_desktop.h"
#include "host/app_process.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// The colour of the window that covers the desktop beneath everything of the application's.
constexpr std::uint32_t kBackground = 0x2f7fbf;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

bool near(Rgb c, std::uint32_t rgb, int tolerance) {
  return std::abs(c.r - int(rgb >> 16 & 0xff)) <= tolerance && std::abs(c.g - int(rgb >> 8 & 0xff)) <= tolerance &&
         std::abs(c.b - int(rgb & 0xff)) <= tolerance;
}

// Standard output of a command run without a shell.
std::string run(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (rc == 0) {
    char buffer[65536];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(out[0]);
  return text;
}

// A frame of the video near its end, as 3 bytes a pixel, decoded by FFmpeg.
PrivateDesktop::ScreenPicture last_frame(const std::filesystem::path& video) {
  PrivateDesktop::ScreenPicture picture;
  std::string size = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                          "-of", "csv=p=0:s=x", video.string()});
  if (std::sscanf(size.c_str(), "%dx%d", &picture.width, &picture.height) != 2) return {};
  std::string raw = run({"ffmpeg", "-v", "error", "-sseof", "-1", "-i", video.string(), "-frames:v", "1", "-f",
                         "rawvideo", "-pix_fmt", "rgb24", "-"});
  if (raw.size() != std::size_t(picture.width) * picture.height * 3) return {};
  picture.rgb.assign(raw.begin(), raw.end());
  return picture;
}

class OverlaysOnADesktop : public GtkDesktopTest, public ::testing::WithParamInterface<DesktopCase> {
 protected:
  // The compositor of the case, from the start; a test of compositors that come and go starts with none.
  virtual CompositorKind compositor_at_start() const { return GetParam().compositor; }

  DesktopSpec desktop_spec() const override {
    // Beneath everything the application opens: the desktop the mouse is to reach.
    return {.wm = GetParam().wm, .compositor = compositor_at_start(), .backdrop = kBackground};
  }

  // One of the host's own operations, as the home page asks it.
  Json host_shell(const std::string& op, Json args) {
    return client_->request(Json{{"label", "home"}, {"shell", op}, {"args", std::move(args)}}, 10s);
  }

  std::string recording_state() {
    Json status = call("home", "recording_status");
    return status.contains("ok") && status["ok"].is_object() ? status["ok"].value("state", "") : "";
  }

  // Where the click recorder's window lies on the screen (its frame moves it by the title bar).
  std::pair<int, int> recorder_origin() {
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(x_, backdrop_->window(), DefaultRootWindow(x_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // A recording of the first display under `id`, with its drawing layer on the screen (the layer follows the
  // recording's pointer telemetry; a desktop without it skips the test). The start answers after its countdown.
  void start_recording_with_layer(const std::string& id) {
    Json targets = call("home", "capture_targets");
    ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
    Json target = {{"kind", "display"}, {"id", targets["ok"][0]["id"]}};
    Json started = call("home", "recording_start", {{"request", {{"id", id}, {"target", target}, {"fps", 15}}}}, 40s);
    ASSERT_EQ(started["ok"].value("state", ""), "recording") << started.dump() << app_->output();
    eventually(
        [&] { return visible("ink-0") || app_->output().find("pointer telemetry unavailable") != std::string::npos; },
        20s);
    if (!visible("ink-0"))
      GTEST_SKIP() << "no pointer telemetry on this desktop, so no drawing layer\n" << app_->output();
  }

  bool pressed(int button, int x, int y) {
    auto [ox, oy] = recorder_origin();
    for (const auto& p : backdrop_->presses())
      if (p.button == button && p.x == x - ox && p.y == y - oy) return true;
    return false;
  }

  // Escape pressed until the picker `label` has closed: the page takes the key once it has loaded; until
  // then a press may find no page to take it.
  bool escape_closes(const std::string& label) {
    return eventually(
        [&] {
          desktop_.press_keys({}, "Escape");
          return eventually([&] { return !record(label); }, 1s);
        },
        20s);
  }

  // An area picker over the first display, for a screenshot, on the screen: its label, empty on failure.
  std::string open_area_picker() {
    Json targets = call("home", "capture_targets");
    EXPECT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
    if (!targets.contains("ok") || targets["ok"].empty()) return {};
    Json display = {{"id", targets["ok"][0]["id"]}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}};
    const std::string label = "region-" + targets["ok"][0]["id"].dump();
    Json opened = call("home", "region_open", {{"displays", Json::array({display})}, {"flow", "screenshot"}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    const bool shown = opened.contains("ok") && eventually([&] { return visible(label); }, 20s) &&
                       eventually([&] { return viewable("Kestrovia Panel", 1920, 1080); }, 20s);
    EXPECT_TRUE(shown) << app_->output();
    return shown ? label : std::string();
  }

  // The recording controls' Stop button (the rightmost red of the bar) and the Pause button left of it, on
  // the screen; nullopt while the bar is not to be seen.
  struct Buttons {
    int stop_x, pause_x, y;
  };
  std::optional<Buttons> controls() {
    auto panel = screen_origin("Kestrovia Panel", 280, 38);
    if (!panel) return std::nullopt;
    const int left = panel->first - 40, top = panel->second - 40;
    auto picture = desktop_.grab(left, top, 280 + 80, 38 + 80);
    int right = -1;
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x)
        if (near({picture.at(x, y, 0), picture.at(x, y, 1), picture.at(x, y, 2)}, 0xe5383b, 40))
          right = std::max(right, x);
    if (right < 0) return std::nullopt;
    int x0 = right, y0 = picture.height, y1 = -1;
    for (int y = 0; y < picture.height; ++y)
      for (int x = std::max(0, right - 80); x <= right; ++x)
        if (near({picture.at(x, y, 0), picture.at(x, y, 1), picture.at(x, y, 2)}, 0xe5383b, 40)) {
          x0 = std::min(x0, x);
          y0 = std::min(y0, y);
          y1 = std::max(y1, y);
        }
    // The bar's gap between the buttons is 8 points; the Pause button is wider than 24.
    return Buttons{left + (x0 + right) / 2, left + x0 - 8 - 12, top + (y0 + y1) / 2};
  }
};

TEST_P(OverlaysOnADesktop, TheMouseWorksThroughARecordingWhoseFramesShowTheDesktop) {
  ASSERT_NO_FATAL_FAILURE(start_recording_with_layer("wm-rec"));
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return viewable("Kestrovia Panel", 1920, 1080); }, 20s))
      << "the drawing layer is not on the screen";
  ASSERT_TRUE(eventually([&] { return controls().has_value(); }, 20s)) << "the recording controls are not to be seen";

  // Clicks and wheel steps away from the application's own windows reach the desktop beneath the layer.
  for (auto [x, y] : {std::pair{200, 200}, {1700, 250}, {300, 850}, {1650, 880}}) {
    desktop_.click(x, y);
    EXPECT_TRUE(eventually([&] { return pressed(1, x, y); }, 10s)) << "the click at " << x << "," << y << " was lost";
  }
  wheel(400, 500, 4);
  wheel(400, 500, 5);
  EXPECT_TRUE(eventually([&] { return pressed(4, 400, 500) && pressed(5, 400, 500); }, 10s))
      << "the wheel steps were lost";

  // The controls take pointer clicks: Pause, then Stop.
  auto buttons = controls();
  ASSERT_TRUE(buttons);
  desktop_.click(buttons->pause_x, buttons->y);
  EXPECT_TRUE(eventually([&] { return recording_state() == "paused"; }, 10s)) << "Pause did not take the click";
  ASSERT_TRUE(eventually([&] { return (buttons = controls()).has_value(); }, 10s));
  desktop_.click(buttons->stop_x, buttons->y);
  ASSERT_TRUE(eventually([&] { return recording_state() == "idle"; }, 60s)) << "Stop did not take the click";

  // Where no window of the application lies, the frames show the desktop, not black.
  const std::string folder = call("home", "media_dir").value("ok", "");
  const auto video = std::filesystem::path(folder) / "wm-rec.mp4";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(video); }, 60s)) << app_->output();
  PrivateDesktop::ScreenPicture frame;
  ASSERT_TRUE(eventually([&] { return (frame = last_frame(video)).width > 0; }, 30s)) << "the video did not decode";
  const double sx = frame.width / 1920.0, sy = frame.height / 1080.0;
  for (auto [x, y] : {std::pair{200, 200}, {1700, 250}, {300, 850}, {1650, 880}, {960, 120}}) {
    const int fx = int(x * sx), fy = int(y * sy);
    Rgb c{frame.at(fx, fy, 0), frame.at(fx, fy, 1), frame.at(fx, fy, 2)};
    EXPECT_TRUE(near(c, kBackground, 32))
        << "at " << x << "," << y << " the frame shows " << c.r << "," << c.g << "," << c.b;
  }
}

// Drawing on the screen while recording: the whole stroke shows as it is drawn and the recording keeps it,
// also where no compositor blends the drawing layer and the layer is cut to what it has drawn so far.
TEST_P(OverlaysOnADesktop, AStrokeDrawnOnTheScreenShowsWholeAndIsKept) {
  ASSERT_NO_FATAL_FAILURE(start_recording_with_layer("wm-draw"));
  if (IsSkipped()) return;

  // The pen taken as a desktop's own key binding would: the program started again with the shortcut's action.
  std::string launched;
  {
    pid_t pid = -1;
    int out = -1;
    ASSERT_EQ(spawn_kestrovia(app_->home(), {"--shortcut", "draw_pen"}, pid, out, desktop_.env()), 0);
    char chunk[4096];
    for (ssize_t n; (n = ::read(out, chunk, sizeof chunk)) > 0;) launched.append(chunk, std::size_t(n));
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(eventually(
                  [&] {
                    auto layer = record("ink-0").value_or(Json::object());
                    return layer.contains("flags") && !layer["flags"].value("ignoreMouse", true);
                  },
                  20s))
      << "the drawing layer did not take the mouse: " << record("ink-0").value_or(Json()).dump()
      << "; the launch said:\n"
      << launched << "\nthe application:\n"
      << app_->output();

  // A stroke from the left of the screen down to the right, away from the application's windows.
  const int ax = 150, ay = 300, bx = 550, by = 700;
  auto ink_near = [&](int x, int y) {
    auto picture = desktop_.grab(x - 4, y - 4, 9, 9);
    for (int j = 0; j < picture.height; ++j)
      for (int i = 0; i < picture.width; ++i)
        if (!near({picture.at(i, j, 0), picture.at(i, j, 1), picture.at(i, j, 2)}, kBackground, 40)) return true;
    return false;
  };
  constexpr int kSteps = 8;
  auto at = [&](int k) { return std::pair<int, int>{ax + (bx - ax) * k / kSteps, ay + (by - ay) * k / kSteps}; };
  for (int k = 1; k <= kSteps; ++k) ASSERT_FALSE(ink_near(at(k).first, at(k).second)) << "not bare at step " << k;
  Display* x11 = XOpenDisplay(desktop_.display().c_str());
  ASSERT_NE(x11, nullptr);
  // The layer's record may say it takes the mouse a moment before the window does: a press that drew nothing
  // is let go and made again.
  int reached = 0;
  eventually(
      [&] {
        XTestFakeMotionEvent(x11, -1, ax, ay, 0);
        XTestFakeButtonEvent(x11, 1, True, 0);
        XTestFakeMotionEvent(x11, -1, at(1).first, at(1).second, 0);
        XSync(x11, False);
        if (eventually([&] { return ink_near(at(1).first, at(1).second); }, 3s)) return (reached = 1) == 1;
        XTestFakeButtonEvent(x11, 1, False, 0);
        XSync(x11, False);
        return false;
      },
      30s);
  // Each step far past what the layer has drawn, once the line has reached the step before: the layer is cut
  // to its ink anew between the moves, as it is under a person's hand.
  for (int k = 2; reached == k - 1 && k <= kSteps; ++k) {
    XTestFakeMotionEvent(x11, -1, at(k).first, at(k).second, 0);
    XSync(x11, False);
    if (!eventually([&] { return ink_near(at(k).first, at(k).second); }, 20s)) break;
    reached = k;
  }
  XTestFakeButtonEvent(x11, 1, False, 0);
  XSync(x11, False);
  XCloseDisplay(x11);
  ASSERT_EQ(reached, kSteps) << "the line stopped after step " << reached;
  // Beside the line the desktop shows: the layer holds only the line's ink.
  for (int k = 1; k < kSteps; ++k) {
    const int x = at(k).first + 40, y = at(k).second - 40;
    auto c = desktop_.grab(x, y, 1, 1);
    EXPECT_TRUE(near({c.at(0, 0, 0), c.at(0, 0, 1), c.at(0, 0, 2)}, kBackground, 40))
        << "beside the line at " << x << "," << y << " the screen shows " << c.at(0, 0, 0) << "," << c.at(0, 0, 1)
        << "," << c.at(0, 0, 2) << (save_shot(desktop_.grab(0, 0, 800, 800), "ink-stroke-box"), "");
  }

  // A click beside the line makes a dot: once the dot shows, the page has taken the line's release before it
  // (and sent the line to be kept).
  const int dx = ax, dy = by;
  ASSERT_FALSE(ink_near(dx, dy));
  desktop_.click(dx, dy);
  EXPECT_TRUE(eventually([&] { return ink_near(dx, dy); }, 20s)) << "the click made no dot";

  // The pen still out, the recording controls keep their clicks: Stop ends the recording.
  std::optional<Buttons> buttons;
  ASSERT_TRUE(eventually([&] { return (buttons = controls()).has_value(); }, 20s)) << "the controls are not to be seen";
  desktop_.click(buttons->stop_x, buttons->y);
  ASSERT_TRUE(eventually([&] { return recording_state() == "idle"; }, 60s))
      << "Stop did not take the click with the pen out" << app_->output();
  const std::string folder = call("home", "media_dir").value("ok", "");
  const auto telemetry = std::filesystem::path(folder) / "wm-draw.telemetry.json";
  Json marks;
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(telemetry);
        Json all = Json::parse(in, nullptr, false);
        if (!all.is_object()) return false;
        marks = all.value("marks", Json::array());
        return true;
      },
      60s))
      << "no telemetry at " << telemetry;
  // The line, a pen mark from where it was pressed to where it was let go (the dot comes after it).
  auto near_point = [](const Json& p, int x, int y) {
    return p.is_array() && p.size() >= 2 && std::abs(p[0].get<double>() - x) <= 3 && std::abs(p[1].get<double>() - y) <= 3;
  };
  const bool kept = std::any_of(marks.begin(), marks.end(), [&](const Json& m) {
    return m.value("tool", "") == "pen" && m.contains("points") && m["points"].size() >= 2 &&
           near_point(m["points"].front(), ax, ay) && near_point(m["points"].back(), bx, by);
  });
  EXPECT_TRUE(kept) << marks.dump();
}

TEST_P(OverlaysOnADesktop, TheTeleprompterTakesTypedText) {
  // The home window takes the keyboard when it comes on the screen; on a busy machine that may be after the
  // teleprompter was given the keyboard below, and every key typed then goes to the home window. A person
  // opens the teleprompter from the home window, once that is up.
  ASSERT_TRUE(home_window_up()) << "the home window did not come up with the keyboard; it holds "
                                << record("home").value_or(Json()).dump() << "\n"
                                << app_->output();
  ASSERT_EQ(call("home", "teleprompter_open").value("ok", Json("missing")), Json(nullptr));
  ASSERT_TRUE(eventually([&] { return visible("teleprompter"); }, 15s)) << app_->output();
  ASSERT_TRUE(eventually([&] { return viewable("Kestrovia Panel", 300, 90); }, 15s));
  auto window = record("teleprompter");
  ASSERT_TRUE(window && (*window)["width"].is_number());
  std::optional<std::pair<int, int>> origin;
  ASSERT_TRUE(eventually(
      [&] {
        return (origin =
                    screen_origin("Kestrovia Panel", (*window)["width"].get<int>(), (*window)["height"].get<int>()))
            .has_value();
      },
      15s));
  // A click in the script area (no control there) gives the window the keyboard.
  const int wx = origin->first, wy = origin->second, ww = (*window)["width"].get<int>();
  const int x = wx + ww / 2;
  const int y = wy + (*window)["height"].get<int>() * 3 / 4;
  // A window manager busy with the window it has just mapped may let a first click pass without focusing.
  ASSERT_TRUE(eventually(
      [&] {
        desktop_.click(x, y);
        return eventually([&] { return record("teleprompter")->value("focused", false); }, 1s);
      },
      20s))
      << "the teleprompter did not take the keyboard; the pointer is over " << pointer_report() << " "
      << record("teleprompter")->dump();
  // The bar's first two buttons, Play and Edit, stand out from the bar's colour; Edit opens the editor with
  // the caret in it.
  std::vector<std::pair<int, int>> runs;
  ASSERT_TRUE(eventually(
      [&] {
        auto row = desktop_.grab(wx, wy + 16, ww / 2, 1);
        if (row.width < 10) return false;
        const Rgb bar{row.at(3, 0, 0), row.at(3, 0, 1), row.at(3, 0, 2)};
        runs.clear();
        for (int i = 3; i < row.width; ++i) {
          const bool differs = std::abs(row.at(i, 0, 0) - bar.r) > 6 || std::abs(row.at(i, 0, 1) - bar.g) > 6 ||
                               std::abs(row.at(i, 0, 2) - bar.b) > 6;
          if (!differs) continue;
          if (!runs.empty() && i - runs.back().second <= 3)
            runs.back().second = i;
          else
            runs.push_back({i, i});
        }
        return runs.size() >= 2 && runs[1].second - runs[1].first > 10;
      },
      10s))
      << "the teleprompter's buttons are not to be seen";
  // The editor takes the place of the script: typing waits until it is on the screen.
  auto script_area = [&] {
    auto spot = desktop_.grab(x, y, 1, 1);
    return spot.width == 1 ? Rgb{spot.at(0, 0, 0), spot.at(0, 0, 1), spot.at(0, 0, 2)} : Rgb{-1, -1, -1};
  };
  const Rgb before = script_area();
  desktop_.click(wx + (runs[1].first + runs[1].second) / 2, wy + 16);
  ASSERT_TRUE(eventually(
      [&] {
        const Rgb now = script_area();
        return now.r != before.r || now.g != before.g || now.b != before.b;
      },
      10s))
      << "Edit did not open the editor";
  // A changed spot says that the page has painted again, not that the editor already holds the caret: keys
  // that come before it go to the script, which takes none. So the words are typed again (over what an
  // earlier try left) until the editor holds them; never a click into the editor, which would place the
  // caret itself.
  std::string held;
  EXPECT_TRUE(eventually(
      [&] {
        desktop_.press_keys({"Control_L"}, "a");
        desktop_.press_keys({}, "BackSpace");
        for (const char* key : {"h", "e", "l", "l", "o"}) desktop_.press_keys({}, key);
        desktop_.press_keys({"Control_L"}, "a");
        desktop_.press_keys({"Control_L"}, "c");
        return eventually([&] { return (held = clipboard()) == "hello"; }, 2s);
      },
      30s))
      << "the editor holds '" << held << "'; the keyboard is with " << focus_report() << "; "
      << record("teleprompter")->dump() << "; " << record("home").value_or(Json()).dump()
      << (shoot("teleprompter-typed"), " (see gtk-shots/teleprompter-typed.png)");
}

// The recording controls are a bar with rounded corners: the desktop shows in the corners, with or without a
// compositor to blend them.
TEST_P(OverlaysOnADesktop, TheRecordingControlsCornersShowTheDesktop) {
  ASSERT_TRUE(call("home", "window_open", {{"kind", "panel"}}).contains("ok"));
  std::optional<std::pair<int, int>> origin;
  ASSERT_TRUE(eventually([&] { return (origin = screen_origin("Kestrovia Panel", 280, 38)).has_value(); }, 20s))
      << app_->output();
  // Once the page has painted (its red Stop button shows), the corners of the box of its dark pixels show
  // the desktop.
  auto dark = [](Rgb c) { return c.r < 70 && c.g < 70 && c.b < 70; };
  std::string seen;
  const bool clear = eventually(
      [&] {
        auto picture = desktop_.grab(origin->first, origin->second, 280, 38);
        if (picture.width != 280 || picture.height != 38) return false;
        int x0 = picture.width, y0 = picture.height, x1 = -1, y1 = -1;
        bool red = false;
        for (int y = 0; y < picture.height; ++y)
          for (int x = 0; x < picture.width; ++x) {
            const Rgb c{picture.at(x, y, 0), picture.at(x, y, 1), picture.at(x, y, 2)};
            red = red || near(c, 0xe5383b, 40);
            if (dark(c)) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
          }
        if (!red || x1 - x0 < 100 || y1 - y0 < 20) return false;
        seen.clear();
        bool all = true;
        for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}) {
          const Rgb c{picture.at(x, y, 0), picture.at(x, y, 1), picture.at(x, y, 2)};
          seen += fmt::format(" {},{}: {},{},{}", x, y, c.r, c.g, c.b);
          all = all && near(c, kBackground, 24);
        }
        return all;
      },
      20s);
  EXPECT_TRUE(clear) << "the corners of the recording controls show" << (seen.empty() ? " nothing painted" : seen);
}

// The countdown's disc stays one colour while its number changes: a translucent window drawn without GL paints
// each change over the last picture, so a translucent part that is repainted grows darker than the rest.
TEST_P(OverlaysOnADesktop, TheCountdownsDiscKeepsOneColourAsItCounts) {
  Json opened = call("home", "window_open", {{"kind", "countdown"}, {"query", "x=120&y=300&w=260&h=260&n=3"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  ASSERT_TRUE(eventually([&] { return viewable("Kestrovia Panel", 260, 260); }, 20s)) << app_->output();
  // The disc (200 across, in the middle) left and right of the number, where only the disc's own colour is.
  auto sides = [&] {
    auto picture = desktop_.grab(120, 300, 260, 260);
    std::vector<Rgb> out;
    if (picture.width != 260) return out;
    for (int x : {45, 55, 205, 215}) out.push_back({picture.at(x, 130, 0), picture.at(x, 130, 1), picture.at(x, 130, 2)});
    return out;
  };
  auto dark = [](Rgb c) { return c.r < 70 && c.g < 70 && c.b < 70; };
  auto report = [&] {
    std::string text;
    for (auto c : sides()) text += fmt::format(" {},{},{}", c.r, c.g, c.b);
    return text;
  };
  ASSERT_TRUE(eventually([&] { auto s = sides(); return !s.empty() && dark(s[0]) && dark(s[3]); }, 20s)) << report();
  // Each number as the countdown's ticks bring it, twice round, each painted before the next.
  auto number = [&] { return desktop_.grab(200, 370, 100, 120).rgb; };
  auto shown = number();
  for (int round = 0; round < 2; ++round)
    for (int n : {2, 1, 3}) {
      Json emitted = host_shell("event.emit", {{"event", "countdown://tick"}, {"payload", n}});
      ASSERT_TRUE(emitted.contains("ok")) << emitted.dump();
      ASSERT_TRUE(eventually([&] { return number() != shown; }, 10s)) << "the number " << n << " was not painted";
      shown = number();
    }
  // Whatever the repaints, every side point holds the colour of the others.
  bool even = eventually(
      [&] {
        auto s = sides();
        if (s.size() != 4 || !dark(s[0])) return false;
        for (auto c : s)
          if (std::abs(c.r - s[0].r) > 3 || std::abs(c.g - s[0].g) > 3 || std::abs(c.b - s[0].b) > 3) return false;
        return true;
      },
      10s);
  EXPECT_TRUE(even) << "the disc beside the number:" << report()
                    << (shoot("countdown-disc"), " (see gtk-shots/countdown-disc.png)");
}

TEST_P(OverlaysOnADesktop, TheAreaPickerTakesEscape) {
  const std::string label = open_area_picker();
  ASSERT_FALSE(label.empty());
  EXPECT_TRUE(escape_closes(label)) << "the area picker stayed open";
}

// While an area is dragged out, a picker that a compositor blends dims the screen outside the area once, the
// same everywhere, and shows the desktop as it is inside it; each new frame replaces the last rather than
// being laid over it. A picker cut to what it draws dims nothing.
TEST_P(OverlaysOnADesktop, TheAreaPickerDimsOutsideTheDraggedAreaOnce) {
  const std::string label = open_area_picker();
  ASSERT_FALSE(label.empty());
  const bool translucent = compositing();
  auto at = [&](int x, int y) {
    auto spot = desktop_.grab(x, y, 1, 1);
    return spot.width == 1 ? Rgb{spot.at(0, 0, 0), spot.at(0, 0, 1), spot.at(0, 0, 2)} : Rgb{-1, -1, -1};
  };
  auto same = [](Rgb a, Rgb b) {
    return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3;
  };
  auto text = [](Rgb c) { return fmt::format("{},{},{}", c.r, c.g, c.b); };
  // The page has painted once its hint (a dark box at the top middle) shows; so has its dimming, then.
  ASSERT_TRUE(eventually(
      [&] {
        const Rgb hint = at(960, 40);
        return hint.r < 70 && hint.g < 70 && hint.b < 70;
      },
      20s))
      << "the area picker's hint is not to be seen";
  // The dimming of the page's first paint, far from where the drag will go (and from the home window and any
  // panel of the window manager's).
  const Rgb dim = at(1850, 1000);
  if (translucent) {
    EXPECT_FALSE(near(dim, kBackground, 6)) << "the screen is not dimmed: " << text(dim);
  } else {
    EXPECT_TRUE(near(dim, kBackground, 3)) << "the cut picker shows " << text(dim) << " beside what it draws";
  }

  // From (400, 300), the button held, out to (1700, 950) and back to (1400, 800): each step waits for the
  // selection's white edge at the pointer, so every step is a frame of its own that repaints what the last
  // one drew, and a part of the screen that was inside the selection is outside it again.
  const std::pair<int, int> from{400, 300};
  point_at(from.first, from.second);
  XTestFakeButtonEvent(x_, 1, True, 0);
  XSync(x_, False);
  for (auto [x, y] : {std::pair{700, 450}, {1700, 950}, {1400, 800}}) {
    point_at(x, y);
    // The edge is a line a pixel wide just inside the selection's box.
    const int ey = (from.second + y) / 2;
    auto edge_seen = [&] {
      auto row = desktop_.grab(x - 4, ey, 8, 1);
      for (int i = 0; i < row.width; ++i)
        if (row.at(i, 0, 0) > 230 && row.at(i, 0, 1) > 230 && row.at(i, 0, 2) > 230) return true;
      return false;
    };
    ASSERT_TRUE(eventually(edge_seen, 20s)) << "the selection's edge did not reach " << x << "," << y
                                            << (shoot("area-picker-step"), " (see gtk-shots/area-picker-step.png)");
  }
  // Points clear of the home window in the middle of the screen.
  const std::vector<std::pair<int, int>> outside = {{50, 50},    {600, 200}, {1800, 100}, {200, 550},
                                                    {1600, 550}, {600, 900}, {100, 1000}, {1380, 250},
                                                    {1420, 780}, {390, 550}, {1300, 850}, {1550, 880}};
  const std::vector<std::pair<int, int>> inside = {{420, 320}, {600, 700}, {1380, 780}, {1300, 400}};
  std::string seen;
  const bool once = eventually(
      [&] {
        seen.clear();
        bool ok = true;
        for (auto [x, y] : outside) {
          const Rgb c = at(x, y);
          if (same(c, dim)) continue;
          ok = false;
          seen += fmt::format(" outside {},{}: {};", x, y, text(c));
        }
        for (auto [x, y] : inside) {
          const Rgb c = at(x, y);
          if (near(c, kBackground, 3)) continue;
          ok = false;
          seen += fmt::format(" inside {},{}: {};", x, y, text(c));
        }
        return ok;
      },
      20s);
  EXPECT_TRUE(once) << "with the dimming at " << text(dim) << " and the desktop at "
                    << text(Rgb{int(kBackground >> 16), int(kBackground >> 8 & 0xff), int(kBackground & 0xff)}) << ":"
                    << seen << (shoot("area-picker-drag"), " (see gtk-shots/area-picker-drag.png)");

  // Back to where the drag began, so that letting go chooses no area; Escape closes the picker.
  point_at(from.first, from.second);
  XTestFakeButtonEvent(x_, 1, False, 0);
  XSync(x_, False);
  EXPECT_TRUE(escape_closes(label)) << "the area picker stayed open";
}

// The same desktops, their compositor started and stopped while an overlay is on the screen.
class CompositorComesAndGoes : public OverlaysOnADesktop {
 protected:
  CompositorKind compositor_at_start() const override { return CompositorKind::none; }
};

TEST_P(CompositorComesAndGoes, AnOverlayShowsOnlyWhatItDrawsInEitherForm) {
  ASSERT_FALSE(compositing());
  Json opened = call("home", "window_open", {{"kind", "countdown"}, {"query", "x=120&y=300&w=260&h=260"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  ::Window window = 0;
  ASSERT_TRUE(eventually([&] { return (window = find_viewable("Kestrovia Panel", 260, 260)) != 0; }, 20s));
  // The count's dark disc lies in the middle of the window; its corners are clear.
  auto shows_disc_alone = [&] {
    auto picture = desktop_.grab(120, 300, 260, 260);
    if (picture.width != 260) return false;
    auto at = [&](int x, int y) { return Rgb{picture.at(x, y, 0), picture.at(x, y, 1), picture.at(x, y, 2)}; };
    const Rgb inside = at(130, 50);
    for (auto [x, y] : {std::pair{4, 4}, {255, 4}, {4, 255}, {255, 255}})
      if (!near(at(x, y), kBackground, 24)) return false;
    return inside.r < 70 && inside.g < 70 && inside.b < 70;
  };
  auto depth = [&] {
    XWindowAttributes a{};
    window = find_viewable("Kestrovia Panel", 260, 260);
    return window && XGetWindowAttributes(x_, window, &a) ? a.depth : 0;
  };
  auto seen = [&] {
    auto picture = desktop_.grab(120, 300, 260, 260);
    std::string text;
    for (auto [x, y] : {std::pair{4, 4}, {255, 255}, {130, 50}, {130, 130}})
      if (picture.width == 260)
        text += fmt::format(" {},{}: {},{},{}", x, y, picture.at(x, y, 0), picture.at(x, y, 1), picture.at(x, y, 2));
    return text;
  };
  EXPECT_TRUE(eventually(shows_disc_alone, 20s)) << "without a compositor:" << seen();
  EXPECT_EQ(depth(), 24);

  auto compositor = start_compositor(GetParam().compositor);
  ASSERT_TRUE(compositor);
  ASSERT_TRUE(eventually([&] { return compositing(); }, 30s));
  // Translucent now: the window is made again with a visual that has an alpha channel.
  EXPECT_TRUE(eventually([&] { return depth() == 32; }, 20s)) << app_->output();
  EXPECT_TRUE(eventually(shows_disc_alone, 20s)) << "with a compositor:" << seen();

  compositor->stop();
  ASSERT_TRUE(eventually([&] { return !compositing(); }, 30s));
  EXPECT_TRUE(eventually([&] { return depth() == 24; }, 20s)) << app_->output();
  EXPECT_TRUE(eventually(shows_disc_alone, 20s)) << "after the compositor went:" << seen();
}

INSTANTIATE_TEST_SUITE_P(Desktops, CompositorComesAndGoes,
                         ::testing::Values(DesktopCase{WindowManagerKind::openbox, CompositorKind::xcompmgr},
                                           DesktopCase{WindowManagerKind::fluxbox, CompositorKind::picom}),
                         desktop_case_name);

INSTANTIATE_TEST_SUITE_P(Desktops, OverlaysOnADesktop,
                         ::testing::Values(DesktopCase{WindowManagerKind::openbox, CompositorKind::none},
                                           DesktopCase{WindowManagerKind::openbox, CompositorKind::xcompmgr},
                                           DesktopCase{WindowManagerKind::fluxbox, CompositorKind::none},
                                           DesktopCase{WindowManagerKind::fluxbox, CompositorKind::picom}),
                         desktop_case_name);

}  // namespace
}  // namespace kestrovia::testing
