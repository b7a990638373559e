// The studio's editor of a recording under the window host, used with the pointer as a person uses it: the
// trim handles dragged on the timeline, the export, a voice-over take, captions, and sliders of the Edit panels. The results are read as
// another program reads them: the exported file through ffprobe and ffmpeg, the kept edits through the
// application's own commands.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base64.h"
#include "gtk/assistant_app.h"
#include "gtk/gtk_desktop.h"
#include "gtk/private_desktop.h"
#include "gtk/studio_editor.h"
#include "host/app_process.h"
#include "linux/desktop_services.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path shots_folder() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : self.parent_path().parent_path()) / "gtk-shots";
}

// The loudest sample of `length` seconds of the file's sound from `from`, in dB (-91 for digital silence).
double max_volume(const fs::path& file, double from, double length) {
  auto [ok, out] = run("ffmpeg -hide_banner -nostats -ss " + std::to_string(from) + " -t " + std::to_string(length) +
                       " -i " + quoted(file) + " -map 0:a -af volumedetect -f null - 2>&1");
  auto at = out.find("max_volume: ");
  if (!ok || at == std::string::npos) return -1000;
  return std::stod(out.substr(at + 12));
}

class StudioEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = cannot_run(desktop_)) GTEST_SKIP() << *why;
  }

  // The application with its home window, the assistants allowed (the captions' switch is an assistant's call).
  void start(std::vector<std::string> env = {}) {
    assistant_ = std::make_unique<AssistantApp>(desktop_, std::vector<std::string>{}, std::move(env));
    ASSERT_EQ(assistant_->error(), "");
    app_ = &assistant_->app();
    client_ = &assistant_->ipc();
    captures_ = assistant_->captures();
  }

  Json call(const std::string& cmd, Json args) { return assistant_->call(cmd, std::move(args)); }

  // The kept edits of a recording (an empty object when there are none).
  Json edits(const std::string& name) {
    Json answer = call("edits_get", {{"kind", "recording"}, {"ids", {name}}});
    if (!answer.contains("bytes")) return Json::object();
    auto text = core::base64_decode(answer["bytes"].get<std::string>());
    auto all = text ? core::parse_json(*text) : std::nullopt;
    if (!all || !all->contains(name)) return Json::object();
    return (*all)[name]["edits"];
  }

  // Makes a recording of `seconds` seconds in the captures folder with ffmpeg, its sound from `sound`
  // (a lavfi source or a file), its picture from `picture`.
  void make_recording(const std::string& name, double seconds, const std::string& sound,
                      const std::string& picture = "testsrc=size=320x240:rate=30") {
    std::string why;
    ASSERT_TRUE(kestrovia::testing::make_recording(captures_ / name, picture, seconds, &why, "", sound)) << why;
  }

  // Opens the studio at the recording and waits until its editor has settled on screen.
  Editor open_studio(const std::string& name) {
    Json opened = call("window_open", {{"kind", "studio"}, {"query", "name=" + name}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    std::optional<Json> studio = assistant_->studio_window();
    EXPECT_TRUE(studio) << app_->output();
    if (!studio) return {};
    x0_ = int((*studio)["x"].get<double>()), y0_ = int((*studio)["y"].get<double>());
    width_ = int((*studio)["width"].get<double>()), height_ = int((*studio)["height"].get<double>()) + 60;
    std::optional<Editor> last;
    int still = 0;
    eventually(
        [&] {
          auto found = find_editor();
          still =
              found && last && found->start_x == last->start_x && found->end_x == last->end_x && found->top == last->top
                  ? still + 1
                  : 0;
          last = found;
          return still >= 10;
        },
        60s);
    EXPECT_GE(still, 10) << "the editor's timeline did not show, or kept moving";
    shoot("studio-edit-" + name);
    return last.value_or(Editor{});
  }

  std::optional<Editor> find_editor() {
    return kestrovia::testing::find_editor(desktop_.grab(x0_, y0_, width_, height_), x0_, y0_);
  }

  PrivateDesktop::ScreenPicture shoot(const std::string& name) {
    auto picture = desktop_.grab(x0_, y0_, width_, height_);
    PrivateDesktop::save_png(picture, shots_folder() / (name + ".png"));
    return picture;
  }

  // Presses the button at (x, y), moves the pointer to (to_x, y) in steps and lets go there.
  void drag(int x, int y, int to_x) {
    Display* x11 = XOpenDisplay(desktop_.display().c_str());
    ASSERT_NE(x11, nullptr);
    XTestFakeMotionEvent(x11, -1, x, y, 0);
    XSync(x11, False);
    XTestFakeButtonEvent(x11, 1, True, 0);
    XSync(x11, False);
    const int steps = 12;
    for (int i = 1; i <= steps; ++i) {
      XTestFakeMotionEvent(x11, -1, x + (to_x - x) * i / steps, y, 0);
      XSync(x11, False);
      // Each move reaches the page as its own event rather than one jump to the end.
      std::this_thread::sleep_for(15ms);
    }
    XTestFakeButtonEvent(x11, 1, False, 0);
    XSync(x11, False);
    XCloseDisplay(x11);
  }

  // Clicks there, then moves the pointer off the tools, so that no button keeps the look of one under it.
  void click(std::pair<int, int> at) {
    desktop_.click(at.first, at.second);
    Display* x11 = XOpenDisplay(desktop_.display().c_str());
    ASSERT_NE(x11, nullptr);
    XTestFakeMotionEvent(x11, -1, x0_ + width_ - 20, y0_ + 20, 0);
    XSync(x11, False);
    XCloseDisplay(x11);
  }

  // The pixels of a button: equal to what they were once the button looks as it did.
  std::vector<std::uint8_t> button_pixels(std::pair<int, int> at) {
    return desktop_.grab(at.first - 76, at.second - 14, 152, 28).rgb;
  }

  // Waits for an export started by a click on the export button to end: the button goes dim while the export
  // runs and looks as before once it has ended.
  ::testing::AssertionResult export_ended(const Editor& e, const std::vector<std::uint8_t>& idle) {
    if (!eventually([&] { return button_pixels(e.button(0, 0)) != idle; }, 30s))
      return ::testing::AssertionFailure() << "the export did not start";
    if (!eventually([&] { return button_pixels(e.button(0, 0)) == idle; }, 180s))
      return ::testing::AssertionFailure() << "the export did not end";
    return ::testing::AssertionSuccess();
  }

  std::vector<fs::path> downloads() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(app_->home() / "Downloads")) out.push_back(entry.path());
    return out;
  }

  PrivateDesktop desktop_;
  std::unique_ptr<AssistantApp> assistant_;
  AppProcess* app_ = nullptr;
  IpcClient* client_ = nullptr;
  fs::path captures_;
  int x0_ = 0, y0_ = 0, width_ = 0, height_ = 0;
};

// Trimmed by its handles to the middle of a 5 s recording, exported once with a cancel and once in full: the
// cancelled export leaves nothing, the full one is an MP4 of the clip's length that decodes, with picture and
// sound; the trim is there again when the studio is opened anew.
TEST_F(StudioEdit, TrimmedExportHoldsItsLengthAndTheTrimStays) {
  start();
  make_recording("clip.mp4", 5, "-f lavfi -i sine=frequency=440:sample_rate=48000");
  Editor e = open_studio("clip.mp4");
  ASSERT_GT(e.end_x - e.start_x, 100) << app_->output();
  const int width = e.end_x - e.start_x;
  const int y = (e.top + e.bottom) / 2;
  drag(e.start_x, y, e.start_x + width / 5);
  ASSERT_TRUE(eventually([&] { return edits("clip.mp4").contains("trim"); })) << (shoot("studio-edit-dragged"), "");
  drag(e.end_x, y, e.start_x + width * 4 / 5);
  Json trim;
  ASSERT_TRUE(eventually([&] {
    trim = edits("clip.mp4").value("trim", Json());
    return trim.is_object() && trim["end_ms"].get<double>() < 4500;
  })) << trim.dump();
  const double start_s = trim["start_ms"].get<double>() / 1000, end_s = trim["end_ms"].get<double>() / 1000;
  EXPECT_NEAR(start_s, 1.0, 0.15);
  EXPECT_NEAR(end_s, 4.0, 0.15);
  shoot("studio-edit-trimmed");

  // A cancel right after the start: the export ends without a file.
  const auto idle = button_pixels(e.button(0, 0));
  desktop_.click(e.button(0, 0).first, e.button(0, 0).second);
  click(e.button(0, 1));
  ASSERT_TRUE(export_ended(e, idle)) << app_->output();
  EXPECT_TRUE(downloads().empty());

  click(e.button(0, 0));
  ASSERT_TRUE(export_ended(e, idle)) << app_->output();
  shoot("studio-edit-exported");
  const auto exported = app_->home() / "Downloads" / "clip-edited.mp4";
  // Only the full export is there, under the first free name: the cancelled one left no file and no part.
  EXPECT_EQ(downloads(), std::vector<fs::path>{exported});
  ASSERT_TRUE(fs::exists(exported)) << app_->output();
  auto [probed, streams] =
      run("ffprobe -v error -show_entries stream=codec_type,codec_name -show_entries "
          "format=duration -of compact " +
          quoted(exported));
  ASSERT_TRUE(probed) << streams;
  EXPECT_NE(streams.find("codec_name=h264|codec_type=video"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=aac|codec_type=audio"), std::string::npos) << streams;
  auto at = streams.find("format|duration=");
  ASSERT_NE(at, std::string::npos) << streams;
  EXPECT_NEAR(std::stod(streams.substr(at + 16)), end_s - start_s, 0.1) << streams;
  auto [decoded, errors] = run("ffmpeg -v error -i " + quoted(exported) + " -f null - 2>&1");
  EXPECT_TRUE(decoded && errors.empty()) << errors;
  EXPECT_GT(max_volume(exported, 0, end_s - start_s), -20);

  // Closed and opened again, the studio shows the handles where they were left.
  client_->request(Json{{"host", "close"}, {"label", "studio"}});
  ASSERT_TRUE(eventually([&] {
    const Json windows = client_->request(Json{{"host", "windows"}})["ok"];
    for (const auto& w : windows)
      if (w["label"] == "studio") return false;
    return true;
  }));
  const int before_x = x0_;
  Editor again = open_studio("clip.mp4");
  EXPECT_NEAR(again.start_x - x0_, e.start_x - before_x + width / 5, 4);
  EXPECT_NEAR(again.end_x - x0_, e.start_x - before_x + width * 4 / 5, 4);
}

// A take recorded from the microphone while a silent recording plays, from a private PulseAudio server whose
// microphone hears a steady tone: the export is loud where the take lies and silent after it.
TEST_F(StudioEdit, VoiceOverTakeIsHeardInTheExport) {
  linux_test::PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << "no PulseAudio server for the tests: " << pulse.why_not();
  start({"PULSE_SERVER=" + pulse.server()});
  make_recording("quiet.mp4", 5, "-f lavfi -i anullsrc=r=48000:cl=stereo");
  const auto tone = pulse.folder() / "tone.wav";
  ASSERT_TRUE(run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=660:sample_rate=48000 -t 60 " +
                  quoted(tone))
                  .first);
  linux_test::Child speaker;
  ASSERT_TRUE(
      speaker.spawn({"paplay", tone.string()}, {"PULSE_SERVER=" + pulse.server()}, pulse.folder() / "paplay.log"));

  Editor e = open_studio("quiet.mp4");
  ASSERT_GT(e.end_x - e.start_x, 100) << app_->output();
  const int width = e.end_x - e.start_x;
  // The take starts at 2 s: the playhead is put there by a press on the timeline.
  click({e.start_x + width * 2 / 5, (e.top + e.bottom) / 2});
  const int row = e.top - y0_ + 4;
  auto playhead = [&] {
    auto picture = desktop_.grab(x0_, y0_, width_, height_);
    for (int x = e.start_x - x0_ + 8; x < e.end_x - x0_ - 8; ++x)
      if (picture.at(x, row, 0) < 80 && picture.at(x, row, 1) < 80 && picture.at(x, row, 2) < 80) return x + x0_;
    return -1;
  };
  ASSERT_TRUE(eventually([&] { return std::abs(playhead() - (e.start_x + width * 2 / 5)) <= 3; })) << app_->output();
  click(e.button(1, 0));
  // The recording plays while the take runs: its playhead (the one dark mark above the track) moves on.
  ASSERT_TRUE(eventually([&] { return playhead() > e.start_x + width * 3 / 5; }, 60s)) << app_->output();
  shoot("studio-edit-voice-over");
  click(e.button(1, 1));
  Json take;
  ASSERT_TRUE(eventually([&] {
    for (const auto& sound : edits("quiet.mp4").value("sounds", Json::array()))
      if (sound.value("voice_over", false)) take = sound;
    return take.is_object();
  })) << app_->output();
  EXPECT_NEAR(take["start_ms"].get<double>(), 2000, 150) << take.dump();
  const double heard = (take["start_ms"].get<double>() - take["lead_ms"].get<double>()) / 1000;
  const double until =
      std::min(heard + (take["end_ms"].get<double>() - take["start_ms"].get<double>()) / 1000, 5.0);
  ASSERT_GT(until - heard, 0.6) << take.dump();

  const auto idle = button_pixels(e.button(0, 0));
  click(e.button(0, 0));
  ASSERT_TRUE(export_ended(e, idle)) << app_->output();
  const auto exported = app_->home() / "Downloads" / "quiet-edited.mp4";
  ASSERT_TRUE(fs::exists(exported)) << app_->output();
  EXPECT_GT(max_volume(exported, heard + 0.2, until - heard - 0.4), -30) << take.dump();
  EXPECT_LT(max_volume(exported, 0, heard - 0.3), -60) << take.dump();
}

// The edit panels' card as the screen shows it: the white card right of the stage, above the library, with the
// lines over its panels' titles and the tracks of its sliders.
struct PanelsCard {
  int left = 0, right = 0, top = 0, bottom = 0;  // within the picture
  std::vector<int> lines;                         // the card's top, each panel's line, the card's bottom
  std::vector<Box> sliders;                       // top to bottom
};

std::optional<PanelsCard> panels_card(const PrivateDesktop::ScreenPicture& p) {
  PanelsCard card;
  card.right = p.width - 16;
  card.left = card.right - std::clamp(p.width * 26 / 100, 220, 340);
  auto count = [&](int y, auto match) {
    int n = 0;
    for (int x = card.left; x < card.right; ++x) n += match(p.at(x, y, 0), p.at(x, y, 1), p.at(x, y, 2)) ? 1 : 0;
    return n;
  };
  auto line = [](int r, int g, int b) { return r == 229 && g == 229 && b == 229; };
  auto page = [](int r, int g, int b) { return r == 245 && g == 245 && b == 247; };
  // A slider's track: the accent blue up to its thumb, a light grey after it.
  auto track = [](int r, int g, int b) {
    return (std::abs(r - 53) <= 12 && std::abs(g - 132) <= 12 && std::abs(b - 228) <= 12) || (r == 215 && g == 215 && b == 215);
  };
  const int wide = (card.right - card.left) * 85 / 100;
  for (int y = 0; y + 1 < p.height; ++y) {
    if (count(y, line) < wide) continue;
    card.lines.push_back(y);
    if (count(y + 1, page) >= wide) break;  // the card's bottom: the page below it
  }
  if (card.lines.size() < 3 || count(card.lines.back() + 1, page) < wide) return std::nullopt;
  card.top = card.lines.front();
  card.bottom = card.lines.back();
  for (int y = card.top; y < card.bottom; ++y) {
    int first = -1, last = -1, n = 0;
    for (int x = card.left; x < card.right; ++x)
      if (track(p.at(x, y, 0), p.at(x, y, 1), p.at(x, y, 2))) {
        if (first < 0) first = x;
        last = x, ++n;
      }
    if (n < 40) continue;
    if (!card.sliders.empty() && card.sliders.back().bottom == y - 1) {
      Box& b = card.sliders.back();
      b.bottom = y, b.left = std::min(b.left, first), b.right = std::max(b.right, last);
    } else {
      card.sliders.push_back(Box{first, y, last, y});
    }
  }
  std::erase_if(card.sliders, [](const Box& b) { return b.height() < 3; });
  return card;
}

// The centre of a slider's thumb: a white disc about 20 px wide on the track's row, its edge neither white nor the
// track's colours; none when it cannot be told.
std::optional<int> thumb_of(const PrivateDesktop::ScreenPicture& p, const Box& slider) {
  const int y = slider.y();
  auto edge = [&](int x) {
    if (x < 0 || x >= p.width) return false;
    const int r = p.at(x, y, 0), g = p.at(x, y, 1), b = p.at(x, y, 2);
    const bool white = r > 240 && g > 240 && b > 240;
    const bool track = (std::abs(r - 53) <= 12 && std::abs(g - 132) <= 12 && std::abs(b - 228) <= 12) || (r == 215 && g == 215 && b == 215);
    return !white && !track;
  };
  for (int x = slider.left - 22; x <= slider.right + 2; ++x)
    for (int width = 17; width <= 22; ++width)
      if (edge(x) && edge(x + width)) {
        bool inside_white = true;
        for (int i = x + 3; i <= x + width - 3; ++i)
          inside_white = inside_white && p.at(i, y, 0) > 235 && p.at(i, y, 1) > 235 && p.at(i, y, 2) > 235;
        if (inside_white) return x + width / 2;
      }
  return std::nullopt;
}

// A gradient's second stop and a sound's start edge changed with the pointer in the Edit panels, each by dragging
// its slider's thumb: the kept document changes as the model changes it, and Ctrl+Z takes each back.
TEST_F(StudioEdit, PanelSlidersChangeAGradientStopAndASoundsStartEdge) {
  start();
  make_recording("panels.mp4", 4, "-f lavfi -i sine=frequency=440:sample_rate=48000", "color=c=gray:size=320x240:rate=30");
  // Kept before the studio opens it: a gradient of a magenta and a green stop, and a sound from 0.5 s to 3.5 s.
  const Json stops = {{{"color", "#ff00ff"}, {"position", 0}}, {{"color", "#00ff00"}, {"position", 100}}};
  const Json sound = {{"id", "s5"}, {"name", "song.wav"}, {"file", (app_->home() / "song.wav").string()},
                      {"start_ms", 500}, {"end_ms", 3500}, {"source_ms", 0}, {"volume", 0.6}, {"muted", false},
                      {"fade_in_ms", 400}, {"fade_out_ms", 600}};
  const Json kept = {{"v", 2},
                     {"style", {{"backdrop", "custom"}, {"gradient", {{"angle", 90}, {"stops", stops}, {"lights", Json::array()}}}}},
                     {"sounds", {sound}},
                     {"next", 6}};
  Json put = client_->request({{"label", "studio"},
                               {"cmd", "edits_put"},
                               {"body", core::base64_encode(Json{{"edits", kept}}.dump())},
                               {"headers", {{"x-edits-kind", "recording"}, {"x-edits-id", "panels.mp4"}}}});
  ASSERT_TRUE(put.contains("ok")) << put.dump();
  open_studio("panels.mp4");
  auto card = [&] { return panels_card(desktop_.grab(x0_, y0_, width_, height_)); };
  auto first = card();
  ASSERT_TRUE(first) << (shoot("studio-panels-none"), "the Edit panels did not show");
  // The pointer rests on the panels' labels while the wheel scrolls them.
  const int label_x = x0_ + first->left + 30;
  auto wheel = [&](int button, int y) {
    Display* x11 = XOpenDisplay(desktop_.display().c_str());
    ASSERT_NE(x11, nullptr);
    XTestFakeMotionEvent(x11, -1, label_x, y0_ + y, 0);
    XTestFakeButtonEvent(x11, button, True, 0);
    XTestFakeButtonEvent(x11, button, False, 0);
    XSync(x11, False);
    XCloseDisplay(x11);
  };
  auto stop_position = [&] { return edits("panels.mp4")["style"]["gradient"]["stops"][1].value("position", -1.0); };
  auto kept_sound = [&] { return edits("panels.mp4")["sounds"][0]; };

  // The green stop's well, and under it the slider of its position.
  // Found alike in two pictures in a row: the panels have stopped scrolling.
  std::optional<Box> position, seen;
  PrivateDesktop::ScreenPicture picture;
  auto is_green = [](int r, int g, int b) { return r < 40 && g > 215 && b < 40; };
  ASSERT_TRUE(eventually([&] {
    picture = desktop_.grab(x0_, y0_, width_, height_);
    auto now = panels_card(picture);
    if (!now) return false;
    std::optional<Box> green, found;
    for (const Box& b : blocks(picture, is_green, 8, 6))
      if (b.left >= now->left && b.bottom < now->bottom) green = b;
    if (green)
      for (const Box& s : now->sliders)
        if (!found && s.top > green->bottom && s.top < green->bottom + 60) found = s;
    if (!found) wheel(5, (now->top + now->bottom) / 2);
    const bool still = found && seen == found;
    seen = found;
    position = found;
    return still;
  }, 60s)) << (shoot("studio-panels-no-stop"), "no green stop with a slider under it in the Style panel");
  PrivateDesktop::save_png(picture, shots_folder() / "studio-panels-stop.png");
  auto thumb = thumb_of(picture, *position);
  ASSERT_TRUE(thumb) << "no thumb on the stop's slider";
  drag(x0_ + *thumb, y0_ + position->y(), x0_ + position->left - 20);
  ASSERT_TRUE(eventually([&] { return stop_position() >= 0 && stop_position() < 20; }, 30s))
      << edits("panels.mp4")["style"].dump() << (shoot("studio-panels-stop-pressed"), "");
  EXPECT_EQ(edits("panels.mp4")["style"]["gradient"]["stops"][0], stops[0]) << "the other stop moved";
  desktop_.press_keys({"Control_L"}, "z");
  ASSERT_TRUE(eventually([&] { return stop_position() == 100; }, 30s)) << "Ctrl+Z left the stop where it was pressed";

  // Scrolled to the end, the panels under the Sound panel are closed: Annotate, Timeline, Captions, Watermark and
  // Camera, each a line over its title, with the card's bottom under them. The Sound panel's title is opened.
  // At the end once the wheel moves them no more, picture after picture.
  auto at_end = [&](std::optional<PanelsCard>& found) {
    std::optional<PanelsCard> before;
    int still = 0;
    return eventually([&] {
      picture = desktop_.grab(x0_, y0_, width_, height_);
      found = panels_card(picture);
      if (!found) return false;
      still = before && before->lines == found->lines && before->sliders == found->sliders ? still + 1 : 0;
      before = found;
      wheel(5, (found->top + found->bottom) / 2);
      return still >= 8;
    }, 60s);
  };
  std::optional<PanelsCard> end;
  ASSERT_TRUE(at_end(end) && end->lines.size() >= 8) << (shoot("studio-panels-end"), "the panels' end did not show");
  const int sound_line = end->lines[end->lines.size() - 7];
  desktop_.click(label_x, y0_ + sound_line + 18);
  // Opened and scrolled to the end: the sound's sliders stand over the Annotate panel's line, Fade out lowest, then
  // Fade in, Volume, Ends and the start edge (Mute has none).
  std::optional<Box> edge;
  ASSERT_TRUE(eventually([&] {
    std::optional<PanelsCard> open;
    if (!at_end(open) || open->lines.size() < 8) return false;
    const int annotate = open->lines[open->lines.size() - 6];
    std::vector<Box> above;
    for (const Box& s : open->sliders)
      if (s.bottom < annotate) above.push_back(s);
    if (above.size() < 5 || annotate - above.back().bottom > 60) return false;
    edge = above[above.size() - 5];
    return true;
  }, 60s)) << (shoot("studio-panels-sound"), "the Sound panel's sliders did not show");
  PrivateDesktop::save_png(picture, shots_folder() / "studio-panels-sound.png");
  thumb = thumb_of(picture, *edge);
  ASSERT_TRUE(thumb) << "no thumb on the start edge's slider";
  drag(x0_ + *thumb, y0_ + edge->y(), x0_ + *thumb + (edge->right - *thumb) / 2);
  Json moved;
  ASSERT_TRUE(eventually([&] { return (moved = kept_sound()).value("start_ms", 0) > 1200; }, 30s))
      << moved.dump() << (shoot("studio-panels-edge-pressed"), "");
  EXPECT_EQ(moved["end_ms"], 3500) << "the start edge moved the sound's end";
  EXPECT_EQ(moved["source_ms"].get<int>(), moved["start_ms"].get<int>() - 500) << moved.dump();
  desktop_.press_keys({"Control_L"}, "z");
  ASSERT_TRUE(eventually([&] { return kept_sound() == sound; }, 30s)) << "Ctrl+Z left the start edge: " << kept_sound().dump();
}

// What the stage shows of a recording of one plain colour: the box of the video's pixels, and within it the
// pixels of other colours and the white ones among them (a caption's plate and its letters).
struct StageLook {
  int left = 0, top = 0, right = -1, bottom = -1;
  int other = 0, white = 0;
};

StageLook stage_look(const PrivateDesktop::ScreenPicture& picture, int above, std::array<int, 3> video) {
  auto is_video_rgb = [&](int r, int g, int b) {
    return std::abs(r - video[0]) <= 24 && std::abs(g - video[1]) <= 24 && std::abs(b - video[2]) <= 24;
  };
  auto is_video = [&](int x, int y) { return is_video_rgb(picture.at(x, y, 0), picture.at(x, y, 1), picture.at(x, y, 2)); };
  // The largest block of the video's colour (the library's thumbnail of it is smaller).
  StageLook look;
  for (const Box& b : blocks(picture, [&](int r, int g, int b) { return is_video_rgb(r, g, b); }, 100, 80))
    if (b.bottom < above && b.width() * b.height() > (look.right - look.left + 1) * (look.bottom - look.top + 1))
      look.left = b.left, look.top = b.top, look.right = b.right, look.bottom = b.bottom;
  for (int y = look.top; y <= look.bottom; ++y)
    for (int x = look.left; x <= look.right; ++x)
      if (!is_video(x, y)) {
        ++look.other;
        if (picture.at(x, y, 0) > 210 && picture.at(x, y, 1) > 210 && picture.at(x, y, 2) > 210) ++look.white;
      }
  return look;
}

// Speech of espeak-ng from 1 s on in a recording of one plain colour, transcribed with the studio's Transcribe:
// the transcript is a file beside the recording, and with the captions on, the stage draws a caption over the
// video while the playhead is inside one and nothing before the speech begins.
TEST_F(StudioEdit, TranscriptionShowsCaptionsOnTheStage) {
  if (!run("command -v espeak-ng >/dev/null").first) GTEST_SKIP() << "espeak-ng is not installed";
  start();
  Json support = call("transcribe_support", Json::object());
  if (!support.contains("ok") || support["ok"]["languages"].empty())
    GTEST_SKIP() << "no speech model is installed: " << support.dump();
  const auto speech = app_->home() / "tmp" / "speech.wav";
  ASSERT_TRUE(run("espeak-ng -s 130 -w " + quoted(speech) +
                  " 'hello there. this is a test of the captions. the quick brown fox jumps over the lazy dog.'")
                  .first);
  const std::array<int, 3> blue{40, 120, 230};
  constexpr double kSeconds = 12;
  make_recording("talk.mp4", kSeconds, "-itsoffset 1 -i " + quoted(speech), "color=c=0x2878e6:size=320x240:rate=30");

  Editor e = open_studio("talk.mp4");
  ASSERT_GT(e.end_x - e.start_x, 100) << app_->output();
  // Under the timeline the first column holds the voice-over's Record and then Transcribe: white buttons.
  const auto below = desktop_.grab(e.left, e.bottom, 170, y0_ + height_ - e.bottom);
  const auto white_buttons = blocks(below, [](int r, int g, int b) { return r == 255 && g == 255 && b == 255; }, 120, 24);
  ASSERT_GE(white_buttons.size(), 2u) << (shoot("studio-edit-no-transcribe"), "no Transcribe under the timeline");
  click({e.left + white_buttons[1].x(), e.bottom + white_buttons[1].y()});
  ASSERT_TRUE(eventually([&] { return fs::exists(captures_ / "talk.transcript.json"); }, 180s))
      << (shoot("studio-edit-not-transcribed"), app_->output());

  // The captions switched on: the answer gives them as the studio shows them.
  Json on = assistant_->tool("transcribe_recording", {{"id", "talk.mp4"}, {"captions", {{"on", true}}}});
  ASSERT_TRUE(on.contains("result")) << on.dump();
  const Json captions = on["result"]["captions"];
  ASSERT_FALSE(captions.empty()) << on.dump();

  // The playhead put by a press on the timeline at a time, and the stage's look once it holds still.
  const auto look_at = [&](double seconds) {
    const int x = e.start_x + int((e.end_x - e.start_x) * seconds / kSeconds);
    click({std::clamp(x, e.start_x + 10, e.end_x - 10), (e.top + e.bottom) / 2});
    StageLook last, now;
    int still = 0;
    eventually([&] {
      now = stage_look(desktop_.grab(x0_, y0_, width_, height_), e.top - y0_ - 8, blue);
      still = now.other == last.other && now.white == last.white ? still + 1 : 0;
      last = now;
      return still >= 5;
    });
    return now;
  };
  const StageLook before = look_at(0.3);
  shoot("studio-edit-no-caption");
  EXPECT_GT(before.right - before.left, 100) << "no video on the stage";
  EXPECT_LT(before.white, 10) << "a caption before the speech";
  const double middle = (captions[0]["start_ms"].get<double>() + captions[0]["end_ms"].get<double>()) / 2000;
  const StageLook during = look_at(middle);
  shoot("studio-edit-captions");
  EXPECT_GT(during.white, 40) << "no caption's letters on the stage; captions " << captions.dump();
  EXPECT_GT(during.other - before.other, during.white * 2) << "no plate behind the letters";
}

// A box dragged on the stage with Box chosen in the Annotate panel, then a path drawn with Pen chosen: each is kept
// where the pointer drew it, as fractions of the recording, from the playhead for the panel's length, one undo step
// each; Ctrl+Z takes the pen back and leaves the box.
TEST_F(StudioEdit, MarksAreDrawnOnTheStageWithThePointer) {
  start();
  const std::array<int, 3> grey{128, 128, 128};
  make_recording("marks.mp4", 4, "-f lavfi -i anullsrc=r=48000:cl=stereo", "color=c=gray:size=320x240:rate=30");
  Editor e = open_studio("marks.mp4");
  ASSERT_GT(e.end_x - e.start_x, 100) << app_->output();
  StageLook stage;
  ASSERT_TRUE(eventually([&] {
    stage = stage_look(desktop_.grab(x0_, y0_, width_, height_), e.top - y0_ - 8, grey);
    return stage.right - stage.left > 100 && stage.bottom - stage.top > 80;
  })) << (shoot("studio-marks-no-stage"), "no picture on the stage");
  // A place on the stage's picture, as fractions of it, on screen: the picture is 4:3, its foot under the
  // stage's own controls.
  const double shown_width = stage.right - stage.left + 1;
  auto on_stage = [&](double fx, double fy) {
    return std::pair<int, int>{x0_ + stage.left + int(fx * shown_width), y0_ + stage.top + int(fy * shown_width * 3 / 4)};
  };
  // Presses at the first place, moves through the others in steps and lets go at the last.
  auto stroke = [&](const std::vector<std::pair<double, double>>& places) {
    Display* x11 = XOpenDisplay(desktop_.display().c_str());
    ASSERT_NE(x11, nullptr);
    auto [x, y] = on_stage(places[0].first, places[0].second);
    XTestFakeMotionEvent(x11, -1, x, y, 0);
    XSync(x11, False);
    XTestFakeButtonEvent(x11, 1, True, 0);
    XSync(x11, False);
    for (std::size_t i = 1; i < places.size(); ++i) {
      auto [from_x, from_y] = on_stage(places[i - 1].first, places[i - 1].second);
      auto [to_x, to_y] = on_stage(places[i].first, places[i].second);
      for (int k = 1; k <= 8; ++k) {
        XTestFakeMotionEvent(x11, -1, from_x + (to_x - from_x) * k / 8, from_y + (to_y - from_y) * k / 8, 0);
        XSync(x11, False);
        // Each move reaches the page as its own event rather than one jump to the end.
        std::this_thread::sleep_for(15ms);
      }
    }
    XTestFakeButtonEvent(x11, 1, False, 0);
    XSync(x11, False);
    XCloseDisplay(x11);
  };
  auto marks = [&] { return edits("marks.mp4").value("marks", Json::array()); };

  // The Annotate panel opened by its title, the panels scrolled to their end (it is the sixth line from the end).
  auto first = panels_card(desktop_.grab(x0_, y0_, width_, height_));
  ASSERT_TRUE(first) << (shoot("studio-marks-no-panels"), "the Edit panels did not show");
  const int label_x = x0_ + first->left + 30;
  std::optional<PanelsCard> end, before;
  int still = 0;
  ASSERT_TRUE(eventually([&] {
    end = panels_card(desktop_.grab(x0_, y0_, width_, height_));
    if (!end) return false;
    still = before && before->lines == end->lines ? still + 1 : 0;
    before = end;
    Display* x11 = XOpenDisplay(desktop_.display().c_str());
    XTestFakeMotionEvent(x11, -1, label_x, y0_ + (end->top + end->bottom) / 2, 0);
    XTestFakeButtonEvent(x11, 5, True, 0);
    XTestFakeButtonEvent(x11, 5, False, 0);
    XSync(x11, False);
    XCloseDisplay(x11);
    return still >= 8 && end->lines.size() >= 8;
  }, 60s)) << (shoot("studio-marks-panels-end"), "the panels' end did not show");
  const int annotate = y0_ + end->lines[end->lines.size() - 6];
  desktop_.click(label_x, annotate + 18);
  // Its first row, under the title, is the kind to add: a click on its label gives it the keyboard, and a kind
  // chosen there arms the stage: Arrow, then Box.
  desktop_.click(label_x, annotate + 53);
  // Keys reach the page apart from the pointer: each kind is shown chosen (the panels change and then hold still)
  // before the pointer goes on.
  auto panels = [&] {
    return desktop_.grab(x0_ + end->left, y0_ + end->top, end->right - end->left, end->bottom - end->top).rgb;
  };
  auto settled = [&](const std::vector<std::uint8_t>& other) {
    std::vector<std::uint8_t> last;
    int same = 0;
    eventually([&] {
      auto now = panels();
      same = now != other && now == last ? same + 1 : 0;
      last = std::move(now);
      return same >= 3;
    }, 30s);
    return same >= 3 ? last : std::vector<std::uint8_t>{};
  };
  auto choose = [&](const std::string& key) {
    const auto before = settled({});
    desktop_.press_keys({}, key);
    return !before.empty() && !settled(before).empty();
  };
  ASSERT_TRUE(choose("Down")) << (shoot("studio-marks-no-kind"), "the kind to add did not take the keys");
  ASSERT_TRUE(choose("Up")) << (shoot("studio-marks-no-box-kind"), "Box was not chosen");
  stroke({{0.25, 0.3}, {0.65, 0.7}});
  Json box;
  ASSERT_TRUE(eventually([&] {
    Json all = marks();
    if (all.size() == 1) box = all[0];
    return box.is_object();
  }, 30s)) << edits("marks.mp4").dump() << (shoot("studio-marks-no-box"), app_->output());
  shoot("studio-marks-box");
  EXPECT_EQ(box["kind"], "box") << box.dump();
  EXPECT_NEAR(box["x"].get<double>(), 0.25, 0.03) << box.dump();
  EXPECT_NEAR(box["y"].get<double>(), 0.3, 0.03) << box.dump();
  EXPECT_NEAR(box["width"].get<double>(), 0.4, 0.03) << box.dump();
  EXPECT_NEAR(box["height"].get<double>(), 0.4, 0.03) << box.dump();
  EXPECT_EQ(box["start_ms"], 0) << box.dump();
  EXPECT_EQ(box["end_ms"], 3000) << box.dump();

  // The kind still has the keyboard: P chooses Pen, and a zigzag drawn on the picture is its path.
  ASSERT_TRUE(choose("p")) << (shoot("studio-marks-no-pen-kind"), "Pen was not chosen");
  stroke({{0.2, 0.8}, {0.35, 0.2}, {0.5, 0.8}, {0.65, 0.2}, {0.8, 0.8}});
  Json pen;
  ASSERT_TRUE(eventually([&] {
    Json all = marks();
    if (all.size() == 2) pen = all[1];
    return pen.is_object();
  }, 30s)) << edits("marks.mp4").dump() << (shoot("studio-marks-no-pen"), app_->output());
  shoot("studio-marks-pen");
  EXPECT_EQ(pen["kind"], "pen") << pen.dump();
  ASSERT_GE(pen["points"].size(), 10u) << pen.dump();
  EXPECT_NEAR(pen["points"].front()["x"].get<double>(), 0.2, 0.03) << pen.dump();
  EXPECT_NEAR(pen["points"].front()["y"].get<double>(), 0.8, 0.03) << pen.dump();
  EXPECT_NEAR(pen["points"].back()["x"].get<double>(), 0.8, 0.03) << pen.dump();
  EXPECT_NEAR(pen["x"].get<double>(), 0.2, 0.03) << pen.dump();
  EXPECT_NEAR(pen["y"].get<double>(), 0.2, 0.03) << pen.dump();
  EXPECT_NEAR(pen["width"].get<double>(), 0.6, 0.03) << pen.dump();
  EXPECT_NEAR(pen["height"].get<double>(), 0.6, 0.03) << pen.dump();

  desktop_.press_keys({"Control_L"}, "z");
  ASSERT_TRUE(eventually([&] { return marks().size() == 1; }, 30s)) << "Ctrl+Z left the pen: " << marks().dump();
  EXPECT_EQ(marks()[0], box);
}

}  // namespace
}  // namespace kestrovia::testing
