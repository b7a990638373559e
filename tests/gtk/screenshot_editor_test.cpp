// The screenshot editor through the assistant socket, as kestrovia-mcp makes the calls: a screenshot taken with a
// style has a second, styled file; exports at a scale; the frames opened, duplicated, ordered and closed and
// exported as one ZIP in their order; behind the subject refused on a flat picture with nothing changed; and Undo
// and Redo of the open editor restoring describe_screenshot byte for byte.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <fstream>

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

// Each name is used twice: SetUp writes a file of that name into the captures folder, and the
// tests pass the same name as the id the screenshot tools take.
constexpr const char* kShot = "Shot.png";  // 640 x 400, a test pattern
constexpr const char* kFlat = "Flat.png";  // 400 x 300, one grey

// Reads the IHDR chunk, which follows the 8-byte signature, a 4-byte length and a 4-byte type, so
// the width is bytes 16 to 19 and the height is bytes 20 to 23, both big-endian. Input shorter
// than 24 bytes, or without "PNG" at offset 1, gives {0, 0}.
std::pair<int, int> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be = [&](std::size_t at) {
    // Each byte is cast to unsigned char before it is shifted, so a byte such as 0x80 is not
    // sign-extended. For example, width bytes 00 00 02 80 give 640.
    return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
  };
  return {be(16), be(20)};
}

// The names of a ZIP's files, in the order its central directory lists them.
std::vector<std::string> zip_names(const std::string& zip) {
  std::vector<std::string> names;
  auto le16 = [&](std::size_t at) { return static_cast<unsigned char>(zip[at]) | (static_cast<unsigned char>(zip[at + 1]) << 8); };
  // Each central directory header begins with PK\x01\x02 and has a fixed 46-byte part followed by
  // the file name. The search stops once a header would run past the end of the data, and the next
  // search begins after the fixed part.
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos && at + 46 <= zip.size();
       at = zip.find("PK\x01\x02", at + 46)) {
    // The name length is the little-endian 16-bit field at offset 28. For example, bytes 10 00
    // give 16, the length of "01 Shot copy.png".
    names.push_back(zip.substr(at + 46, le16(at + 28)));
  }
  return names;
}

class ScreenshotEditor : public ::testing::Test {
 protected:
  // A skip in SetUp also skips the test body. Each test therefore runs only with a private X
  // server and ffmpeg, and starts with both pictures freshly written.
  void SetUp() override {
    if (!desktop_.ready()) GTEST_SKIP() << "no private X server: " << desktop_.error();
    if (!run("command -v ffmpeg >/dev/null").first) GTEST_SKIP() << "ffmpeg is not installed";
    assistant_ = std::make_unique<AssistantApp>(desktop_);
    ASSERT_EQ(assistant_->error(), "");
    app_ = &assistant_->app();
    ipc_ = &assistant_->ipc();
    socket_ = assistant_->socket();
    captures_ = assistant_->captures();
    ASSERT_FALSE(captures_.empty());
    // The lavfi testsrc source draws the patterned picture and the color source draws the flat
    // grey one. -frames:v 1 writes a single frame, and -y overwrites a file left from an earlier
    // run.
    for (const auto& [file, source] : {std::pair{kShot, "testsrc=size=640x400"}, std::pair{kFlat, "color=c=gray:size=400x300"}}) {
      const std::string make = std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i ") + source +
                               " -frames:v 1 " + quoted(captures_ / file);
      ASSERT_TRUE(run(make).first) << make;
    }
  }

  // Every call uses the request id "shot-1" and waits up to 90 s.
  Json tool(const std::string& name, const Json& args) { return assistant_call(socket_, name, args, "shot-1", 90s); }

  // A missing "result" is a non-fatal failure that shows the tool's name, its arguments and up to
  // 4000 characters of the app's output. The caller then gets a null Json, so the test goes on and
  // its later checks report what differs.
  Json result(const std::string& name, const Json& args) {
    Json answer = tool(name, args);
    EXPECT_TRUE(answer.contains("result")) << name << " " << args.dump() << " answered " << answer.dump()
                                           << app_->output().substr(0, 4000);
    return answer.value("result", Json());
  }

  // Gives the error's message, or "answered" followed by the whole answer when the call succeeded.
  // An EXPECT_EQ against the expected message therefore fails with the answer in view.
  std::string refusal(const std::string& name, const Json& args) {
    Json answer = tool(name, args);
    if (!answer.contains("error")) return "answered " + answer.dump();
    return answer["error"].value("message", "");
  }

  // Dumping to a string lets two states be compared byte for byte.
  std::string describe(const std::string& id) { return result("describe_screenshot", {{"id", id}}).dump(); }

  // Members are destroyed in reverse order of declaration, so the assistant is destroyed before
  // the desktop it was built on. The raw pointers below point into the assistant and are valid
  // only while it lives.
  PrivateDesktop desktop_;
  std::unique_ptr<AssistantApp> assistant_;
  AppProcess* app_ = nullptr;
  IpcClient* ipc_ = nullptr;
  std::string socket_;
  fs::path captures_;
};

TEST_F(ScreenshotEditor, StylesACaptureAndExportsAtAScale) {
  Json display = result("list_targets", Json::object())["displays"][0];
  Json shot = result("capture_screenshot", {{"target", {{"kind", "display"}, {"id", display["id"]}}},
                                            {"style", {{"backdrop", "color_sky"}, {"padding", 40}, {"radius", 12}, {"shadow", "soft"}}},
                                            {"preview", false}});
  // The plain file comes first and the styled file second.
  ASSERT_EQ(shot["files"].size(), 2u) << shot.dump();
  Json plain = shot["files"][0], styled = shot["files"][1];
  EXPECT_EQ(plain["styled"], false);
  EXPECT_EQ(styled["styled"], true);
  auto [w, h] = png_size(read_text(styled["path"].get<std::string>()));
  // A padding of 40 on each side adds 80 to each dimension. For example, a display 1920 wide gives
  // a styled picture 2000 wide.
  EXPECT_EQ(w, plain["width"].get<int>() + 80);
  EXPECT_EQ(h, plain["height"].get<int>() + 80);
  EXPECT_EQ(styled["width"], w);
  EXPECT_EQ(styled["height"], h);

  // A padding of 40 around the 640 x 400 pattern makes the styled picture 720 x 480, which the
  // exports below start from.
  Json look = result("edit_screenshot", {{"id", kShot}, {"layout", {{"padding", 40}}}, {"backdrop", {{"fill", "gradient_aurora"}}}});
  EXPECT_EQ(look["applied"], Json::array({"backdrop", "layout"}));
  EXPECT_EQ(look["undoable"], Json::array());
  // Half of 720 x 480 is 360 x 240.
  Json half = result("export_screenshot", {{"id", kShot}, {"scale", 0.5}});
  EXPECT_EQ(half["format"], "png");
  EXPECT_EQ(half["width"], 360);
  EXPECT_EQ(half["height"], 240);
  const std::string file = read_text(half["path"].get<std::string>());
  EXPECT_EQ(png_size(file), std::make_pair(360, 240));
  // The reported byte count must equal the size of the file written.
  EXPECT_EQ(half["bytes"], file.size());
  // An odd scale goes to the nearest the Save button offers; jpeg is smaller.
  Json quarter = result("export_screenshot", {{"id", kShot}, {"scale", 0.3}, {"format", "jpeg"}, {"quality", "small"}});
  // 180 is 720 x 0.25, so a requested scale of 0.3 comes out at a quarter.
  EXPECT_EQ(quarter["width"], 180);
  EXPECT_EQ(quarter["format"], "jpeg");
  EXPECT_EQ(refusal("export_screenshot", {{"id", kShot}, {"to", "clipboard"}, {"format", "jpeg"}}),
            "The clipboard takes a PNG; format and quality are for a file or a ZIP.");
  // Exporting to the clipboard writes no file, and at the default scale it keeps the full width of
  // 720.
  Json copied = result("export_screenshot", {{"id", kShot}, {"to", "clipboard"}});
  EXPECT_FALSE(copied.contains("path")) << copied.dump();
  EXPECT_EQ(copied["width"], 720);
}

TEST_F(ScreenshotEditor, OpensDuplicatesOrdersAndClosesFramesAndExportsThemInOrder) {
  // With no frames open, exporting all frames is refused.
  Json none = result("screenshot_frames", Json::object());
  EXPECT_EQ(none["frames"], Json::array());
  EXPECT_EQ(refusal("export_screenshot", {{"all", true}}),
            "The screenshot editor has no frames to export. screenshot_frames opens captures.");

  // This box is the mark the copy must carry. After this call Shot counts as already open, as the
  // order checked below shows.
  result("annotate_screenshot", {{"id", kShot}, {"add", {{{"kind", "box"}, {"x", 0.1}, {"y", 0.1}}}}});
  Json opened = result("screenshot_frames", {{"open", {kFlat, kShot}}, {"duplicate", {kShot}}});
  ASSERT_EQ(opened["duplicated"].size(), 1u) << opened.dump();
  // The copy's frame name is taken from the answer rather than predicted.
  const std::string copy = opened["duplicated"][0]["frame"];
  std::vector<std::string> frames;
  for (const auto& f : opened["frames"]) frames.push_back(f["frame"]);
  // Shot was open already and keeps its place; Flat goes in front; the copy follows its original and is shown.
  EXPECT_EQ(frames, (std::vector<std::string>{kFlat, kShot, copy}));
  EXPECT_EQ(opened["frames"][2]["label"], "Shot copy");
  EXPECT_EQ(opened["frames"][2]["active"], true);
  // The copy has the original's marks, and editing it leaves the original as it was.
  Json described = result("describe_screenshot", {{"id", copy}});
  EXPECT_EQ(described["marks"].size(), 1u) << described.dump();
  result("annotate_screenshot", {{"id", copy}, {"add", {{{"kind", "step"}}}}});
  EXPECT_EQ(result("describe_screenshot", {{"id", kShot}})["marks"].size(), 1u);

  // The order, the close and the choice of active frame arrive in one call. Shot is closed, so
  // only the copy and then Flat remain, and Flat at index 1 is active.
  Json ordered = result("screenshot_frames", {{"order", {copy, kFlat}}, {"close", {kShot}}, {"active", kFlat}});
  frames.clear();
  for (const auto& f : ordered["frames"]) frames.push_back(f["frame"]);
  EXPECT_EQ(frames, (std::vector<std::string>{copy, kFlat}));
  EXPECT_EQ(ordered["frames"][1]["active"], true);
  EXPECT_EQ(refusal("screenshot_frames", {{"close", {"Nothing.png"}}}),
            "There is no frame with that name in the editor, or it is being closed. screenshot_frames answers each "
            "frame's name.");

  // Each ZIP entry is named by its two-digit place in the frame order followed by the frame's
  // label, not its id.
  Json zip = result("export_screenshot", {{"all", true}});
  EXPECT_EQ(zip["frames"], 2);
  EXPECT_EQ(zip_names(read_text(zip["path"].get<std::string>())),
            (std::vector<std::string>{"01 Shot copy.png", "02 Flat.png"}));
}

TEST_F(ScreenshotEditor, RefusesBehindTheSubjectOnAFlatPictureAndUndoesInTheOpenEditor) {
  // This state is taken while the editor does not show Flat, and the state after the refused
  // annotation must match it.
  const std::string before = describe(kFlat);
  EXPECT_EQ(result("describe_screenshot", {{"id", kFlat}})["subject"], false);
  EXPECT_EQ(refusal("annotate_screenshot",
                    {{"id", kFlat}, {"add", {{{"kind", "text"}, {"text", "Behind"}, {"placement", "behind_subject"}}}}}),
            "No person or object found in this picture.");
  EXPECT_EQ(describe(kFlat), before);
  // Undo works only on the screenshot the editor shows, and Flat is not open yet.
  EXPECT_EQ(refusal("undo_edit", {{"id", kFlat}}),
            "The screenshot editor is not showing that screenshot, so there is nothing to undo.");

  Json added = result("annotate_screenshot", {{"id", kFlat},
                                              {"add", {{{"kind", "step"}}, {{"kind", "step"}}, {{"kind", "step"}}}}});
  ASSERT_EQ(added["added"].size(), 3u);
  // Removing the first of the three steps must renumber the other two as 1 and 2.
  Json removed = result("annotate_screenshot", {{"id", kFlat}, {"remove", {added["added"][0]["id"]}}});
  Json after;
  // The assignment inside the lambda keeps the last answer, for the failure message and for the
  // comparison after the redos.
  ASSERT_TRUE(eventually([&] { return (after = result("describe_screenshot", {{"id", kFlat}}))["open"] == true; }, 60s))
      << after.dump();
  EXPECT_EQ(after["marks"][0]["number"], 1);
  EXPECT_EQ(after["marks"][1]["number"], 2);

  // Two presses undo the removal and then the addition. The three steps added in one call come
  // back as a single undo.
  EXPECT_EQ(result("undo_edit", {{"id", kFlat}})["pressed"], "undo");
  EXPECT_EQ(result("undo_edit", {{"id", kFlat}})["pressed"], "undo");
  Json undone = result("describe_screenshot", {{"id", kFlat}});
  // The expected state is the state taken before, but with "open" set to true, because it was
  // taken while Flat was not shown.
  Json expected = Json::parse(before);
  expected["open"] = true;
  EXPECT_EQ(undone.dump(), expected.dump());
  EXPECT_EQ(refusal("undo_edit", {{"id", kFlat}}), "There is nothing to undo on this screenshot.");
  // Two redos must restore exactly the state with the two renumbered steps.
  result("redo_edit", {{"id", kFlat}});
  result("redo_edit", {{"id", kFlat}});
  EXPECT_EQ(result("describe_screenshot", {{"id", kFlat}}).dump(), after.dump());
  EXPECT_EQ(refusal("redo_edit", {{"id", kFlat}}), "There is nothing to redo on this screenshot.");
}

// An arrow dragged out with the pointer on the picture the open editor shows, then taken back by Undo.
TEST_F(ScreenshotEditor, DrawsAnArrowWhereThePointerDragsIt) {
  // A solid magenta backdrop with square corners and no shadow surrounds the grey picture with a
  // block of one colour that the search below can find.
  result("edit_screenshot", {{"id", kFlat},
                             {"backdrop", {{"color", "#ff00ff"}}},
                             // Wide enough for the backdrop round the picture to be a block of its colour.
                             {"layout", {{"padding", 120}, {"radius", 0}}},
                             {"mockup", {{"shadow", "none"}}}});
  EXPECT_EQ(result("open_item", {{"id", kFlat}})["kind"], "screenshot");
  Json studio;
  // The editor window counts once the host reports a visible window labelled "studio".
  ASSERT_TRUE(eventually(
      [&] {
        // The answer is kept while its windows are read: a loop over a member of the temporary answer would
        // read it after it is gone.
        const Json windows = ipc_->request(Json{{"host", "windows"}});
        for (const auto& w : windows.value("ok", Json::array()))
          if (w["label"] == "studio" && w["visible"] == true) studio = w;
        return !studio.is_null();
      },
      60s))
      << ipc_->request(Json{{"host", "windows"}}).dump();
  // The window's place and size arrive as doubles and are truncated to whole pixels.
  const int x0 = int(studio["x"].get<double>()), y0 = int(studio["y"].get<double>());
  const int width = int(studio["width"].get<double>()), height = int(studio["height"].get<double>());
  // The grey picture inside its magenta backdrop, as the editor draws it.
  auto grey = [](int r, int g, int b) { return std::abs(r - 128) < 8 && std::abs(g - 128) < 8 && std::abs(b - 128) < 8; };
  auto magenta = [](int r, int g, int b) { return r > 230 && g < 30 && b > 230; };
  // Of the grey blocks that lie inside a magenta block, the widest is kept as the picture.
  std::optional<Box> picture;
  ASSERT_TRUE(eventually(
      [&] {
        auto shot = desktop_.grab(x0, y0, width, height);
        auto backdrops = blocks(shot, magenta, 60, 40);
        for (const auto& b : blocks(shot, grey, 60, 40))
          for (const auto& around : backdrops)
            if (around.contains(b) && (!picture || b.width() > picture->width())) picture = b;
        return picture.has_value();
      },
      60s))
      << "the editor shows no picture on its backdrop"
      << (PrivateDesktop::save_png(desktop_.grab(x0, y0, width, height), gtk_shots_folder() / "screenshot-editor-arrow.png"), "");
  ASSERT_TRUE(eventually([&] { return result("describe_screenshot", {{"id", kFlat}})["open"] == true; }, 30s));

  // A connection of the test's own sends the faked pointer events through XTest.
  Display* x11 = XOpenDisplay(desktop_.display().c_str());
  ASSERT_NE(x11, nullptr);
  // The drag runs from a quarter to three quarters of the picture. For example, a picture 400 wide
  // at left 100 is dragged from x0 + 200 to x0 + 400.
  const int from_x = x0 + picture->left + picture->width() / 4, from_y = y0 + picture->top + picture->height() / 4;
  const int to_x = x0 + picture->left + picture->width() * 3 / 4, to_y = y0 + picture->top + picture->height() * 3 / 4;
  // With screen -1 the motion goes to the current screen. The pointer is placed before button 1 is
  // pressed, so the press lands on the picture.
  XTestFakeMotionEvent(x11, -1, from_x, from_y, 0);
  XTestFakeButtonEvent(x11, 1, True, 0);
  // Each XSync makes the server handle the events sent so far before the next ones are sent.
  XSync(x11, False);
  // Eight intermediate moves give the editor a drag along the diagonal rather than a single jump.
  for (int i = 1; i <= 8; ++i) {
    XTestFakeMotionEvent(x11, -1, from_x + (to_x - from_x) * i / 8, from_y + (to_y - from_y) * i / 8, 0);
    XSync(x11, False);
  }
  XTestFakeButtonEvent(x11, 1, False, 0);
  XSync(x11, False);
  XCloseDisplay(x11);

  Json marks;
  ASSERT_TRUE(eventually([&] { return (marks = result("describe_screenshot", {{"id", kFlat}})["marks"]).size() == 1; }, 30s))
      << marks.dump();
  EXPECT_EQ(marks[0]["kind"], "arrow");
  // Marks are in fractions of the picture: the arrow must start at 0.25 and span 0.5 in each
  // direction, within 0.03.
  EXPECT_NEAR(marks[0]["x"].get<double>(), 0.25, 0.03);
  EXPECT_NEAR(marks[0]["y"].get<double>(), 0.25, 0.03);
  EXPECT_NEAR(marks[0]["width"].get<double>(), 0.5, 0.03);
  EXPECT_NEAR(marks[0]["height"].get<double>(), 0.5, 0.03);
  // One Undo takes the whole arrow back.
  EXPECT_EQ(result("undo_edit", {{"id", kFlat}})["pressed"], "undo");
  EXPECT_EQ(result("describe_screenshot", {{"id", kFlat}})["marks"].size(), 0u);
}

}  // namespace
}  // namespace kestrovia::testing
