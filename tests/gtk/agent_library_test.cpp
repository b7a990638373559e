// The library's items as assistants reach them through the assistant socket, the way kestrovia-mcp forwards their
// calls, on the application under the window host: a rename that keeps the name as asked and the item's id,
// edits and telemetry (also after the application is killed and started again); the length of a recording;
// open_item on a studio already open; and a recording an assistant started, discarded while it runs.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "common/socket_path.h"
#include "core/base64.h"
#include "gtk/assistant_app.h"
#include "gtk/gtk_desktop.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A still picture of one colour; a video of `seconds` made by ffmpeg. False when ffmpeg is missing or fails.
bool ffmpeg(const std::string& arguments) {
  return std::system(("ffmpeg -nostdin -loglevel error -y " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

class AgentLibrary : public GtkDesktopTest {
 protected:
  static constexpr const char* kClip = "Demo_take.mp4";
  static constexpr const char* kTelemetry = "Demo_take.telemetry.json";

  DesktopSpec desktop_spec() const override { return {.start_app = false}; }

  void SetUp() override {
    GtkDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start();
  }

  // The application on the test's own home (kept across starts): AI Assistants on and Claude Code allowed.
  void start() {
    start_app({.home = home_.path(), .prepare = [](const fs::path& home) {
                 auto store = home / ".local/share/com.kestrovia.desktop/store";
                 if (fs::exists(store / "index.json")) return;
                 fs::create_directories(store);
                 std::ofstream(store / "index.json")
                     << R"({"inline":{"kestrovia_ai_enabled":true,)"
                        R"("kestrovia_ai_clients":[{"id":"claude-code","name":"Claude Code"}]},"spilled":{}})";
               },
               .args = {"--background"}});
    if (HasFatalFailure()) return;
    auto path = common::assistant_socket_path((home_.path() / ".local/share").string(),
                                              (home_.path() / "tmp").string(), "com.kestrovia.desktop");
    ASSERT_TRUE(path);
    socket_ = *path;
    ASSERT_TRUE(eventually([&] { return fs::exists(socket_); })) << "no assistant socket" << app_->output();
    captures_ = call("home", "media_dir").value("ok", "");
    ASSERT_FALSE(captures_.empty());
  }

  Json run(const std::string& tool, const Json& args = Json::object()) { return assistant_call(socket_, tool, args, "library-1"); }

  Json result(const std::string& tool, const Json& args = Json::object()) {
    Json answer = run(tool, args);
    EXPECT_TRUE(answer.contains("result")) << tool << " " << args.dump() << " answered " << answer.dump()
                                           << app_->output().substr(0, 4000);
    return answer.value("result", Json());
  }

  std::vector<std::string> listed_ids(const Json& args) {
    std::vector<std::string> ids;
    for (const auto& item : result("list_library", args).value("items", Json::array())) ids.push_back(item["id"]);
    return ids;
  }

  // The edits database's reply for one recording, as the studio reads it.
  std::string edits_of(const std::string& id) {
    Json r = call("home", "edits_get", {{"kind", "recording"}, {"ids", {id}}});
    auto text = core::base64_decode(r.value("bytes", ""));
    return text ? *text : r.dump();
  }

  TempDir home_;
  std::string socket_;
  fs::path captures_;
};

// "Quarterly Report" and "Café Menü" are the names asked for, and list_library finds them by them; the files
// keep their names, so the ids stay and an edited recording keeps its edits and telemetry, also after the
// application is killed and started again.
TEST_F(AgentLibrary, ARenameKeepsTheNameAsAskedAndTheItemWithItsEdits) {
  ASSERT_TRUE(ffmpeg("-f lavfi -i color=c=orange:s=64x48:d=1 -frames:v 1 '" + (captures_ / "Shot_one.png").string() +
                     "'"));
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=duration=1.5:size=64x48:rate=10 -pix_fmt yuv420p '" +
                     (captures_ / kClip).string() + "'"));
  std::ofstream(captures_ / kTelemetry) << R"({"clicks":[]})";
  Json put = client_->request({{"label", "studio"},
                               {"cmd", "edits_put"},
                               {"body", core::base64_encode(R"({"edits":{"trim":{"startMs":200}}})")},
                               {"headers", {{"x-edits-kind", "recording"}, {"x-edits-id", kClip}}}});
  ASSERT_TRUE(put.contains("ok")) << put.dump();
  const std::string edits = edits_of(kClip);
  ASSERT_EQ(edits, R"({"Demo_take.mp4":{"edits":{"trim":{"startMs":200}}}})");

  EXPECT_EQ(result("rename_item", {{"id", "Shot_one.png"}, {"name", "  Quarterly Report  "}}),
            (Json{{"id", "Shot_one.png"}, {"name", "Quarterly Report"}}));
  // A recording is also named by its id without the extension, as start_recording answers it.
  EXPECT_EQ(result("rename_item", {{"id", "Demo_take"}, {"name", "Café Menü"}}),
            (Json{{"id", "Demo_take"}, {"name", "Café Menü"}}));
  for (const auto* file : {"Shot_one.png", kClip, kTelemetry}) EXPECT_TRUE(fs::exists(captures_ / file)) << file;
  EXPECT_EQ(edits_of(kClip), edits);

  auto check_library = [&] {
    EXPECT_EQ(listed_ids({{"name", "Quarterly Report"}}), std::vector<std::string>{"Shot_one.png"});
    EXPECT_EQ(listed_ids({{"name", "café menü"}}), std::vector<std::string>{kClip});
    EXPECT_EQ(listed_ids({{"name", "Shot_one"}}), std::vector<std::string>{});
    Json all = result("list_library");
    ASSERT_EQ(all["items"].size(), 2u) << all.dump();
    for (const auto& item : all["items"]) {
      if (item["kind"] == "recording") {
        EXPECT_EQ(item["name"], "Café Menü");
        // ffmpeg made it 1.5 s long.
        EXPECT_NEAR(item.value("duration_ms", 0), 1500, 50) << item.dump();
      } else {
        EXPECT_EQ(item["name"], "Quarterly Report");
        EXPECT_FALSE(item.contains("duration_ms")) << item.dump();
      }
    }
  };
  check_library();

  // Killed, not quit: what was answered is kept.
  start();
  ASSERT_FALSE(HasFatalFailure());
  check_library();
  EXPECT_EQ(edits_of(kClip), edits);

  // The Trash takes the name with the item: a new capture of that file name starts with its file name.
  ASSERT_TRUE(call("home", "media_trash", {{"names", {"Shot_one.png"}}}).contains("ok"));
  ASSERT_TRUE(ffmpeg("-f lavfi -i color=c=blue:s=64x48:d=1 -frames:v 1 '" + (captures_ / "Shot_one.png").string() +
                     "'"));
  Json screenshots = result("list_library", {{"kind", "screenshot"}});
  ASSERT_EQ(screenshots["items"].size(), 1u) << screenshots.dump();
  EXPECT_EQ(screenshots["items"][0]["name"], "Shot_one.png");

  // A name longer than the row's schema allows is refused before the worker sees it.
  Json refused = run("rename_item", {{"id", kClip}, {"name", std::string(121, 'x')}});
  EXPECT_EQ(refused["error"]["message"], "Unknown tool or invalid arguments.") << refused.dump();
}

// The pixels of the studio's window near each of two colours, and where the purple ones lie on the screen.
struct Counts {
  long orange = 0, purple = 0;
  int purple_x = 0, purple_y = 0;  // their middle
};

// open_item on a studio already open shows the item asked for there, also when the studio's address names that
// item already and the person has since chosen another in its library.
TEST_F(AgentLibrary, OpenItemSwitchesAnOpenStudioToTheItem) {
  ASSERT_TRUE(ffmpeg("-f lavfi -i color=c=0xFF8C00:s=640x400:d=1 -frames:v 1 '" +
                     (captures_ / "Orange.png").string() + "'"));
  ASSERT_TRUE(ffmpeg("-f lavfi -i color=c=0x8000A0:s=640x400:d=1 -frames:v 1 '" +
                     (captures_ / "Purple.png").string() + "'"));
  auto colours = [&]() -> Counts {
    auto r = record("studio");
    if (!is_visible(r) || !(*r)["x"].is_number()) return {};
    auto at = [&](const char* key) { return static_cast<int>((*r)[key].get<double>()); };
    auto p = grab(at("x"), at("y"), at("width"), at("height"));
    Counts c;
    long sum_x = 0, sum_y = 0;
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        auto near = [&](int r0, int g0, int b0) {
          return std::abs(p.at(x, y, 0) - r0) < 12 && std::abs(p.at(x, y, 1) - g0) < 12 &&
                 std::abs(p.at(x, y, 2) - b0) < 12;
        };
        c.orange += near(255, 140, 0);
        if (near(128, 0, 160)) {
          ++c.purple;
          sum_x += x;
          sum_y += y;
        }
      }
    }
    if (c.purple > 0) c.purple_x = at("x") + static_cast<int>(sum_x / c.purple);
    if (c.purple > 0) c.purple_y = at("y") + static_cast<int>(sum_y / c.purple);
    return c;
  };
  // The viewer's picture outweighs the library's thumbnails many times over.
  Counts last;
  auto shows = [&](bool orange) {
    bool held = eventually(
        [&] {
          last = colours();
          long shown = orange ? last.orange : last.purple, other = orange ? last.purple : last.orange;
          return other > 0 && shown > 4 * other;
        },
        30s);
    EXPECT_TRUE(held) << (orange ? "Orange.png" : "Purple.png") << " is not in the studio's viewer: " << last.orange
                      << " orange and " << last.purple << " purple pixels";
    if (!held) shoot("agent-library-open-item");
    return held;
  };

  EXPECT_EQ(result("open_item", {{"id", "Orange.png"}}), (Json{{"id", "Orange.png"}, {"kind", "screenshot"}}));
  ASSERT_TRUE(shows(true));
  // The person chooses the purple one in the studio's library: only its thumbnail is purple now.
  click(last.purple_x, last.purple_y);
  ASSERT_TRUE(shows(false));
  EXPECT_EQ(result("open_item", {{"id", "Orange.png"}}), (Json{{"id", "Orange.png"}, {"kind", "screenshot"}}));
  EXPECT_TRUE(shows(true));
  EXPECT_EQ(result("open_item", {{"id", "Purple.png"}}), (Json{{"id", "Purple.png"}, {"kind", "screenshot"}}));
  EXPECT_TRUE(shows(false));
}

// A recording an assistant started is stopped and thrown away while it runs: its video and telemetry go to the
// Trash, where the person can get them back. Only an assistant's recording can be discarded.
TEST_F(AgentLibrary, DiscardStopsARunningRecordingAndTrashesItsFiles) {
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=duration=1:size=64x48:rate=10 -pix_fmt yuv420p '" +
                     (captures_ / "Person_take.mp4").string() + "'"));
  Json unknown = run("discard_recording", {{"id", "Person_take"}});
  EXPECT_EQ(unknown["error"]["message"], "There is no recording with that id.") << unknown.dump();
  EXPECT_TRUE(fs::exists(captures_ / "Person_take.mp4"));

  Json targets = result("list_targets");
  ASSERT_FALSE(targets["displays"].empty()) << targets.dump();
  Json started = result("start_recording", {{"target", {{"kind", "display"}, {"id", targets["displays"][0]["id"]}}}});
  ASSERT_TRUE(started.contains("id")) << started.dump();
  const std::string id = started["id"];
  ASSERT_TRUE(eventually([&] { return fs::exists(captures_ / (id + ".mp4")); }, 30s)) << app_->output();

  EXPECT_EQ(result("discard_recording", {{"id", id}}), (Json{{"discarded", true}}));
  EXPECT_EQ(call("home", "recording_status")["ok"].value("state", ""), "idle");
  const fs::path trash = home_.path() / ".local/share/Trash/files";
  EXPECT_TRUE(fs::exists(trash / (id + ".mp4")));
  for (const auto& entry : fs::directory_iterator(captures_))
    EXPECT_NE(entry.path().filename().string().rfind(id, 0), 0u) << entry.path() << " was left behind";
  EXPECT_TRUE(fs::exists(captures_ / "Person_take.mp4"));

  // Gone: a second discard finds nothing to throw away.
  Json again = run("discard_recording", {{"id", id}});
  EXPECT_EQ(again["error"]["message"], "There is no recording with that id.") << again.dump();
}

}  // namespace
}  // namespace kestrovia::testing
