#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/tools.h"
#include "common/wire.h"
#include "mcp/mcp_fixture.h"
#include "mcp/server.h"
#include "mcp/texts.h"
#include "support/eventually.h"

namespace kestrovia {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::McpInstall;
using testing::McpSession;
using testing::result_text;

// Texts that several cases expect, each ending with the code failed in parentheses.
const char* kStoppedAnswering =
    "Kestrovia stopped answering. If AI Assistants was turned off, ask the person to turn it on in Settings → AI "
    "Assistants; otherwise open Kestrovia and try again. (code: failed)";
const char* kUnreadable = "Kestrovia sent an answer this server could not read. (code: failed)";
const char* kNotStarted = "Kestrovia could not be started. Ask the person to open Kestrovia. (code: failed)";

// The answer's error member, or a default Json when it has none, so callers can index the result
// without checking first.
Json error_of(const Json& answer) {
  return answer.contains("error") ? answer["error"] : Json();
}

TEST(McpProtocol, InitializeNegotiatesTheVersionAndDescribesTheServer) {
  McpInstall install;
  // Known versions are echoed back. An unknown date or a malformed version gets 2026-07-28
  // instead.
  for (auto [asked, given] : std::vector<std::pair<std::string, std::string>>{{"2025-11-25", "2025-11-25"},
                                                                              {"2024-11-05", "2024-11-05"},
                                                                              {"2026-07-28", "2026-07-28"},
                                                                              {"1999-01-01", "2026-07-28"},
                                                                              {"DRAFT-2026-v1", "2026-07-28"}}) {
    McpSession session(install.options());
    Json answer = session.initialize(asked);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["result"]["protocolVersion"], given);
    EXPECT_EQ(answer["result"]["serverInfo"], (Json{{"name", "kestrovia"}, {"version", "0.1.0"}}));
    EXPECT_EQ(answer["result"]["capabilities"], (Json{{"resources", Json::object()}, {"tools", Json::object()}}));
    // Only the instructions' length is pinned, and the SDK test expects the same 891 bytes.
    EXPECT_EQ(answer["result"]["instructions"].get<std::string>().size(), 891u);
    // An initialized session whose input ends writes nothing to the error stream.
    EXPECT_EQ(session.close_input(), "");
  }
}

TEST(McpProtocol, MalformedMessagesGetTheirErrorAndTheServerKeepsServing) {
  McpInstall install;
  McpSession session(install.options());
  session.initialize();
  struct Case {
    std::string line;
    int code;
  };
  // Each bad line gets its own error code, and the ping after it shows the server still answers.
  // -32700 is for unparseable text, including 200 levels of nesting. -32600 covers a batch, a
  // tools/call without id, a null or fractional id, a missing jsonrpc member, and a bare string.
  // -32601 is for an unknown method and -32602 for params that are not an object.
  for (const Case& c : std::vector<Case>{
           {"{not json", -32700},
           {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600},
           {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_targets"}})", -32600},
           {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600},
           {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600},
           {R"({"id":1,"method":"ping"})", -32600},
           {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})", -32601},
           {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1]})", -32602},
           {"\"text\"", -32600},
           {std::string(200, '[') + std::string(200, ']'), -32700},
       }) {
    session.send_raw(c.line + "\n");
    auto answer = session.next(5s);
    ASSERT_TRUE(answer) << c.line;
    EXPECT_EQ(error_of(*answer)["code"], c.code) << c.line << " -> " << answer->dump();
    Json ping = session.request(99, "ping");
    EXPECT_EQ(ping["result"], Json::object()) << c.line;
  }
  // A line longer than any message is refused whole, and the next line is read as usual.
  session.send_raw(std::string(mcp::kMaxMessageBytes + 10, ' ') + "x\n");
  auto huge = session.next(10s);
  ASSERT_TRUE(huge);
  EXPECT_EQ(error_of(*huge)["code"], -32600);
  EXPECT_TRUE((*huge)["id"].is_null());
  EXPECT_EQ(session.request(7, "ping")["result"], Json::object());
  // Notifications, known or not, are never answered.
  session.send({{"jsonrpc", "2.0"}, {"method", "notifications/whatever"}});
  EXPECT_EQ(session.request(8, "ping")["id"], 8);
}

TEST(McpProtocol, RequestsBeforeInitializeAreRefusedAndInputClosedEarlyIsReported) {
  McpInstall install;
  {
    McpSession session(install.options());
    // Before initialize, ping is answered but tools/list is refused with -32600.
    EXPECT_EQ(session.request(1, "ping")["result"], Json::object());
    EXPECT_EQ(error_of(session.request(2, "tools/list"))["code"], -32600);
    // Ending input without initializing is reported on the error stream, with the program-name
    // prefix.
    std::string err = session.close_input();
    EXPECT_EQ(err.rfind("kestrovia-mcp: ", 0), 0u) << err;
  }
  McpSession session(install.options());
  session.initialize();
  EXPECT_EQ(session.close_input(), "");
}

TEST(McpResources, TheGuideAndNothingElse) {
  McpInstall install;
  McpSession session(install.options());
  session.initialize();
  Json list = session.request(1, "resources/list");
  ASSERT_EQ(list["result"]["resources"].size(), 1u);
  Json guide = list["result"]["resources"][0];
  EXPECT_EQ(guide["uri"], "kestrovia://guide");
  EXPECT_EQ(guide["mimeType"], "text/markdown");
  // The listed size is the guide text's byte length.
  EXPECT_EQ(guide["size"], mcp::kGuideText.size());
  EXPECT_FALSE(list["result"].contains("nextCursor"));
  Json read = session.request(2, "resources/read", {{"uri", "kestrovia://guide"}});
  ASSERT_EQ(read["result"]["contents"].size(), 1u);
  // rfind at position 0 checks that the text begins with the guide's heading.
  EXPECT_EQ(read["result"]["contents"][0]["text"].get<std::string>().rfind("# Kestrovia for assistants", 0), 0u);
  // Only the exact URI is served. A trailing slash, a different case in the scheme or the path, or
  // an empty URI all get -32002 with the fixed message.
  for (const char* uri : {"kestrovia://guide/", "KESTROVIA://guide", "kestrovia://Guide", ""}) {
    Json refused = session.request(3, "resources/read", {{"uri", uri}});
    EXPECT_EQ(error_of(refused)["code"], -32002) << uri;
    EXPECT_EQ(error_of(refused)["message"], "Unknown Kestrovia resource") << uri;
  }
}

TEST(McpResources, TheGuidePlacesPicturesAsTheToolsDo) {
  // A picture on a recording is placed by its centre, on a screenshot by its box's top-left corner.
  ASSERT_NE(common::find_tool("annotate_recording")->description.find("a text's or a picture's x and y are its centre"),
            std::string_view::npos);
  // Both annotate tool descriptions must state their placement rule, so the guide check below
  // compares against the tools' own wording.
  ASSERT_NE(common::find_tool("annotate_screenshot")
                ->description.find("A mark's and a picture's x and y are its box's "
                                   "top-left"),
            std::string_view::npos);
  // The guide's lines joined into one.
  std::string guide;
  // Joins the guide into one line: a line feed becomes a space, and a run of spaces keeps only its
  // first. Example: "its\n  centre" becomes "its centre", so phrases wrapped across lines match.
  for (char c : mcp::kGuideText) {
    if (c == '\n' || (c == ' ' && !guide.empty() && guide.back() == ' ')) c = ' ';
    if (c == ' ' && !guide.empty() && guide.back() == ' ') continue;
    guide += c;
  }
  EXPECT_NE(guide.find("A picture's `x` and `y` are its centre on a recording, and the top-left corner of its box "
                       "on a screenshot."),
            std::string::npos);
  // A sentence giving the centre as the only placement must not appear anywhere in the guide.
  EXPECT_EQ(guide.find("picture's `x` and `y` are its centre."), std::string::npos);
}

TEST(McpTools, ListRunsThePresenceStepOnceAndListsAll41) {
  McpInstall install;
  FakeApp app(install.socket_path());
  McpSession session(install.options());
  // The client name passed here is the one the presence hello must carry.
  session.initialize("2025-11-25", "claude-code");
  Json list = session.request(1, "tools/list");
  ASSERT_EQ(list["result"]["tools"].size(), 41u);
  Json first = list["result"]["tools"][0];
  EXPECT_EQ(first["name"], "kestrovia_status");
  EXPECT_EQ(
      first["annotations"],
      (Json{{"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}, {"readOnlyHint", true}}));
  // Index 40 is the last of the 41 tools.
  EXPECT_EQ(list["result"]["tools"][40]["name"], "set_teleprompter");
  EXPECT_TRUE(first["outputSchema"].is_object());
  // tools/list ran the presence step once, which means one hello on one held connection.
  ASSERT_EQ(app.presence_hellos(), 1);
  auto hello = app.seen()[0].hello;
  EXPECT_EQ(hello->hello.client, "claude-code");
  EXPECT_EQ(hello->hello.client_version, "1.2.3");
  // The session identifier in the hello must pass common::valid_session.
  EXPECT_TRUE(hello->hello.session && common::valid_session(*hello->hello.session));
  // The held connection is alive: the second list opens nothing.
  session.request(2, "tools/list");
  EXPECT_EQ(app.presence_hellos(), 1);
  // The application dropped it: the next step opens a new one.
  // Its end reads at once on the step's side, which looks before it goes on.
  app.drop_presence();
  // After drop_presence, the next tools/list must open a second presence connection.
  session.request(3, "tools/list");
  EXPECT_EQ(app.presence_hellos(), 2);
}

TEST(McpTools, ListIsAnsweredWhenNothingListens) {
  McpInstall install;
  McpSession session(install.options());
  session.initialize();
  // Listing needs no application: with nothing on the socket, all 41 tools are still returned.
  EXPECT_EQ(session.request(1, "tools/list")["result"]["tools"].size(), 41u);
}

TEST(McpTools, CallIsForwardedAndItsAnswerConformed) {
  McpInstall install;
  FakeApp app(install.socket_path());
  // The answer holds an extra member, secret. The server keeps only the known members, both in the
  // structured content and in the text.
  app.answer_jobs(FakeApp::answer({{"version", "1.0"},
                                   {"enabled", true},
                                   {"screenRecording", true},
                                   {"problems", Json::array()},
                                   {"follow_system_accent", false},
                                   {"include_own_windows", false},
                                   {"secret", "dropped"}}));
  McpSession session(install.options());
  session.initialize("2025-11-25", "claude-code");
  // std::nullopt sends the call without an arguments member, yet the job still carries args as an
  // empty object.
  Json result = session.call(5, "kestrovia_status", std::nullopt);
  EXPECT_EQ(result["isError"], false);
  EXPECT_FALSE(result["structuredContent"].contains("secret"));
  // The text is the structured content serialised, with its keys in sorted order.
  EXPECT_EQ(result_text(result),
            R"({"enabled":true,"follow_system_accent":false,"include_own_windows":false,"problems":[],)"
            R"("screenRecording":true,"version":"1.0"})");
  ASSERT_EQ(result["content"].size(), 1u);
  // Waits for the fake's connection thread to finish before reading what it recorded.
  ASSERT_TRUE(app.wait_jobs_done(1));
  auto seen = app.seen();
  auto job = std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.job.has_value(); });
  ASSERT_NE(job, seen.end());
  // The job is numbered by the server, not named after the request's id.
  EXPECT_EQ(job->job_line, R"({"id":"1","tool":"kestrovia_status","args":{}})");
  // A job connection's hello asks for no watch and leaves the watch member out altogether.
  EXPECT_FALSE(job->hello->watch);
  EXPECT_EQ(job->hello_line.find("\"watch\""), std::string::npos);
  EXPECT_EQ(job->hello->hello.client, "claude-code");
  // The presence connection was opened for this call too.
  EXPECT_EQ(app.presence_hellos(), 1);

  // A client description in _meta takes the place of initialize's. A request id longer than a job id may be
  // is answered all the same.
  const std::string long_id(200, 'A');
  // The 200-character string id is longer than a job id may be. The job still goes out, numbered
  // "2" by the server.
  session.send(
      {{"jsonrpc", "2.0"},
       {"id", long_id},
       {"method", "tools/call"},
       {"params",
        {{"name", "kestrovia_status"},
         {"arguments", Json::object()},
         {"_meta",
          {{"io.modelcontextprotocol/clientInfo", {{"name", "other"}, {"version", "2"}, {"title", "Other"}}}}}}}});
  // Reads lines until the one answering the long id, skipping anything else the server writes.
  for (;;) {
    auto m = session.next();
    ASSERT_TRUE(m);
    if (m->value("id", Json()) != long_id) continue;
    EXPECT_EQ((*m)["result"]["isError"], false) << m->dump();
    break;
  }
  ASSERT_TRUE(app.wait_jobs_done(2));
  seen = app.seen();
  auto other = std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.job && s.job->id == "2"; });
  ASSERT_NE(other, seen.end());
  EXPECT_EQ(other->hello->hello.client, "other");
  EXPECT_EQ(other->hello->hello.client_title, "Other");
  // After the call with another client description, two presence hellos have been seen.
  EXPECT_EQ(app.presence_hellos(), 2);
}

TEST(McpTools, AnImageComesSecond) {
  McpInstall install;
  FakeApp app(install.socket_path());
  // The fake attaches this image string to every result it writes.
  app.answer_jobs(FakeApp::answer({{"id", "s1"}, {"files", Json::array()}}, "/9j/AAAA"));
  McpSession session(install.options());
  session.initialize();
  Json result = session.call(1, "capture_screenshot", Json{{"target", {{"kind", "display"}, {"id", 1}}}});
  ASSERT_EQ(result["content"].size(), 2u) << result.dump();
  // The image follows the text as a second content item, marked as JPEG.
  EXPECT_EQ(result["content"][1], (Json{{"data", "/9j/AAAA"}, {"mimeType", "image/jpeg"}, {"type", "image"}}));
}

TEST(McpTools, UnknownToolsNeverReachTheApplication) {
  McpInstall install;
  FakeApp app(install.socket_path());
  McpSession session(install.options());
  session.initialize();
  // Tool names must match exactly, case included. Each of these gets -32602, and no connection is
  // opened for it.
  for (const char* name : {"KESTROVIA_STATUS", "Kestrovia_status", "nothing"}) {
    Json answer = session.request(1, "tools/call", {{"name", name}});
    EXPECT_EQ(error_of(answer)["code"], -32602);
    EXPECT_EQ(error_of(answer)["message"], "Unknown Kestrovia tool");
  }
  // The fake recorded no connection at all, not even a presence hello.
  EXPECT_TRUE(app.seen().empty());
}

// Each case: what the application writes after the job line, and the text the assistant reads.
TEST(McpTools, AnswersAndFailuresOfTheApplication) {
  // Each case gives the fake's reply, the text expected, and whether the result is an error. Every
  // case calls pointer_hint.
  struct Case {
    std::string name;
    std::function<void(testing::FakeConnection&, const common::Job&)> answer;
    std::string text;
    bool is_error = true;
  };
  // Makes a handler that writes the given text as it is, with or without a line feed.
  auto line = [](std::string text) {
    return [text](testing::FakeConnection& c, const common::Job&) { c.write(text); };
  };
  // Padding sized so the answer line, line feed included, is exactly 1048576 bytes: the frame with
  // an empty p, plus the padding. The next case adds one x to pass that size.
  std::string big_padding(1'048'576 - std::string(R"({"id":"1","image":null,"result":{"kept":true,"p":""}})"
                                                  "\n")
                                          .size(),
                          'x');
  // An empty or all-space message falls back to the code's default text. A non-blank message is
  // kept as it came, leading space included, and an unknown code becomes failed. A wrong id,
  // progress alongside a result, an array or null result, a missing line feed, invalid UTF-8, or
  // an oversized line all read as unreadable. Closing reads as stopped answering, and a missing
  // required member gives the different-versions text.
  std::vector<Case> cases = {
      {"error with empty message",
       line(R"({"error":{"code":"busy","message":""},"id":"1"})"
            "\n"),
       "Kestrovia is busy with another capture. Try again when it has finished. (code: busy)"},
      {"error of spaces",
       line(R"({"error":{"code":"off","message":"   "},"id":"1"})"
            "\n"),
       std::string(common::failure_default_text(common::FailureKind::Off)) + " (code: off)"},
      {"message kept as it came",
       line(R"({"error":{"code":"invalid","message":" x"},"id":"1"})"
            "\n"),
       " x (code: invalid)"},
      {"unknown code",
       line(R"({"error":{"code":"weird","message":"m"},"id":"1"})"
            "\n"),
       "m (code: failed)"},
      {"another id",
       line(R"({"id":"2","image":null,"result":{"kept":true}})"
            "\n"),
       kUnreadable},
      {"progress and result",
       line(R"({"id":"1","progress":"p","result":{"kept":true}})"
            "\n"),
       kUnreadable},
      {"result an array",
       line(R"({"id":"1","image":null,"result":[]})"
            "\n"),
       kUnreadable},
      {"result null",
       line(R"({"id":"1","result":null})"
            "\n"),
       kUnreadable},
      {"no line feed", line(R"({"id":"1","image":null,"result":{"kept":true}})"), kUnreadable},
      {"not UTF-8", line("{\"id\":\"1\",\"image\":null,\"result\":{\"kept\":true,\"x\":\"\xff\"}}\n"), kUnreadable},
      {"closed after the job", line(""), kStoppedAnswering},
      {"required member missing",
       line(R"({"id":"1","image":null,"result":{}})"
            "\n"),
       "Kestrovia answered in a form this connection does not know: Kestrovia and the assistant's Kestrovia "
       "connection are from different versions. Ask the person to restart this assistant so it reconnects to the "
       "Kestrovia they have now. (code: failed)"},
      {"a line of exactly 1 MiB",
       line(R"({"id":"1","image":null,"result":{"kept":true,"p":")" + big_padding + "\"}}\n"), R"({"kept":true})",
       false},
      {"a line one byte longer",
       line(R"({"id":"1","image":null,"result":{"kept":true,"p":")" + big_padding + "x\"}}\n"), kUnreadable},
  };
  McpInstall install;
  for (const Case& c : cases) {
    // A fresh fake for each case on the same socket path; each one is destroyed at the end of its
    // iteration.
    FakeApp app(install.socket_path());
    app.answer_jobs(c.answer);
    McpSession session(install.options());
    session.initialize();
    Json result = session.call(1, "pointer_hint", Json{{"x", 1}, {"y", 2}, {"kind", "move"}});
    EXPECT_EQ(result["isError"], c.is_error) << c.name;
    EXPECT_EQ(result_text(result), c.text) << c.name;
    // Structured content is present exactly when the result is not an error.
    EXPECT_EQ(result.contains("structuredContent"), !c.is_error) << c.name;
  }
}

TEST(McpTools, HelloRefusals) {
  McpInstall install;
  struct Case {
    std::string reply;
    std::string text;
  };
  // The fake writes these lines instead of its acceptance: an error inside an accepted hello,
  // version 2, ok false with and without an error, and a line that is not JSON.
  for (const Case& c : std::vector<Case>{
           {R"({"v":3,"ok":true,"app":"1","error":{"code":"busy"}})"
            "\n",
            "Kestrovia is busy with another capture. Try again when it has finished. (code: busy)"},
           {R"({"v":2,"ok":true,"app":"1"})"
            "\n",
            "Kestrovia was updated. Restart this assistant's connection to Kestrovia (or the assistant) and try "
            "again. (code: failed)"},
           {R"({"v":3,"ok":false,"app":"1"})"
            "\n",
            "Kestrovia could not do that. (code: failed)"},
           {R"({"v":3,"ok":false,"app":"1","error":{"code":"consent","message":""}})"
            "\n",
            "The person did not allow this assistant to use Kestrovia. (code: consent)"},
           {"nonsense\n", kUnreadable},
       }) {
    FakeApp app(install.socket_path());
    app.reply_to_hello(c.reply);
    McpSession session(install.options());
    session.initialize();
    EXPECT_EQ(result_text(session.call(1, "list_targets")), c.text) << c.reply;
  }
}

TEST(McpTools, ProgressIsForwardedOnlyWithAToken) {
  McpInstall install;
  FakeApp app(install.socket_path());
  app.answer_jobs([](testing::FakeConnection& c, const common::Job& job) {
    // Three progress lines, then the result, all on the job connection.
    for (const char* text : {"Rendering", "Waiting for Kestrovia", "Saving"})
      c.write(*common::encode_progress(job.id, text));
    c.write(*common::encode_result(job.id, std::nullopt,
                                   {{"id", "r"}, {"path", "/x.mp4"}, {"bytes", 1}, {"width", 2}, {"height", 3}}));
  });
  McpSession session(install.options());
  session.initialize();
  // With a progress token, each progress line becomes one notification carrying that token and the
  // line's text.
  Json result = session.call(1, "export_recording", Json{{"id", "r"}}, Json{{"progressToken", "tok"}});
  EXPECT_EQ(result["isError"], false) << result.dump();
  ASSERT_EQ(session.notifications.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(session.notifications[i]["method"], "notifications/progress");
    EXPECT_EQ(session.notifications[i]["params"]["progressToken"], "tok");
    // progress counts 1, 2, 3 in the order the lines came.
    EXPECT_EQ(session.notifications[i]["params"]["progress"], i + 1);
  }
  EXPECT_EQ(session.notifications[1]["params"]["message"], "Waiting for Kestrovia");
  session.notifications.clear();
  // The same call without a token must send no notifications.
  session.call(2, "export_recording", Json{{"id", "r"}});
  EXPECT_TRUE(session.notifications.empty());
}

TEST(McpTools, RequestLimitIsCheckedBeforeAnythingRuns) {
  McpInstall install;
  FakeApp app(install.socket_path());
  app.answer_jobs(FakeApp::answer({{"open", false}, {"speed", 100}, {"text_size", 30}, {"script_length", 0}}));
  McpSession session(install.options());
  session.initialize();
  // frame is the job line with an empty script. exact therefore makes the whole job line exactly
  // kRequestLineLimit bytes long, and one more character must be refused.
  std::string frame = R"({"id":"1","tool":"set_teleprompter","args":{"script":""}})"
                      "\n";
  std::string exact(common::kRequestLineLimit - frame.size(), 'a');
  Json fits = session.call(1, "set_teleprompter", Json{{"script", exact}});
  EXPECT_EQ(fits["isError"], false) << result_text(fits);
  Json too_big = session.call(1, "set_teleprompter", Json{{"script", exact + "a"}});
  EXPECT_EQ(result_text(too_big), "Kestrovia requests must fit within 512 KB. (code: invalid)");
  // The refusal comes before any connection is opened, so only the first call reached the fake.
  EXPECT_EQ(app.job_connections(), 1);
}

TEST(McpTools, ALineNeverWaitsLongerThanTheLineTimeout) {
  McpInstall install;
  FakeApp app(install.socket_path());
  // The handler never writes. With line_timeout at 300 ms, the call gives up with the
  // stopped-answering text instead of waiting out the handler's 10 s.
  app.answer_jobs([](testing::FakeConnection& c, const common::Job&) { c.wait_closed(10s); });
  auto options = install.options();
  options.timing.line_timeout = 300ms;
  McpSession session(options);
  session.initialize();
  EXPECT_EQ(result_text(session.call(1, "list_targets")), kStoppedAnswering);
}

TEST(McpTools, ACancelledCallIsDroppedWithItsConnection) {
  McpInstall install;
  FakeApp app(install.socket_path());
  std::atomic<bool> closed{false};
  std::atomic<bool> arrived{false};
  // Cancelling request 4 after its job has arrived must close the job connection, which the
  // handler records, and no answer for 4 may be sent.
  app.answer_jobs([&](testing::FakeConnection& c, const common::Job&) {
    arrived = true;
    closed = c.wait_closed(30s);
  });
  McpSession session(install.options());
  session.initialize();
  session.send({{"jsonrpc", "2.0"}, {"id", 4}, {"method", "tools/call"}, {"params", {{"name", "list_targets"}}}});
  // The job has reached the application before the cancellation.
  ASSERT_TRUE(testing::eventually([&] { return arrived.load(); }));
  session.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 4}}}});
  // The handler's thread ending counts as one job done, and closed was set before it ended.
  ASSERT_TRUE(app.wait_jobs_done(1));
  EXPECT_TRUE(closed);
  EXPECT_EQ(session.request(5, "ping")["id"], 5);
  // Ping 5 has already been answered, so any further line would have to be an answer to the
  // cancelled request.
  EXPECT_FALSE(session.next(200ms)) << "a cancelled request is not answered";
}

TEST(McpStart, TheApplicationIsStartedInTheBackgroundWhenNothingListens) {
  McpInstall install;
  auto args_file = install.root() / "started-with";
  install.stand_in_app(args_file);
  // The stand-in records how it was started; the test then plays the application coming up.
  std::unique_ptr<FakeApp> app;
  std::thread starter([&] {
    testing::eventually([&] { return std::filesystem::exists(args_file); });
    app = std::make_unique<FakeApp>(install.socket_path());
    app->answer_jobs(FakeApp::answer({{"displays", Json::array()}, {"windows", Json::array()}}));
  });
  McpSession session(install.options());
  session.initialize();
  Json result = session.call(1, "list_targets");
  // Joined before app is read, because the thread is the one that assigns it.
  starter.join();
  EXPECT_EQ(result["isError"], false) << result_text(result);
  EXPECT_EQ(testing::read_text(args_file), "--background\n");
  // Connected, the call opened its presence connection before its own hello.
  EXPECT_EQ(app->presence_hellos(), 1);
}

// What the stand-in saw when it was started: its working folder and its environment.
struct StartedWith {
  std::string cwd;
  std::map<std::string, std::string> env;
};

// Runs one tool call that starts the stand-in; the test plays the application coming up once the stand-in
// has told its surroundings.
std::optional<StartedWith> start_through_a_call(const McpInstall& install, mcp::Options options) {
  auto told = install.root() / "told";
  install.stand_in_app_telling_env(told);
  options.timing.app_start_deadline = 30s;
  std::unique_ptr<FakeApp> app;
  std::atomic<bool> done = false;
  std::thread starter([&] {
    while (!done && !std::filesystem::exists(told)) std::this_thread::sleep_for(5ms);
    if (done) return;
    app = std::make_unique<FakeApp>(install.socket_path());
    app->answer_jobs(FakeApp::answer({{"displays", Json::array()}, {"windows", Json::array()}}));
  });
  McpSession session(options);
  session.initialize();
  Json result = session.call(1, "list_targets", Json::object());
  done = true;
  starter.join();
  EXPECT_EQ(result["isError"], false) << result_text(result);
  if (!std::filesystem::exists(told)) return std::nullopt;
  StartedWith out;
  std::istringstream lines(testing::read_text(told));
  // Each line is split at its first '=', so values may contain '='. For example,
  // "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4242/bus" gives the name
  // DBUS_SESSION_BUS_ADDRESS. The line starting cwd= goes to cwd instead.
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (line.starts_with("cwd=")) {
      out.cwd = line.substr(4);
    } else {
      out.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

TEST(McpStart, TheApplicationStartsInTheDesktopSessionNotInTheClientsSurroundings) {
  // The client passed only its narrow set, and the server runs in a folder and with variables of the
  // client's own; the session (the user's service manager) knows the display and the runtime folder.
  McpInstall install;
  auto options = install.options();
  // The client's environment holds only these four variables.
  options.env.client = {{"PATH", "/usr/bin:/bin"}, {"USER", "someone"}, {"LOGNAME", "someone"}, {"SHELL", "/bin/sh"}};
  // An owner-only folder named after the effective uid under runtime_parent, which the session
  // hook must be asked about.
  std::filesystem::create_directories(install.root() / "parent" / std::to_string(::geteuid()));
  ::chmod((install.root() / "parent" / std::to_string(::geteuid())).c_str(), 0700);
  options.env.runtime_parent = install.root() / "parent";
  std::string asked_runtime;
  // The hook plays the user's service manager, and its values override the client's.
  options.env.session = [&](const std::string& runtime, std::chrono::milliseconds limit) {
    asked_runtime = runtime;
    EXPECT_GT(limit.count(), 0);
    return std::optional<mcp::EnvMap>(mcp::EnvMap{{"DISPLAY", ":7"},
                                                  {"XAUTHORITY", "/home/someone/.Xauthority"},
                                                  {"XDG_RUNTIME_DIR", "/run/user/4242"},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/4242/bus"},
                                                  {"USER", "session-user"}});
  };
  ::setenv("KESTROVIA_CLIENT_ONLY", "from the client", 1);
  auto started = start_through_a_call(install, options);
  ::unsetenv("KESTROVIA_CLIENT_ONLY");
  ASSERT_TRUE(started);
  EXPECT_EQ(asked_runtime, (install.root() / "parent" / std::to_string(::geteuid())).string())
      << "the manager is looked for in the user's runtime folder";
  EXPECT_EQ(started->env["DISPLAY"], ":7");
  EXPECT_EQ(started->env["XAUTHORITY"], "/home/someone/.Xauthority");
  EXPECT_EQ(started->env["XDG_RUNTIME_DIR"], "/run/user/4242");
  EXPECT_EQ(started->env["DBUS_SESSION_BUS_ADDRESS"], "unix:path=/run/user/4242/bus");
  EXPECT_EQ(started->env["USER"], "session-user") << "the session's own value wins";
  EXPECT_EQ(started->env["LOGNAME"], "someone") << "the client's where the session says nothing";
  EXPECT_EQ(started->env["HOME"], install.root().string());
  EXPECT_EQ(started->cwd, install.root().string()) << "started in the home folder";
  // The socket's place is the server's, so the copy listens where the server looks.
  EXPECT_EQ(started->env["XDG_DATA_HOME"], (install.root() / "data").string());
  EXPECT_EQ(started->env["TMPDIR"], (install.root() / "tmp").string());
  EXPECT_FALSE(started->env.contains("KESTROVIA_CLIENT_ONLY"));
  EXPECT_FALSE(started->env.contains("TERM"));
}

// The session hook returns nothing, so the runtime folder falls back to the one under
// runtime_parent, and DISPLAY falls back to the client's :3.
TEST(McpStart, WithoutAServiceManagerTheRuntimeFolderAndTheClientsDisplayServe) {
  McpInstall install;
  auto options = install.options();
  auto runtime = install.root() / "parent" / std::to_string(::geteuid());
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  options.env.runtime_parent = install.root() / "parent";
  options.env.client = {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", ":3"}};
  options.env.session = [](const std::string&, std::chrono::milliseconds) { return std::optional<mcp::EnvMap>(); };
  auto started = start_through_a_call(install, options);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->env["DISPLAY"], ":3");
  EXPECT_EQ(started->env["XDG_RUNTIME_DIR"], runtime.string());
}

TEST(McpStart, WithoutADesktopDisplayNothingIsStarted) {
  McpInstall install;
  auto started = install.root() / "started";
  install.stand_in_app(started);
  auto options = install.options();
  // The session gives an empty DISPLAY. The second pass removes the hook altogether, and both
  // passes must end with the no-desktop text.
  options.env.session = [](const std::string&, std::chrono::milliseconds) {
    return std::optional<mcp::EnvMap>(mcp::EnvMap{{"XDG_RUNTIME_DIR", "/run/user/4242"}, {"DISPLAY", ""}});
  };
  for (bool manager : {true, false}) {
    if (!manager) options.env.session = nullptr;
    McpSession session(options);
    session.initialize();
    EXPECT_EQ(result_text(session.call(1, "list_targets")),
              "Kestrovia could not be started: no desktop session was found for its windows. Ask the person to open "
              "Kestrovia. (code: failed)");
  }
  EXPECT_FALSE(std::filesystem::exists(started)) << "a copy without a display would never answer";
}

TEST(McpStart, FailuresToFindOrStartTheApplication) {
  {
    // Started, but it never listens (AI Assistants off): the "off" text once the deadline passes.
    McpInstall install;
    install.stand_in_app(install.root() / "started");
    auto options = install.options();
    options.timing.app_start_deadline = 400ms;
    McpSession session(options);
    session.initialize();
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(result_text(session.call(1, "list_targets")),
              std::string(common::failure_default_text(common::FailureKind::Off)) + " (code: off)");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  }
  {
    // No program to start.
    McpInstall install;
    McpSession session(install.options());
    session.initialize();
    EXPECT_EQ(result_text(session.call(1, "list_targets")), kNotStarted);
  }
  {
    // No metadata beside the program: nothing is run.
    McpInstall install;
    auto args_file = install.root() / "started";
    install.stand_in_app(args_file);
    std::filesystem::remove(install.program_dir() / mcp::kAppMetadataFile);
    McpSession session(install.options());
    session.initialize();
    EXPECT_EQ(result_text(session.call(1, "list_targets")), kNotStarted);
    EXPECT_FALSE(std::filesystem::exists(args_file));
  }
  {
    // No HOME and no XDG_DATA_HOME: no socket path.
    McpInstall install;
    auto options = install.options();
    // With neither variable set, the server has no place for the socket and reports that it could
    // not start the application.
    options.env.home.reset();
    options.env.xdg_data_home.reset();
    McpSession session(options);
    session.initialize();
    EXPECT_EQ(result_text(session.call(1, "list_targets")), kNotStarted);
  }
}

TEST(McpStart, ASocketInAFolderOthersCanReachIsNotTrusted) {
  // Socket folders open to group or others, 0755 and 0770, are refused with the not-started text
  // before any connection is made.
  for (mode_t mode : {0755, 0770}) {
    McpInstall install;
    FakeApp app(install.socket_path(), mode);
    app.answer_jobs(FakeApp::answer({{"displays", Json::array()}, {"windows", Json::array()}}));
    McpSession session(install.options());
    session.initialize();
    EXPECT_EQ(result_text(session.call(1, "list_targets")), kNotStarted) << std::oct << mode;
    EXPECT_TRUE(app.seen().empty());
  }
  // A symbolic link in the folder's place is not the user's own folder either.
  McpInstall install;
  auto real = install.root() / "elsewhere";
  std::filesystem::create_directories(real);
  ::chmod(real.c_str(), 0700);
  std::string path = install.socket_path();
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // The socket folder's path is a symlink to an owner-only folder. The fake listens at the real
  // place, yet the server still refuses it.
  std::filesystem::create_symlink(real, folder);
  FakeApp app((real / "ai.sock").string());
  McpSession session(install.options());
  session.initialize();
  EXPECT_EQ(result_text(session.call(1, "list_targets")), kNotStarted);
  EXPECT_TRUE(app.seen().empty());
}

}  // namespace
}  // namespace kestrovia
