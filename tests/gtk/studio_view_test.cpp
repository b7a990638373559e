// The studio under the window host, driven by the pointer and the keyboard as a person does, and judged by what
// the screen shows: the capture in the viewer whole at the smallest and the largest window, the library beside
// it following the captures folder, and the library's actions.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <spawn.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "capture/image_codec.h"
#include "gtk/assistant_app.h"
#include "gtk/gtk_desktop.h"
#include "gtk/private_desktop.h"
#include "host/app_process.h"
#include "support/eventually.h"
#include "support/processes.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kYellow{255, 255, 0}, kRed{255, 0, 0}, kBlue{0, 0, 255}, kGrey{128, 128, 128}, kOrange{255, 140, 0},
    kPurple{128, 0, 160}, kBlack{0, 0, 0}, kVideoGreen{0, 205, 0};

using Picture = PrivateDesktop::ScreenPicture;

bool near(const Picture& p, int x, int y, Rgb c, int tolerance) {
  return std::abs(p.at(x, y, 0) - c.r) <= tolerance && std::abs(p.at(x, y, 1) - c.g) <= tolerance &&
         std::abs(p.at(x, y, 2) - c.b) <= tolerance;
}

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive; empty when right < left
  long count = 0;
  bool empty() const { return right < left; }
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
  int cx() const { return (left + right) / 2; }
  int cy() const { return (top + bottom) / 2; }
  void add(int x, int y) {
    if (empty()) left = right = x, top = bottom = y;
    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    ++count;
  }
  void add(const Box& b) {
    if (b.empty()) return;
    add(b.left, b.top);
    add(b.right, b.bottom);
    count += b.count - 2;
  }
  bool inside(const Box& outer, int slack = 1) const {
    return left >= outer.left - slack && top >= outer.top - slack && right <= outer.right + slack &&
           bottom <= outer.bottom + slack;
  }
  std::string text() const {
    return empty() ? "(none)"
                   : std::to_string(width()) + "x" + std::to_string(height()) + "+" + std::to_string(left) + "+" +
                         std::to_string(top);
  }
};

// The pixels of one colour inside a region, as one box; a run of at least `min_count` pixels counts.
Box find(const Picture& p, Rgb colour, Box region, int tolerance = 24) {
  Box out;
  for (int y = std::max(0, region.top); y <= std::min(p.height - 1, region.bottom); ++y)
    for (int x = std::max(0, region.left); x <= std::min(p.width - 1, region.right); ++x)
      if (near(p, x, y, colour, tolerance)) out.add(x, y);
  return out;
}

// A picture of one colour with a band of another along its bottom tenth: cropping shows as a wrong shape or a
// missing band.
std::string banded_png(std::uint32_t width, std::uint32_t height, Rgb body, Rgb band) {
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Rgb c = y >= height - height / 10 ? band : body;
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* px = &rgba[(std::size_t(y) * width + x) * 4];
      px[0] = std::uint8_t(c.r), px[1] = std::uint8_t(c.g), px[2] = std::uint8_t(c.b), px[3] = 255;
    }
  }
  return capture::png_encode({rgba.data(), width, height, width * 4u}).value();
}

// A solid red disc on a busy grey texture: the subject the on-machine subject finder picks out.
std::string disc_png() {
  const std::uint32_t width = 400, height = 300;
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-20, 20);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* px = &rgba[(std::size_t(y) * width + x) * 4];
      double dx = x - width * 0.6, dy = y - height * 0.5, r = height * 0.25;
      if (dx * dx + dy * dy <= r * r) {
        px[0] = 220, px[1] = 40, px[2] = 30;
      } else {
        int v = std::clamp(((x / 6 + y / 6) % 2 ? 150 : 110) + noise(random), 0, 255);
        px[0] = px[1] = std::uint8_t(v);
        px[2] = std::uint8_t(std::clamp(v + 10, 0, 255));
      }
      px[3] = 255;
    }
  }
  return capture::png_encode({rgba.data(), width, height, width * 4u}).value();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Screenshots of the studio, for a look by hand: build/gtk-shots beside the test programs.
fs::path shots_folder() {
  return gtk_shots_folder();
}

class StudioView : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<PrivateDesktop>();
    if (!desktop_->ready()) GTEST_SKIP() << "no private X server: " << desktop_->error();
    assistant_ = std::make_unique<AssistantApp>(*desktop_, std::vector<std::string>{});
    ASSERT_EQ(assistant_->error(), "");
    app_ = &assistant_->app();
    client_ = &assistant_->ipc();
    captures_ = assistant_->captures();
  }

  Json call(const std::string& cmd, Json args) {
    return client_->request(Json{{"label", "home"}, {"cmd", cmd}, {"args", std::move(args)}}, 10s);
  }

  // A capture whose place in the library (newest first) is fixed by its age.
  void add(const std::string& name, const std::string& bytes, int minutes_old) {
    write_file(captures_ / name, bytes);
    fs::last_write_time(captures_ / name, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_old));
  }

  std::optional<Json> record() {
    const Json windows = client_->request(Json{{"host", "windows"}});
    for (const auto& w : windows.value("ok", Json::array()))
      if (w["label"] == "studio") return w;
    return std::nullopt;
  }

  // Opens the studio and waits for its page to have loaded and painted.
  void open_studio() {
    ASSERT_TRUE(call("window_open", {{"kind", "studio"}}).contains("ok"));
    ASSERT_TRUE(eventually([&] { return record() && (*record())["visible"] == true; }, 60s)) << app_->output();
    ASSERT_TRUE(client_->wait_evals("studio")) << app_->output();
  }

  // Gives the window a size at the screen's top-left corner and waits for the window to take it.
  void resize(int width, int height) {
    client_->request(Json{{"host", "move"}, {"label", "studio"}, {"x", 0}, {"y", 0}});
    client_->request(Json{{"host", "resize"}, {"label", "studio"}, {"width", width}, {"height", height}});
    ASSERT_TRUE(eventually(
        [&] {
          auto r = record();
          return r && int((*r)["width"].get<double>()) == width && int((*r)["height"].get<double>()) == height;
        },
        30s))
        << record()->dump();
  }

  // The window as the screen shows it, its header bar included; what lies below the window is cut off, so the
  // only black is the viewer's own.
  Picture grab() {
    auto r = *record();
    x0_ = int(r["x"].is_number() ? r["x"].get<double>() : 0);
    y0_ = int(r["y"].is_number() ? r["y"].get<double>() : 0);
    Picture p = desktop_->grab(x0_, y0_, int(r["width"].get<double>()), int(r["height"].get<double>()) + 60);
    if (p.width < 8) return p;
    // The page's ground shows along its left edge down to the window's bottom.
    const int mid = p.height / 2;
    const Rgb ground{p.at(4, mid, 0), p.at(4, mid, 1), p.at(4, mid, 2)};
    int bottom = mid;
    while (bottom + 1 < p.height && near(p, 4, bottom + 1, ground, 2)) ++bottom;
    p.height = bottom + 1;
    p.rgb.resize(std::size_t(p.height) * p.width * 3);
    return p;
  }

  // The window's picture once it has held still over a run of grabs that satisfy `ready`.
  Picture settled(const std::function<bool(const Picture&)>& ready, const std::string& what) {
    Picture last;
    int still = 0;
    bool ok = eventually(
        [&] {
          Picture now = grab();
          still = ready(now) && now.rgb == last.rgb ? still + 1 : 0;
          last = std::move(now);
          return still >= 6;
        },
        60s);
    if (!ok) {
      PrivateDesktop::save_png(last, shots_folder() / "studio-unsettled.png");
      ADD_FAILURE() << what << " (see gtk-shots/studio-unsettled.png)";
    }
    return last;
  }

  void click(int x, int y) { desktop_->click(x0_ + x, y0_ + y); }

  // The library's column (its width is a quarter of the window's, within 220 to 340 points, at the window's
  // right edge less its 16 of padding) lies right of this line; the viewer and the buttons left of it.
  static int library_left(const Picture& p) { return p.width - 16 - std::clamp(p.width * 26 / 100, 220, 340) + 4; }
  static Box whole(const Picture& p) { return {0, 0, p.width - 1, p.height - 1}; }
  static Box library_area(const Picture& p) { return {library_left(p), 0, p.width - 1, p.height - 1}; }
  static Box stage_area(const Picture& p) { return {0, 0, library_left(p) - 1, p.height - 1}; }

  // Clicks the library card whose thumbnail shows `colour`, once the thumbnail is on screen.
  Box click_card(Rgb colour, const std::string& what, int tolerance = 24) {
    Box thumb;
    settled(
        [&](const Picture& p) {
          thumb = find(p, colour, library_area(p), tolerance);
          return thumb.count > 300;
        },
        "the thumbnail of " + what + " did not show in the library");
    if (!thumb.empty()) click(thumb.cx(), thumb.cy());
    return thumb;
  }

  // The buttons of the row the red "Move to Trash" stands in, left to right, above the viewer's top.
  std::vector<Box> capture_buttons(const Picture& p, int viewer_top) {
    Box red = find(p, Rgb{229, 56, 59}, {0, 0, library_left(p) - 1, viewer_top - 1}, 12);
    std::vector<Box> out;
    if (red.empty()) return out;
    const int y = red.cy();
    const Rgb page{p.at(3, y, 0), p.at(3, y, 1), p.at(3, y, 2)};
    int gap = 99;
    for (int x = 0; x < p.width; ++x) {
      if (near(p, x, y, page, 2)) {
        ++gap;
        continue;
      }
      if (gap >= 4 || out.empty()) out.push_back(Box{});
      out.back().add(x, y);
      gap = 0;
    }
    for (auto& b : out) b.top = red.top, b.bottom = red.bottom;
    return out;
  }

  void type(const std::string& text) {
    for (char c : text) {
      const auto before = grab().rgb;
      desktop_->press_keys({}, std::string(1, c));
      // The page shows each key before the next: keys that come in a burst may arrive as fewer.
      eventually([&] { return grab().rgb != before; }, 10s);
    }
  }

  std::unique_ptr<PrivateDesktop> desktop_;
  std::unique_ptr<AssistantApp> assistant_;
  AppProcess* app_ = nullptr;
  IpcClient* client_ = nullptr;
  fs::path captures_;
  int x0_ = 0, y0_ = 0;
};

// The viewer: the pixels that are black (its ground) or of the capture shown, left of the library.
Box viewer_box(const Picture& p, int library_left, std::initializer_list<Rgb> capture) {
  Box region{0, 0, library_left - 1, p.height - 1};
  Box out = find(p, kBlack, region, 6);
  for (Rgb c : capture) out.add(find(p, c, region));
  return out;
}

// A picture and a recording are shown whole, inside the view and in their own shape, with the video's controls
// on screen, at the studio's smallest size and at the size of the whole screen; a dozen more captures and a
// very tall picture in the library leave the viewer most of the window.
TEST_F(StudioView, PicturesAndRecordingsShowWholeAtEverySize) {
  const bool have_video =
      run_quietly({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=0x00ff00:s=1280x720:r=15:d=2", "-pix_fmt",
                   "yuv420p", (captures_ / "clip.mp4").string()});
  if (have_video) fs::last_write_time(captures_ / "clip.mp4", fs::file_time_type::clock::now() - 3min);
  add("tall.png", banded_png(400, 3200, kBlue, kRed), 1);
  add("wide.png", banded_png(1600, 900, kYellow, kRed), 2);
  for (int i = 0; i < 12; ++i) add("filler-" + std::to_string(i) + ".png", banded_png(160, 100, kGrey, kGrey), 10 + i);
  write_file(captures_ / "clip.json", R"({"events":[]})");
  open_studio();

  struct Case {
    std::string name;
    Rgb body;
    double aspect;
    bool video;
  };
  std::vector<Case> cases = {{"tall.png", kBlue, 400.0 / 3200, false}, {"wide.png", kYellow, 1600.0 / 900, false}};
  // Pure green comes out of the video's colour space a little darker.
  if (have_video) cases.push_back({"clip.mp4", kVideoGreen, 1280.0 / 720, true});

  for (auto [width, height] : {std::pair{1024, 680}, std::pair{1920, 1000}}) {
    resize(width, height);
    for (const auto& c : cases) {
      const std::string what = c.name + " at " + std::to_string(width) + "x" + std::to_string(height);
      SCOPED_TRACE(what);
      const int tolerance = c.video ? 50 : 24;
      Box thumb = click_card(c.body, c.name, tolerance);
      ASSERT_FALSE(thumb.empty());
      Box shown, band, view;
      auto measure = [&](const Picture& p) {
        const int limit = library_left(p);
        shown = find(p, c.body, {0, 0, limit - 1, p.height - 1}, tolerance);
        band = c.video ? Box{} : find(p, kRed, {0, 0, limit - 1, p.height - 1}, 12);
        view = viewer_box(p, limit, {c.body, kRed});
        return shown.count > 2000;
      };
      // The controls: pixels of neither the frame nor the black ground along the view's bottom edge.
      auto controls = [&](const Picture& p) {
        long count = 0;
        for (int y = std::max(0, view.bottom - 50); y <= view.bottom; ++y)
          for (int x = view.left; x <= view.right; ++x)
            if (!near(p, x, y, kBlack, 10) && !near(p, x, y, kVideoGreen, 40)) ++count;
        return count;
      };
      Picture p = settled(measure, what + " did not show in the viewer");
      if (c.video) {
        // Played to its end, as a person watches it: its controls then stay up.
        click((view.left + view.right) / 2, (view.top + view.bottom) / 2);
        p = settled([&](const Picture& p) { return measure(p) && controls(p) > 500; },
                    what + ": the video's controls did not show");
      }
      PrivateDesktop::save_png(p, shots_folder() / ("studio-" + c.name + "-" + std::to_string(width) + ".png"));
      Box capture = shown;
      capture.add(band);
      const Box screen_window{0, 0, width - 1, p.height - 1};
      EXPECT_TRUE(view.inside(screen_window, 0)) << view.text();
      EXPECT_TRUE(capture.inside(view)) << capture.text() << " in " << view.text();
      if (!c.video) {
        EXPECT_NEAR(double(capture.width()) / capture.height(), c.aspect, c.aspect * 0.04) << capture.text();
      }
      // Most of the window is the viewer's, however many captures the library holds.
      EXPECT_GE(view.height(), height / 2) << view.text();
      EXPECT_GE(view.width(), width / 2) << view.text();
      if (!c.video) {
        // Larger than the view, the picture fills it in one direction; its last rows are on screen.
        EXPECT_TRUE(capture.width() >= view.width() - 3 || capture.height() >= view.height() - 3)
            << capture.text() << " in " << view.text();
        EXPECT_NEAR(band.height(), capture.height() / 10.0, 3 + capture.height() * 0.02) << band.text();
        EXPECT_NEAR(band.bottom, capture.bottom, 2);
      } else {
        // The controls may lie over the frame's last rows: the frame's height follows from its width, and the
        // frame so sized lies inside the view (the editor's caption line below the video is part of the dark
        // view, so the frame is not centred in it).
        const double frame_height = capture.width() / c.aspect;
        EXPECT_GE(capture.top, view.top);
        EXPECT_LE(capture.top + frame_height, view.bottom + 3) << capture.text() << " in " << view.text();
        EXPECT_GT(controls(p), 500) << "no controls along the bottom of " << view.text();
      }
    }
  }
}

// Only captures are listed (not a recording's telemetry or other files), and a capture deleted outside the
// application leaves the list, and the viewer, by itself.
TEST_F(StudioView, LibraryListsOnlyCapturesAndFollowsTheFolder) {
  add("keep.png", banded_png(300, 200, kOrange, kOrange), 2);
  add("gone.png", banded_png(300, 200, kPurple, kPurple), 3);
  // Newer than both: listed, they would come first.
  add("keep.json", R"({"events":[]})", 0);
  add("notes.txt", "notes", 0);
  open_studio();
  resize(1024, 680);

  Box keep, gone;
  Picture p = settled(
      [&](const Picture& p) {
        keep = find(p, kOrange, library_area(p));
        gone = find(p, kPurple, library_area(p));
        return keep.count > 300 && gone.count > 300;
      },
      "the two captures did not show in the library");
  PrivateDesktop::save_png(p, shots_folder() / "studio-library.png");
  // The two cards share the first row, the newer first: nothing took a place before them.
  EXPECT_NEAR(keep.top, gone.top, 3) << keep.text() << " " << gone.text();
  EXPECT_LT(keep.right, gone.left);
  // And nothing stands in a second row.
  const int y_free = std::max(keep.bottom, gone.bottom) + 60;
  const Rgb ground{p.at(keep.left, p.height - 40, 0), p.at(keep.left, p.height - 40, 1),
                   p.at(keep.left, p.height - 40, 2)};
  for (int y = y_free; y < p.height - 40; ++y)
    ASSERT_TRUE(near(p, keep.left + 4, y, ground, 4)) << "something is listed below the two captures, at " << y;

  // Shown, then deleted by another program.
  click(gone.cx(), gone.cy());
  settled([&](const Picture& p) { return find(p, kPurple, stage_area(p)).count > 2000; }, "gone.png was not shown");
  fs::remove(captures_ / "gone.png");
  p = settled([&](const Picture& p) { return find(p, kPurple, whole(p)).empty(); },
              "the deleted capture stayed on screen");
  EXPECT_GT(find(p, kOrange, library_area(p)).count, 300) << "the other capture left the list too";
}

// Duplicate, Rename and Move to Trash, by pointer and keys: the capture's files follow, and the capture the
// action made is the one shown.
TEST_F(StudioView, DuplicateRenameAndTrashByPointer) {
  const std::string orange = banded_png(300, 200, kOrange, kOrange);
  add("first.png", orange, 1);
  add("second.png", banded_png(300, 200, kPurple, kPurple), 2);
  open_studio();
  resize(1024, 680);

  // Shown with its buttons: Export, Show in Folder, Move to Trash, Rename…, Duplicate, Share…, Copy, Cut Out Subject.
  auto shown_with_buttons = [&](const std::string& what) {
    std::vector<Box> buttons;
    Picture p = settled(
        [&](const Picture& p) {
          Box view = find(p, kBlack, stage_area(p), 6);
          buttons = view.empty() ? std::vector<Box>{} : capture_buttons(p, view.top);
          return find(p, kOrange, stage_area(p)).count > 2000 && buttons.size() == 8;
        },
        what + " and its buttons did not show");
    PrivateDesktop::save_png(p, shots_folder() / ("studio-" + what + ".png"));
    return buttons;
  };
  ASSERT_FALSE(click_card(kOrange, "first.png").empty());
  auto buttons = shown_with_buttons("first.png");
  ASSERT_EQ(buttons.size(), 8u);

  click(buttons[4].cx(), buttons[4].cy());
  ASSERT_TRUE(eventually([&] { return fs::exists(captures_ / "first-copy.png"); })) << app_->output();
  EXPECT_EQ(read_file(captures_ / "first-copy.png"), orange);

  // The copy is shown now; it is the one renamed.
  buttons = shown_with_buttons("first-copy.png");
  ASSERT_EQ(buttons.size(), 8u);
  click(buttons[3].cx(), buttons[3].cy());
  settled([&](const Picture& p) { return capture_buttons(p, find(p, kBlack, stage_area(p), 6).top).size() == 8; },
          "the rename field did not open");
  type("renamed");
  desktop_->press_keys({}, "Return");
  // The capture takes the name as typed; its file keeps its own name, and with it the capture its edits.
  EXPECT_TRUE(eventually([&] {
    return call("names_get", Json::object())["ok"] == Json{{"first-copy.png", "renamed"}};
  })) << app_->output();
  EXPECT_EQ(read_file(captures_ / "first-copy.png"), orange);
  EXPECT_EQ(read_file(captures_ / "first.png"), orange);

  buttons = shown_with_buttons("renamed");
  ASSERT_EQ(buttons.size(), 8u);
  click(buttons[2].cx(), buttons[2].cy());
  const fs::path trashed = app_->home() / ".local/share/Trash/files/first-copy.png";
  EXPECT_TRUE(eventually([&] { return fs::exists(trashed); })) << app_->output();
  EXPECT_FALSE(fs::exists(captures_ / "first-copy.png"));
  EXPECT_EQ(call("names_get", Json::object())["ok"], Json::object());
  EXPECT_TRUE(fs::exists(captures_ / "first.png"));
  EXPECT_TRUE(fs::exists(captures_ / "second.png"));
  // The viewer lets the trashed capture go; the library keeps the other orange one only.
  settled([&](const Picture& p) { return find(p, kOrange, stage_area(p)).empty(); },
          "the trashed capture stayed in the viewer");
}

// Cut Out Subject makes a new PNG beside the picture: the subject kept, the background transparent.
TEST_F(StudioView, CutOutSubjectMakesATransparentPicture) {
  add("disc.png", disc_png(), 1);
  open_studio();
  resize(1024, 680);

  const Rgb disc{220, 40, 30};
  Box thumb = click_card(disc, "disc.png");
  ASSERT_FALSE(thumb.empty());
  std::vector<Box> buttons;
  settled(
      [&](const Picture& p) {
        Box view = find(p, kBlack, stage_area(p), 6);
        buttons = view.empty() ? std::vector<Box>{} : capture_buttons(p, view.top);
        return find(p, disc, stage_area(p)).count > 2000 && buttons.size() >= 8;
      },
      "disc.png and its buttons did not show");
  ASSERT_GE(buttons.size(), 8u);
  click(buttons[7].cx(), buttons[7].cy());

  const fs::path cut = captures_ / "disc-subject.png";
  const bool made = eventually([&] { return fs::exists(cut); }, 60s);
  PrivateDesktop::save_png(grab(), shots_folder() / "studio-cutout.png");
  ASSERT_TRUE(made) << "no cut-out (see gtk-shots/studio-cutout.png)\n" << app_->output();
  auto decoded = capture::png_decode(read_file(cut));
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->width, 400u);
  ASSERT_EQ(decoded->height, 300u);
  auto alpha = [&](int x, int y) { return decoded->pixels[(std::size_t(y) * 400 + x) * 4 + 3]; };
  auto red = [&](int x, int y) { return decoded->pixels[(std::size_t(y) * 400 + x) * 4]; };
  EXPECT_EQ(alpha(240, 150), 255) << "the disc's middle";
  EXPECT_EQ(red(240, 150), 220);
  EXPECT_EQ(alpha(10, 10), 0) << "the background's corner";
  EXPECT_EQ(alpha(60, 280), 0);
  EXPECT_TRUE(fs::exists(captures_ / "disc.png"));

  // A flat picture has no subject: the page says so, in the error's red between the buttons and the viewer,
  // and writes nothing.
  const Rgb teal{0, 128, 128};
  add("flat.png", banded_png(300, 200, teal, teal), 0);
  ASSERT_FALSE(click_card(teal, "flat.png").empty());
  Box said;
  Picture p = settled(
      [&](const Picture& p) {
        Box view = find(p, kBlack, stage_area(p), 6);
        buttons = view.empty() ? std::vector<Box>{} : capture_buttons(p, view.top);
        return find(p, teal, stage_area(p)).count > 2000 && buttons.size() >= 8;
      },
      "flat.png and its buttons did not show");
  ASSERT_GE(buttons.size(), 8u);
  click(buttons[7].cx(), buttons[7].cy());
  p = settled(
      [&](const Picture& p) {
        Box view = find(p, kBlack, stage_area(p), 6);
        said =
            view.empty() ? Box{} : find(p, Rgb{229, 56, 59}, {0, buttons[7].bottom + 3, p.width - 1, view.top - 1}, 40);
        return said.count > 50;
      },
      "no message said that flat.png has no subject");
  PrivateDesktop::save_png(p, shots_folder() / "studio-no-subject.png");
  EXPECT_FALSE(fs::exists(captures_ / "flat-subject.png"));
}

}  // namespace
}  // namespace kestrovia::testing
