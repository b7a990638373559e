// A tool call's arguments are checked against its row's argument schema before anything runs: the check on its
// own, keyword by keyword, and the answer an assistant gets through kestrovia-mcp from the real application.
#include <gtest/gtest.h>

#include <fstream>

#include "common/arguments.h"
#include "common/socket_path.h"
#include "core/paths.h"
#include "host/app_process.h"
#include "mcp/mcp_fixture.h"
#include "support/eventually.h"

namespace kestrovia {
namespace {

using namespace std::chrono_literals;

// One tool call: the tool's name and the arguments object sent with it.
struct Call {
  std::string tool;
  Json args;
};

// Repeats `letter` n times, so the length in characters is n while the length in bytes depends on
// the letter: letters(120, "é") is 120 characters but 240 bytes in UTF-8.
std::string letters(std::size_t n, const std::string& letter = "a") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += letter;
  return out;
}

// Arguments for capture_screenshot with an area target whose width alone varies; area(0) breaks
// the exclusive minimum and area(0.5) fits it.
Json area(double width) {
  return {{"target", {{"kind", "area"}, {"id", 1}, {"x", 0}, {"y", 0}, {"width", width}, {"height", 40}}}};
}

// Calls that break their row's schema, one keyword each.
std::vector<Call> calls_that_do_not_fit() {
  return {
      {"list_targets", {{"all", true}}},                                         // a member the row does not name
      {"list_library", {{"kind", "video"}}},                                     // enum
      {"list_library", {{"limit", 0}}},                                          // minimum
      {"list_library", {{"limit", 201}}},                                        // maximum
      {"list_library", {{"limit", "5"}}},                                        // type
      {"rename_item", {{"id", "Shot.png"}, {"name", letters(121)}}},             // maxLength
      {"rename_item", {{"id", "Shot.png"}, {"name", ""}}},                       // minLength
      {"rename_item", {{"id", "Shot.png"}}},                                     // required
      {"capture_screenshot", area(0)},                                           // exclusiveMinimum
      {"capture_screenshot", {{"target", {{"kind", "display"}, {"id", 1.5}}}}},  // integer
      {"capture_screenshot", {{"target", {{"kind", "display"}, {"id", 1}}}, {"style", {{"shadow", "huge"}}}}},
      {"reveal_item", {{"id", "Shot.png"}, {"path", "/tmp/Shot.png"}}},  // exactly one member
      {"reveal_item", Json::object()},
      {"set_teleprompter", {{"script", letters(100001)}}},
      {"set_teleprompter", {{"speed", 120.5}}},
      {"set_accent", {{"follow_system", "yes"}}},
      {"edit_timeline", {{"id", "Demo.mp4"}, {"project_speed", 1.75}}},
      {"edit_screenshot", {{"id", "Shot.png"}, {"placement", Json::object()}}},  // neither form of oneOf
      {"edit_recording", {{"id", "Demo.mp4"}, {"watermark", {{"color", "#12345"}}}}},  // pattern
      {"annotate_screenshot", {{"id", "Shot.png"}, {"align", {{"ids", {"m1", "m1"}}, {"edge", "left"}}}}},
      {"publish_recording", {{"id", "Demo.mp4"}, {"account", "facebook-1"}, {"details", {{"title", 7}}}}},
  };
}

// A call's arguments are dumped cut to 200 characters, since a script of 100001 letters would
// otherwise flood the failure message.
TEST(ToolArguments, EachKeywordOfTheRowsIsApplied) {
  for (const auto& c : calls_that_do_not_fit()) {
    const auto* tool = common::find_tool(c.tool);
    // find_tool gives null for a name with no row; the assert stops the test before that null is
    // dereferenced.
    ASSERT_NE(tool, nullptr) << c.tool;
    EXPECT_FALSE(common::arguments_fit(*tool, c.args)) << c.tool << " " << c.args.dump().substr(0, 200);
  }
  // The fitting calls sit at the edges the failing ones cross (limit 1 and 200 against 0 and 201,
  // a script of 100000 letters against 100001, width 0.5 against 0, project_speed 1.5 against
  // 1.75), so the check is shown to reject by each bound and not wholesale; explicit nulls for
  // crop, logo and screen_crop are accepted.
  const std::vector<Call> fitting = {
      {"list_targets", Json::object()},
      {"list_library", {{"kind", "screenshot"}, {"limit", 200}, {"name", "plan"}}},
      {"list_library", {{"limit", 1}}},
      // 120 characters, whatever their bytes.
      {"rename_item", {{"id", "Shot.png"}, {"name", letters(120, "é")}}},
      {"capture_screenshot", area(0.5)},
      {"capture_screenshot",
       {{"target", {{"kind", "window"}, {"id", 4}}}, {"style", {{"shadow", "soft"}}}, {"save_to", "~/Shots"}}},
      {"reveal_item", {{"path", "/tmp/Shot.png"}}},
      {"set_teleprompter", {{"script", letters(100000)}, {"speed", 240}, {"text_size", 24}, {"open", true}}},
      {"edit_timeline", {{"id", "Demo.mp4"}, {"project_speed", 1.5}}},
      {"edit_screenshot", {{"id", "Shot.png"}, {"placement", "reset"}}},
      {"edit_screenshot", {{"id", "Shot.png"}, {"placement", {{"x", 0.25}}}}},
      {"edit_screenshot", {{"id", "Shot.png"}, {"subject_outline", {{"on", true}}}, {"crop", nullptr}}},
      {"edit_recording",
       {{"id", "Demo.mp4"}, {"watermark", {{"logo", nullptr}, {"color", "#A0b1C2"}}}, {"screen_crop", nullptr}}},
      {"publish_recording", {{"id", "Demo.mp4"}, {"account", "facebook-1"}, {"details", {{"title", "Bread"}}}}},
      {"pointer_hint", {{"x", 10}, {"y", -4.5}, {"kind", "click"}}},
  };
  for (const auto& c : fitting) {
    EXPECT_TRUE(common::arguments_fit(*common::find_tool(c.tool), c.args)) << c.tool << " " << c.args.dump();
  }
}

// The application itself refuses them, so an assistant on the raw socket is refused alike; through kestrovia-mcp
// the refusal is the tool result's error text.
TEST(McpArguments, CallsThatDoNotFitTheirSchemaAreRefusedBeforeTheyRun) {
  // The callback seeds the application's home with a store index whose inline settings set
  // kestrovia_ai_enabled to true.
  testing::AppProcess app([](const std::filesystem::path& home) {
    auto store = home / ".local/share" / core::kIdentifier / "store";
    std::filesystem::create_directories(store);
    std::ofstream(store / "index.json") << R"({"inline":{"kestrovia_ai_enabled":true},"spilled":{}})";
  });
  ASSERT_TRUE(app.wait_ready()) << app.output();
  testing::McpInstall install(core::kIdentifier);
  // kestrovia-mcp is pointed at the application's home, data and temporary folders, so the socket
  // path it computes is the one the application listens on.
  mcp::Options options = install.options();
  options.env.home = app.home().string();
  options.env.xdg_data_home = (app.home() / ".local/share").string();
  options.env.tmpdir = (app.home() / "tmp").string();
  // The same three inputs give the test that path too; a null result means no path could be formed
  // from them.
  auto socket = common::assistant_socket_path(*options.env.xdg_data_home, *options.env.tmpdir, core::kIdentifier);
  ASSERT_TRUE(socket);
  // The socket file can appear after the application reports ready, so its existence is polled
  // for.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(*socket); })) << app.output();

  testing::McpSession session(options);
  session.initialize();
  // Each call takes a fresh id starting at 2, since ++id runs before the call; id 0 is the one
  // initialize uses.
  int id = 1;
  for (const auto& c : calls_that_do_not_fit()) {
    Json result = session.call(++id, c.tool, c.args);
    // Every refused call gets isError and the same generic text, whichever keyword it broke, so
    // the text does not tell which check failed.
    EXPECT_EQ(result.value("isError", false), true) << c.tool << " " << result.dump().substr(0, 300);
    EXPECT_EQ(testing::result_text(result), "Unknown tool or invalid arguments. (code: invalid)")
        << c.tool << " " << c.args.dump().substr(0, 200);
  }
}

}  // namespace
}  // namespace kestrovia
