// The pure parts of the bridge: client identification, the reply fences and the job queue.
#include <gtest/gtest.h>

#include "ai_bridge/failure_sentences.h"
#include "ai_bridge/fences.h"
#include "ai_bridge/identity.h"
#include "ai_bridge/job_queue.h"

namespace kestrovia::ai_bridge {
namespace {

// Each row pairs a raw client string with the expected id, display name and usage bucket. Known
// assistants are expected under several spellings and with extra text such as a version or "foo".
// Near misses such as "Zebra", "Codex CLI" or "Claude-Desktop-Beta" fall to "other" with an id of
// their own, blank or control-only input becomes "unknown", and a 60-character name is cut to 40
// in both id and name.
TEST(ClientIdentity, KnownClientsAndCleanedNames) {
  struct Case {
    std::string in, id, name, usage;
  };
  // Not const, because the case-mapping rows are appended below.
  std::vector<Case> cases = {
      {"Claude Code", "claude-code", "Claude Code", "claude_code"},
      {"claude_code", "claude-code", "Claude Code", "claude_code"},
      {"claude-code 1.0.3", "claude-code", "Claude Code", "claude_code"},
      {"claude ai", "claude-ai", "Claude Desktop", "claude_desktop"},
      {"Claude-Desktop-Beta", "claude-desktop-beta", "Claude-Desktop-Beta", "other"},
      {"Codex MCP Client", "codex-mcp-client", "Codex", "codex"},
      {"Codex CLI", "codex-cli", "Codex CLI", "other"},
      {"Visual Studio Code", "vscode", "VS Code", "vscode"},
      {"Visual Studio Code - Insiders", "visual-studio-code---insiders", "Visual Studio Code - Insiders", "other"},
      {"PyCharm", "jetbrains", "JetBrains IDE", "jetbrains"},
      {"clinefoo", "cline", "Cline", "cline"},
      {"zedd", "zed", "Zed", "zed"},
      {"Zebra", "zebra", "Zebra", "other"},
      {"", "unknown", "Unknown assistant", "other"},
      {" \t\x01 ", "unknown", "Unknown assistant", "other"},
      {"  My Tool  ", "my-tool", "My Tool", "other"},
      {"My_Tool", "my-tool", "My_Tool", "other"},
      {"\xE2\x80\xAE"
       "Cursor",
       "cursor", "Cursor", "cursor"},
      {std::string(60, 'a'), std::string(40, 'a'), std::string(40, 'a'), "other"},
      {"\xC4\xB0z", "i\xCC\x87z", "\xC4\xB0z", "other"},
  };
  // Every script's capitals, through the full Unicode mapping: the same assistant spelled in another case
  // is the same client.
  const std::pair<std::string, std::string> lower[] = {
      {"\xC5\xB8", "\xC3\xBF"},                                                  // Ÿ ÿ
      {"\xC7\x84", "\xC7\x86"},                                                  // Ǆ ǆ
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},                  // ＡＢ ａｂ
      {"\xCE\x86\xCE\x88", "\xCE\xAC\xCE\xAD"},                                  // ΆΈ άέ
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // ẞ ß
      {"\xD4\xB1", "\xD5\xA1"},                                                  // Ա ա
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0"},                                          // Ꭰ ꭰ
      {"\xE2\x85\xAB", "\xE2\x85\xBB"},                                          // Ⅻ ⅻ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ οδος, final sigma
  };
  // The id expects "tool-" followed by the lowercase form, while the name keeps the capitals as
  // given, so only the id is folded.
  for (const auto& [upper, expected] : lower) {
    cases.push_back({"Tool " + upper, "tool-" + expected, "Tool " + upper, "other"});
  }
  // Each input is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) {
    auto id = consent_client_kind(c.in);
    EXPECT_EQ(id.id, c.id) << c.in;
    EXPECT_EQ(id.name, c.name) << c.in;
    EXPECT_EQ(id.usage, c.usage) << c.in;
  }
}

TEST(Fences, TheSchemaWalkKeepsOnlyWhatTheSchemaNames) {
  Json schema = Json::parse(R"({"type":"object","properties":{
      "n":{"type":"integer"},"s":{"type":"string","enum":["a","b"]},
      "l":{"type":"array","items":{"type":"number"}},
      "u":{"anyOf":[{"type":"string"},{"type":"boolean"}]}},"required":["n"]})");
  // The input's "extra" key, which the schema does not name, is expected to be dropped, and the
  // kept keys stay in the order they were given.
  auto cleaned = fence_check_schema(schema, Json::parse(R"({"n":3,"s":"a","l":[1,2.5],"u":true,"extra":{}})"));
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->dump(), R"({"n":3,"s":"a","l":[1,2.5],"u":true})");
  // In turn these lack the required n, give 3.0 where an integer is wanted, use a value outside
  // the enum, put a string in the number array, give 1 where only string or boolean fit, and send
  // an array in place of the object.
  for (const char* bad :
       {R"({"s":"a"})", R"({"n":3.0})", R"({"n":3,"s":"c"})", R"({"n":3,"l":["x"]})", R"({"n":3,"u":1})", R"([])"}) {
    EXPECT_FALSE(fence_check_schema(schema, Json::parse(bad))) << bad;
  }
  // An array schema that names no items accepts only the empty array.
  EXPECT_FALSE(fence_check_schema(Json::parse(R"({"type":"array"})"), Json::parse("[1]")));
  EXPECT_TRUE(fence_check_schema(Json::parse(R"({"type":"array"})"), Json::array()));
  // A value counts when it contains the secret anywhere, even nested in an array, whereas a key
  // equal to the secret does not.
  EXPECT_FALSE(fence_no_secret(Json::parse(R"({"a":["xx-secret-yy"]})"), {"secret"}));
  EXPECT_TRUE(fence_no_secret(Json::parse(R"({"secret":"no"})"), {"secret"}));
}

// The height and then the width are each written high byte first, so jpeg(1280, 720) writes 0x02
// 0xD0 and then 0x05 0x00.
std::string jpeg(unsigned width, unsigned height) {
  std::string b = "\xFF\xD8";
  b += "\xFF\xE0";
  // The length argument is needed because these bytes include zeros, at which the literal alone
  // would stop.
  b += std::string("\x00\x04\x00\x00", 4);
  b += "\xFF\xC0";
  b += std::string("\x00\x0B\x08", 3);
  b += static_cast<char>(height >> 8);
  b += static_cast<char>(height & 0xFF);
  b += static_cast<char>(width >> 8);
  b += static_cast<char>(width & 0xFF);
  b += std::string("\x01\x01\x11\x00", 4);
  b += "\xFF\xD9";
  return b;
}

// 1280 × 720 passes, while one extra column, a zero width, a stream with no frame data and a
// different file signature are each refused.
TEST(Fences, PicturesMustBeSmallJpegs) {
  EXPECT_TRUE(fence_check_jpeg(jpeg(1280, 720)));
  EXPECT_FALSE(fence_check_jpeg(jpeg(1281, 720)));
  EXPECT_FALSE(fence_check_jpeg(jpeg(0, 720)));
  EXPECT_FALSE(fence_check_jpeg("\xFF\xD8\xFF\xD9"));
  EXPECT_FALSE(fence_check_jpeg("\x89PNG\r\n\x1a\n"));
  std::string no_frame = "\xFF\xD8\xFF\xDA\x00\x02\xFF\xD9";
  EXPECT_FALSE(fence_check_jpeg(no_frame));
}

TEST(FailureSentences, OnlyKnownSentencesPass) {
  EXPECT_TRUE(is_worker_failure_sentence("There is nothing to undo on this screenshot."));
  // The match is exact, so a trailing space is enough to fail.
  EXPECT_FALSE(is_worker_failure_sentence("There is nothing to undo on this screenshot. "));
  EXPECT_FALSE(is_worker_failure_sentence(""));
}

common::Job job(const std::string& tool = "list_targets") {
  return {"wire", tool, Json::object()};
}

common::ClientInfo client() {
  common::ClientInfo c;
  c.client = "x";
  return c;
}

// Enqueueing while closed fails with Off. Once the queue is open, eight jobs are numbered "1" to
// "8" as strings and the ninth is refused as full, and the offer callback runs once for each
// accepted job.
TEST(JobQueue, CapacityNumbersAndClosing) {
  int offered = 0;
  JobQueue queue([&](const WorkerJob&) -> std::optional<Failure> {
    ++offered;
    return std::nullopt;
  });
  EXPECT_EQ(queue.enqueue(job(), client()).error().kind, FailureKind::Off);
  queue.open();
  std::vector<std::shared_ptr<JobChannel>> channels;
  for (int i = 0; i < 8; ++i) {
    auto q = queue.enqueue(job(), client());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->number, std::to_string(i + 1));
    channels.push_back(q->channel);
  }
  auto full = queue.enqueue(job(), client());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "Kestrovia's assistant queue is full. Try again shortly.");
  EXPECT_EQ(offered, 8);

  auto held = queue.take_next();
  ASSERT_TRUE(held);
  // Only one job is handed out at a time, so a second take finds nothing while "1" is held.
  EXPECT_FALSE(queue.take_next());
  // All 70 reports for the held job are accepted, and a report for "2", which is not held, is
  // refused.
  for (int i = 0; i < 70; ++i) EXPECT_TRUE(queue.progress("1", "p"));
  EXPECT_FALSE(queue.progress("2", "p"));
  int progress = 0;
  // Draining stops at the first receive that is not a JobOutcome; only 64 of the 70 reports are
  // expected to reach the channel.
  while (true) {
    auto got = channels[0]->receive(std::chrono::milliseconds(0));
    auto* outcome = std::get_if<JobOutcome>(&got);
    if (!outcome) break;
    ++progress;
  }
  EXPECT_EQ(progress, 64);

  // An empty optional means the finish succeeded, and the next waiting job is offered once more.
  EXPECT_FALSE(queue.finish("1", JobDone{Json::object(), std::nullopt}));
  EXPECT_EQ(offered, 9);  // the next waiting job was offered again
  // Once finished, "1" is no longer held, so a second finish gets a value back.
  EXPECT_TRUE(queue.finish("1", JobDone{}).has_value());

  // Jobs "2" to "8" each receive an Off failure, and afterwards the queue refuses new jobs with
  // Off.
  queue.fail_waiting_jobs();
  for (std::size_t i = 1; i < channels.size(); ++i) {
    auto got = channels[i]->receive(std::chrono::milliseconds(0));
    auto* outcome = std::get_if<JobOutcome>(&got);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<Failure>(*outcome).kind, FailureKind::Off);
  }
  EXPECT_EQ(queue.enqueue(job(), client()).error().kind, FailureKind::Off);
}

TEST(JobQueue, AJobRemovedWithoutAnswerClosesItsChannel) {
  JobQueue queue;
  queue.open();
  auto q = queue.enqueue(job(), client());
  ASSERT_TRUE(q);
  queue.remove_queued(q->number);
  EXPECT_TRUE(std::holds_alternative<JobChannel::Closed>(q->channel->receive(std::chrono::milliseconds(0))));
  EXPECT_TRUE(queue.idle());
}

// The args keys are expected to be sorted bytewise at every depth, "a" before "z" and "b" before
// "y", while the top-level fields keep their own order and the nullopt field of the client info is
// left out.
TEST(JobQueue, WorkerJobsListArgumentsInByteOrder) {
  WorkerJob w{
      "3", "capture_screenshot", Json::parse(R"({"z":1,"a":{"y":2,"b":3}})"), {"c", "s", std::nullopt, "1"}, "c"};
  EXPECT_EQ(worker_job_json(w).dump(), R"({"id":"3","tool":"capture_screenshot","args":{"a":{"b":3,"y":2},"z":1},)"
                                       R"("client":{"client":"c","session":"s","clientVersion":"1"},"assistant":"c"})");
}

}  // namespace
}  // namespace kestrovia::ai_bridge
