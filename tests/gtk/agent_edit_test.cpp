// The worker page edits a recording for an assistant through its edit document: a recording made with ffmpeg and
// a telemetry file written by hand, the assistant allowed, the calls made on the assistant socket as kestrovia-mcp
// makes them. Described before and after the studio first showed it; refusals by their sentences with the kept
// edits unchanged; marks added, changed and removed; Undo and Redo in the open studio, also of the person's own
// change made with the pointer, on the timeline and in the edit panels, and the assistant's undone with Ctrl+Z;
// a clip split and removed with the gap closed; an answered edit and its history kept through a kill -9.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/base64.h"
#include "gtk/assistant_app.h"
#include "gtk/gtk_desktop.h"
#include "gtk/private_desktop.h"
#include "gtk/studio_editor.h"
#include "host/app_process.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kClip = "Demo.mp4";

class AgentEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.ready()) GTEST_SKIP() << "no private X server: " << desktop_.error();
    if (!run("command -v ffmpeg >/dev/null").first) GTEST_SKIP() << "ffmpeg is not installed";
    start_app();
    if (HasFatalFailure()) return;

    // A 4 s recording of 320 x 240 pixels, recorded at scale 2 from a frame of 160 x 120 points, with the
    // person's click at (80, 30) after 1 s and an assistant's at (40, 90) after 3 s.
    std::string why;
    ASSERT_TRUE(make_recording(studio_->captures() / kClip, "testsrc=size=320x240:rate=30", 4, &why)) << why;
    std::ofstream(studio_->captures() / "Demo.telemetry.json")
        << telemetry_text({{0, 10, 10}, {900, 80, 30}, {1000, 80, 30, true}, {2990, 40, 90, false, true},
                           {3000, 40, 90, true, true}},
                          160, 120, 2);
  }

  // Starts the application in the test's home (as an earlier run left it, when there was one).
  void start_app() {
    studio_ = std::make_unique<AssistantApp>(desktop_, std::vector<std::string>{"--background"},
                                             std::vector<std::string>{}, home_.path());
    ASSERT_EQ(studio_->error(), "");
    app_ = &studio_->app();
  }

  Json call(const std::string& cmd, Json args = Json::object()) { return studio_->call(cmd, std::move(args)); }

  // One tool call on a connection of its own, as kestrovia-mcp sends it: the final line.
  Json tool(const std::string& name, const Json& args) { return studio_->tool(name, args, "edit-1"); }

  Json result(const std::string& name, const Json& args) {
    Json answer = tool(name, args);
    EXPECT_TRUE(answer.contains("result")) << name << " " << args.dump() << " answered " << answer.dump()
                                           << app_->output().substr(0, 4000);
    return answer.value("result", Json());
  }

  std::string refusal(const std::string& name, const Json& args) {
    Json answer = tool(name, args);
    if (!answer.contains("error")) return "answered " + answer.dump();
    return answer["error"].value("message", "");
  }

  // The recording's row exactly as the edits database answers it.
  std::string stored() {
    Json answer = call("edits_get", {{"kind", "recording"}, {"ids", {kClip}}});
    auto text = core::base64_decode(answer.value("bytes", ""));
    return text.value_or("");
  }

  Json describe() { return result("describe_recording", {{"id", kClip}}); }

  // Where the studio window is on the screen, once it shows.
  std::optional<Json> studio_window() { return studio_->studio_window(); }

  PrivateDesktop desktop_;
  TempDir home_;
  std::unique_ptr<AssistantApp> studio_;
  AppProcess* app_ = nullptr;
};

TEST_F(AgentEdit, DescribesTheRecordingAndRefusesChangesWithTheirSentences) {
  Json described = describe();
  EXPECT_NEAR(described["durationMs"].get<double>(), 4000, 100) << described.dump();
  EXPECT_EQ(described["width"], 320);
  EXPECT_EQ(described["height"], 240);
  EXPECT_EQ(described["opened"], false);
  ASSERT_EQ(described["clicks"].size(), 2u) << described.dump();
  auto click = [](const Json& c) {
    return std::to_string(c["t_ms"].get<int>()) + " " + std::to_string(c["x"].get<double>()) + " " +
           std::to_string(c["y"].get<double>()) + " " + (c["hint"].get<bool>() ? "hint" : "person");
  };
  EXPECT_EQ(click(described["clicks"][0]), "1000 0.500000 0.250000 person");
  EXPECT_EQ(click(described["clicks"][1]), "3000 0.250000 0.750000 hint");
  EXPECT_EQ(described["moreClicks"], 0);
  EXPECT_EQ(described["zoom"]["zooms"], Json::array()) << "zooms made before the studio showed it";
  EXPECT_EQ(described["camera"]["present"], false);
  EXPECT_EQ(described["cursor"]["editable"], true);
  EXPECT_EQ(described["lanes"][0]["clips"][0]["kind"], "footage");
  EXPECT_EQ(stored(), "{}") << "describing wrote edits";

  Json backdrops = result("list_backdrops", Json::object())["backdrops"];
  int wallpapers = 0;
  for (const auto& b : backdrops) {
    if (b["kind"] == "wallpaper") {
      ++wallpapers;
      EXPECT_EQ(b["downloaded"], false) << b.dump();
    }
  }
  EXPECT_EQ(wallpapers, 72);

  // A first accepted step, so that each refusal is checked against a kept row.
  result("edit_recording", {{"id", kClip}, {"ripples", true}});
  const std::string before = stored();
  ASSERT_NE(before, "{}");
  struct Case {
    std::string tool;
    Json args;
    std::string sentence;
  };
  const Case cases[] = {
      {"describe_recording", {{"id", "Nope.mp4"}}, "There is no recording with that id."},
      {"edit_recording", {{"id", "Nope.mp4"}, {"ripples", true}}, "There is no recording with that id."},
      {"edit_recording", {{"id", kClip}, {"ripples", true}},
       "That changes nothing in this recording. describe_recording shows how it is now."},
      {"edit_recording",
       {{"id", kClip}, {"zoom", "auto"}, {"zooms", {{{"start_ms", 0}, {"end_ms", 900}, {"x", 0.5}, {"y", 0.5}}}}},
       "Use zoom or zooms, not both."},
      {"edit_recording",
       {{"id", kClip}, {"zooms", {{{"start_ms", 0}, {"end_ms", 400}, {"x", 0.5}, {"y", 0.5}}}}},
       "A zoom must last at least 500 ms."},
      {"edit_recording",
       {{"id", kClip},
        {"zooms",
         {{{"start_ms", 0}, {"end_ms", 900}, {"x", 0.5}, {"y", 0.5}},
          {{"start_ms", 800}, {"end_ms", 1900}, {"x", 0.5}, {"y", 0.5}}}}},
       "Zooms must not overlap."},
      {"edit_recording",
       {{"id", kClip}, {"zooms", {{{"start_ms", 3000}, {"end_ms", 9000}, {"x", 0.5}, {"y", 0.5}}}}},
       "Times must be within the recording. describe_recording gives its length."},
      {"edit_recording", {{"id", kClip}, {"trim", {{"start_ms", 1000}, {"end_ms", 1100}}}},
       "What is kept must last at least 200 ms."},
      {"edit_recording", {{"id", kClip}, {"style", {{"backdrop", "color_white"}, {"dim", 20}}}},
       "style.dim darkens a wallpaper or the person's own picture; this backdrop is a colour or gradient."},
      {"edit_camera", {{"id", kClip}, {"bubble", {{"on", true}}}}, "This recording has no camera."},
      {"annotate_recording", {{"id", kClip}, {"change", {{{"id", "m404"}, {"x", 0.5}}}}},
       "There is no mark or text with that id. describe_recording lists them."},
      {"annotate_recording",
       {{"id", kClip}, {"add", {{{"kind", "box"}, {"start_ms", 0}, {"end_ms", 50}}}}},
       "start_ms and end_ms are within the recording, end_ms at least 100 ms after start_ms. describe_recording "
       "gives its length."},
      {"edit_timeline", {{"id", kClip}, {"clips", {{{"id", "c404"}, {"muted", true}}}}},
       "There is no clip with that id. describe_recording lists them."},
      {"edit_timeline", {{"id", kClip}, {"clips", {{{"id", "c1"}, {"name", "Intro"}}}}},
       "Only a colour clip has a name."},
      {"redo_edit", {{"id", "Nope.mp4"}}, "There is no recording or screenshot with that id."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.tool, c.args), c.sentence) << c.tool << " " << c.args.dump();
    EXPECT_EQ(stored(), before) << c.tool << " " << c.args.dump() << " changed the kept edits";
  }
}

TEST_F(AgentEdit, AnnotatesAndUndoesAndRedoesInTheOpenStudio) {
  // History lives in the open studio only.
  EXPECT_EQ(refusal("undo_edit", {{"id", kClip}}), "The studio is not showing that recording, so there is nothing to undo.");
  EXPECT_EQ(result("open_item", {{"id", kClip}})["kind"], "recording");
  // Its first showing zooms on the two clicks, each its own (they are two seconds apart and too far apart on the
  // picture for one zoom to show both), the first ending where the second begins; no step to undo.
  Json described;
  ASSERT_TRUE(eventually([&] { return (described = describe())["opened"] == true; }, 60s)) << described.dump();
  ASSERT_EQ(described["zoom"]["zooms"].size(), 2u) << described.dump();
  EXPECT_EQ(described["zoom"]["zooms"][0]["start_ms"], 400);
  EXPECT_EQ(described["zoom"]["zooms"][0]["end_ms"], 2400);
  EXPECT_EQ(described["zoom"]["zooms"][0]["x"], 0.5);
  EXPECT_EQ(described["zoom"]["zooms"][0]["y"], 0.25);
  EXPECT_EQ(described["zoom"]["zooms"][1]["start_ms"], 2400);
  EXPECT_EQ(described["zoom"]["zooms"][1]["x"], 0.25);
  EXPECT_EQ(refusal("undo_edit", {{"id", kClip}}), "There is nothing to undo in this recording.");

  Json added = result("annotate_recording",
                      {{"id", kClip},
                       {"add",
                        {{{"kind", "box"}, {"start_ms", 0}, {"end_ms", 1000}, {"x", 0.1}, {"y", 0.1}},
                         {{"kind", "text"}, {"text", "Hello"}, {"start_ms", 500}, {"end_ms", 2500}}}}});
  ASSERT_EQ(added["added"].size(), 2u) << added.dump();
  const std::string box = added["added"][0]["id"], text = added["added"][1]["id"];
  Json changed = result("annotate_recording",
                        {{"id", kClip}, {"change", {{{"id", text}, {"text", "Hi there"}}}}, {"remove", {box}}});
  EXPECT_EQ(changed["changed"], Json::array({text}));
  EXPECT_EQ(changed["removed"], Json::array({box}));
  described = describe();
  EXPECT_EQ(described["marks"], Json::array());
  EXPECT_EQ(described["texts"][0]["text"], "Hi there");

  // Each call is one step, back and forth.
  auto shape = [&] {
    Json d = describe();
    return std::to_string(d["marks"].size()) + "/" + (d["texts"].empty() ? "" : d["texts"][0]["text"].get<std::string>());
  };
  EXPECT_EQ(result("undo_edit", {{"id", kClip}})["pressed"], "undo");
  EXPECT_EQ(shape(), "1/Hello");
  result("undo_edit", {{"id", kClip}});
  EXPECT_EQ(shape(), "0/");
  EXPECT_EQ(refusal("undo_edit", {{"id", kClip}}), "There is nothing to undo in this recording.");
  EXPECT_EQ(result("redo_edit", {{"id", kClip}})["pressed"], "redo");
  EXPECT_EQ(shape(), "1/Hello");
  result("redo_edit", {{"id", kClip}});
  EXPECT_EQ(shape(), "0/Hi there");
  EXPECT_EQ(refusal("redo_edit", {{"id", kClip}}), "There is nothing to redo in this recording.");
  // The zooms of the first showing stay through it all.
  EXPECT_EQ(describe()["zoom"]["zooms"].size(), 2u);
}

TEST_F(AgentEdit, UndoesThePersonsDragOfATrimHandle) {
  result("open_item", {{"id", kClip}});
  auto studio = studio_window();
  ASSERT_TRUE(studio) << app_->output();
  const int x0 = int((*studio)["x"].get<double>()), y0 = int((*studio)["y"].get<double>());
  const int width = int((*studio)["width"].get<double>()), height = int((*studio)["height"].get<double>());
  std::optional<Editor> editor;
  ASSERT_TRUE(eventually([&] { return (editor = find_editor(desktop_.grab(x0, y0, width, height), x0, y0)).has_value(); },
                         60s))
      << "the studio shows no timeline";
  ASSERT_TRUE(eventually([&] { return describe()["opened"] == true; }, 60s));
  // The start handle dragged to the middle with the pointer.
  Display* x11 = XOpenDisplay(desktop_.display().c_str());
  ASSERT_NE(x11, nullptr);
  const int y = (editor->top + editor->bottom) / 2;
  const int to = (editor->start_x + editor->end_x) / 2;
  XTestFakeMotionEvent(x11, -1, editor->start_x, y, 0);
  XTestFakeButtonEvent(x11, 1, True, 0);
  XSync(x11, False);
  for (int i = 1; i <= 8; ++i) {
    XTestFakeMotionEvent(x11, -1, editor->start_x + (to - editor->start_x) * i / 8, y, 0);
    XSync(x11, False);
  }
  XTestFakeButtonEvent(x11, 1, False, 0);
  XSync(x11, False);
  XCloseDisplay(x11);
  Json trim;
  ASSERT_TRUE(eventually([&] { return (trim = describe()["trim"])["start_ms"].get<int>() > 1000; }, 30s)) << trim.dump();
  EXPECT_EQ(result("undo_edit", {{"id", kClip}})["pressed"], "undo");
  EXPECT_EQ(describe()["trim"]["start_ms"], 0);
  result("redo_edit", {{"id", kClip}});
  EXPECT_EQ(describe()["trim"], trim);
}

TEST_F(AgentEdit, SplitsAClipAndRipplesItsRemovalClosed) {
  Json split = result("edit_timeline", {{"id", kClip}, {"clips", {{{"id", "c1"}, {"split_at_ms", 1500}}}}});
  EXPECT_EQ(split["added"], Json::array());
  auto clips = [&] {
    std::vector<std::tuple<std::string, int, int>> out;
    const Json described = describe();
    for (const auto& clip : described["lanes"][0]["clips"])
      out.emplace_back(clip["id"], clip["start_ms"].get<int>(), clip["end_ms"].get<int>());
    return out;
  };
  auto two = clips();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(std::get<2>(two[0]), 1500);
  EXPECT_EQ(std::get<1>(two[1]), 1500);
  const std::string second = std::get<0>(two[1]);
  result("edit_timeline", {{"id", kClip}, {"clips", {{{"id", second}, {"split_at_ms", 2500}}}}});
  auto three = clips();
  ASSERT_EQ(three.size(), 3u);
  const int end = std::get<2>(three[2]);
  result("edit_timeline", {{"id", kClip}, {"clips", {{{"id", second}, {"remove", "ripple"}}}}});
  auto closed = clips();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(std::get<0>(closed[1]), std::get<0>(three[2]));
  EXPECT_EQ(std::get<1>(closed[1]), 1500) << "the gap stayed open";
  EXPECT_EQ(std::get<2>(closed[1]), end - 1000);
  // A colour clip laid into the first lane answers its id.
  Json laid = result("edit_timeline", {{"id", kClip}, {"color_clips", {{{"lane_id", "L1"}, {"at_ms", 0}, {"color", "#102030"}}}}});
  ASSERT_EQ(laid["added"].size(), 1u) << laid.dump();
  EXPECT_EQ(laid["added"][0]["kind"], "color_clip");
}

// The Mint swatch of the Style panel clicked with the pointer is one step, which the assistant's undo_edit takes
// back; the assistant's own step is taken back by Ctrl+Z in the studio and brought back by Ctrl+Shift+Z.
TEST_F(AgentEdit, ThePersonsPanelChangeAndTheAssistantsShareOneUndoHistory) {
  result("open_item", {{"id", kClip}});
  auto studio = studio_window();
  ASSERT_TRUE(studio) << app_->output();
  const int x0 = int((*studio)["x"].get<double>()), y0 = int((*studio)["y"].get<double>());
  const int width = int((*studio)["width"].get<double>()), height = int((*studio)["height"].get<double>());
  ASSERT_TRUE(eventually([&] { return describe()["opened"] == true; }, 60s));
  auto mint = [](int r, int g, int b) { return std::abs(r - 0xb7) <= 5 && std::abs(g - 0xe4) <= 5 && std::abs(b - 0xc7) <= 5; };
  std::vector<Box> found;
  ASSERT_TRUE(eventually([&] { return (found = blocks(desktop_.grab(x0, y0, width, height), mint, 20, 16)).size() == 1; },
                         60s))
      << "the Style panel shows " << found.size() << " mint swatches"
      << (PrivateDesktop::save_png(desktop_.grab(x0, y0, width, height), gtk_shots_folder() / "agent-edit-panels.png"), "");
  EXPECT_EQ(describe()["style"]["backdrop"], "gradient_dusk");
  desktop_.click(x0 + found[0].x(), y0 + found[0].y());
  Json style;
  ASSERT_TRUE(eventually([&] { return (style = describe()["style"])["backdrop"] == "color_mint"; }, 30s)) << style.dump();
  EXPECT_EQ(style["on"], true) << "choosing a backdrop turns styling on";
  PrivateDesktop::save_png(desktop_.grab(x0, y0, width, height), gtk_shots_folder() / "agent-edit-panels.png");

  EXPECT_EQ(result("undo_edit", {{"id", kClip}})["pressed"], "undo");
  style = describe()["style"];
  EXPECT_EQ(style["backdrop"], "gradient_dusk");
  EXPECT_EQ(style["on"], false);

  // The pointer stays over the studio, whose page has the keyboard (no window manager: keys go where it points).
  result("edit_recording", {{"id", kClip}, {"ripples", true}});
  ASSERT_EQ(describe()["ripples"], true);
  desktop_.press_keys({"Control_L"}, "z");
  ASSERT_TRUE(eventually([&] { return describe()["ripples"] == false; }, 30s)) << "Ctrl+Z left the assistant's step";
  desktop_.press_keys({"Control_L", "Shift_L"}, "z");
  ASSERT_TRUE(eventually([&] { return describe()["ripples"] == true; }, 30s)) << "Ctrl+Shift+Z did not bring it back";
  // The assistant's step, taken after the person's was undone, left nothing of the person's to redo.
  EXPECT_EQ(refusal("redo_edit", {{"id", kClip}}), "There is nothing to redo in this recording.");
}

// An edit answered to the assistant is in the kept row at once: the application killed with SIGKILL right after
// the answer and started again shows it, and its undo history with it.
TEST_F(AgentEdit, AnAnsweredEditSurvivesAKillAndARestart) {
  result("edit_recording", {{"id", kClip}, {"style", {{"padding", 120}}}, {"ripples", true}});
  Json added = result("annotate_recording",
                      {{"id", kClip}, {"add", {{{"kind", "text"}, {"text", "Kept"}, {"start_ms", 0}, {"end_ms", 1000}}}}});
  ASSERT_EQ(added["added"].size(), 1u) << added.dump();
  const std::string before = stored();
  // SIGSTOP, then SIGKILL, for the application and every process it started: nothing of it runs on to write.
  app_ = nullptr;
  studio_.reset();
  start_app();
  if (HasFatalFailure()) return;
  EXPECT_EQ(stored(), before);
  Json described = describe();
  EXPECT_EQ(described["style"]["padding"], 120) << described.dump();
  EXPECT_EQ(described["ripples"], true);
  ASSERT_EQ(described["texts"].size(), 1u) << described.dump();
  EXPECT_EQ(described["texts"][0]["text"], "Kept");
  // The history came through too: the open studio undoes the two steps in turn.
  result("open_item", {{"id", kClip}});
  ASSERT_TRUE(eventually([&] { return describe()["opened"] == true; }, 60s));
  auto undone = [&] {
    Json a = tool("undo_edit", {{"id", kClip}});
    return a.contains("result");
  };
  ASSERT_TRUE(eventually(undone, 60s)) << "the studio did not come up to undo";
  EXPECT_EQ(describe()["texts"], Json::array());
  EXPECT_EQ(result("undo_edit", {{"id", kClip}})["pressed"], "undo");
  described = describe();
  EXPECT_EQ(described["style"]["padding"], 64);
  EXPECT_EQ(described["ripples"], false);
}

}  // namespace
}  // namespace kestrovia::testing
