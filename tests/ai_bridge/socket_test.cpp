// The assistant socket end to end: a raw line client as kestrovia-mcp, the test as the worker page.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "bridge_fixture.h"
#include "common/socket_path.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// Sixteen connections, each answered and kept open: every slot of the listener is held.
void hold_every_slot(const std::string& socket, std::vector<std::unique_ptr<LineClient>>& held) {
  // Each of the 16 connections sends a watch hello and waits for its answer, so every slot is
  // taken before this returns. A failed ASSERT only leaves this helper, which is why callers wrap
  // it in ASSERT_NO_FATAL_FAILURE.
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<LineClient>(socket));
    held.back()->send(hello_line("zed", "w" + std::to_string(i), true));
    ASSERT_TRUE(held.back()->json());
  }
}

class SocketTest : public BridgeTest {
 protected:
  // Every socket test starts with the bridge listening and AI Assistants enabled.
  void SetUp() override {
    BridgeTest::SetUp();
    start();
    auto on = enable();
    ASSERT_TRUE(on.ok) << on.value.dump();
  }

  // A job connection that has been accepted and has sent its job.
  std::unique_ptr<LineClient> send_job(const std::string& id, const std::string& tool,
                                       const Json& args = Json::object(), const std::string& client = "claude-code",
                                       const std::string& session = "s-1") {
    // Hello and job go in one write, and the hello reply must be ok. The connection is returned
    // open so the test can read progress and the final line later.
    auto c = std::make_unique<LineClient>(socket_path());
    EXPECT_TRUE(c->connected());
    c->send(hello_line(client, session) + job_line(id, tool, args));
    auto reply = c->json();
    EXPECT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : "no reply");
    return c;
  }

  // The next job the worker page is handed, waiting for the connection thread to queue it.
  Json wait_job() {
    Json job = nullptr;
    // If eventually times out, the job stays null, so callers assert is_object before using it.
    eventually([&] { return !(job = next_job()).is_null(); });
    return job;
  }
};

TEST_F(SocketTest, TheSocketIsPrivateAndAtThePrimaryPath) {
  auto expected = (app->home() / ".local/share/com.kestrovia.desktop/ai.sock").string();
  // A long temporary HOME makes the primary path exceed kSocketPathMax; the fallback path is used
  // then, and this test has nothing to check.
  if (expected.size() > common::kSocketPathMax) GTEST_SKIP() << "the temporary HOME is too long for the primary path";
  EXPECT_EQ(socket_path(), expected);
  struct stat st {};
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(common::socket_folder(expected).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto status = app->call("home", "ai_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["enabled"], true);
  EXPECT_EQ(status.value["showPreviews"], true);
  EXPECT_EQ(status.value.begin().key(), "version");

  // Turning AI Assistants off removes the socket file, and ai_status then reports it disabled.
  ASSERT_TRUE(enable(false).ok);
  EXPECT_FALSE(std::filesystem::exists(expected));
  EXPECT_EQ(app->call("home", "ai_status").value["enabled"], false);
}

TEST_F(SocketTest, HelloRefusals) {
  struct Case {
    std::string line;
    std::string code;
    std::string message;
  };
  // A v2 client is told to restart, and 3.0 is not taken as the integer 3. These are invalid:
  // anything after the object on the same line, non-JSON, a session with a slash, an empty session
  // and a top-level watch key. 524,289 bytes with no line feed is over the 512 KiB limit of
  // 524,288.
  std::vector<Case> cases = {
      {R"({"v":2,"hello":{"client":"x"}})"
       "\n",
       "failed", "Kestrovia was updated. Restart your assistant's connection to Kestrovia."},
      {R"({"v":3.0,"hello":{"client":"x"}})"
       "\n",
       "invalid", "Invalid assistant request."},
      {R"({"v":3,"hello":{"client":"x"}} {})"
       "\n",
       "invalid", "Invalid assistant request."},
      {"not json\n", "invalid", "Invalid assistant request."},
      {R"({"v":3,"hello":{"client":"x","session":"a/b"}})"
       "\n",
       "invalid", "Invalid assistant session."},
      {R"({"v":3,"hello":{"client":"x","session":""}})"
       "\n",
       "invalid", "Invalid assistant session."},
      {R"({"v":3,"hello":{"client":"x"},"watch":true})"
       "\n",
       "invalid", ""},
      {std::string(524'289, ' '), "invalid", "Assistant requests must be one JSON line of at most 512 KiB."},
  };
  for (const auto& c : cases) {
    LineClient client(socket_path());
    client.send(c.line);
    auto reply = client.json();
    ASSERT_TRUE(reply) << c.line.substr(0, 80);
    EXPECT_EQ((*reply)["ok"], false) << c.line.substr(0, 80);
    EXPECT_EQ((*reply)["error"]["code"], c.code) << c.line.substr(0, 80);
    EXPECT_EQ((*reply)["error"]["message"], c.message) << c.line.substr(0, 80);
    // Even a refusal starts with v 3 and then ok false, in that order, and the connection is
    // closed after it.
    EXPECT_EQ(reply->dump().substr(0, 15), R"({"v":3,"ok":fal)");
    EXPECT_TRUE(client.closed());
  }
  // A hello of exactly the limit, its line feed included, is read.
  std::string hello = R"({"v":3,"hello":{"client":"x"}})";
  // Padding is the limit minus the hello minus one, so with its line feed the line is exactly
  // 524,288 bytes.
  hello += std::string(524'288 - hello.size() - 1, ' ') + "\n";
  LineClient exact(socket_path());
  exact.send(hello);
  auto reply = exact.json();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
}

TEST_F(SocketTest, JobRefusalsOfTheLine) {
  struct Case {
    std::string job;
    std::string id;
    std::string message;
  };
  // These are refused with their id echoed: an unknown tool, args that are an array or null, an
  // 81-character id and args outside the tool's schema. A job with no args is a malformed request
  // and gets an empty id. An empty job means the write side is shut before any line, and gets the
  // size message.
  std::vector<Case> cases = {
      {job_line("a", "no_such_tool"), "a", "Unknown tool or invalid arguments."},
      {R"({"id":"b","tool":"list_targets","args":[]})"
       "\n",
       "b", "Unknown tool or invalid arguments."},
      {R"({"id":"b","tool":"list_targets","args":null})"
       "\n",
       "b", "Unknown tool or invalid arguments."},
      {job_line(std::string(81, 'x'), "list_targets"), std::string(81, 'x'), "Unknown tool or invalid arguments."},
      // Arguments outside the tool's schema.
      {job_line("d", "list_library", {{"kind", "video"}}), "d", "Unknown tool or invalid arguments."},
      {job_line("e", "reveal_item", {{"id", "a.png"}, {"path", "/tmp/a.png"}}), "e", "Unknown tool or invalid arguments."},
      {R"({"id":"c","tool":"list_targets"})"
       "\n",
       "", "Invalid assistant request."},
      {"", "", "Assistant requests must be one JSON line of at most 512 KiB."},
  };
  for (const auto& c : cases) {
    LineClient client(socket_path());
    client.send(hello_line());
    ASSERT_TRUE(client.json());
    if (c.job.empty()) {
      client.close_write();
    } else {
      client.send(c.job);
    }
    auto reply = client.json();
    ASSERT_TRUE(reply) << c.job;
    // The whole reply is compared, so its keys and their order are checked too.
    EXPECT_EQ(reply->dump(), Json({{"error", {{"code", "invalid"}, {"message", c.message}}}, {"id", c.id}}).dump());
    EXPECT_TRUE(client.closed());
  }
  // None of the refused jobs reached the worker's queue.
  EXPECT_TRUE(next_job().is_null());
}

TEST_F(SocketTest, AJobWithConsentProgressAndAFencedReply) {
  // The first line arrives in the same write as the job: both are read.
  auto client = send_job("call-1", "list_targets");
  // The worker sees its own id 1, not the client's call-1, along with the assistant's display name
  // and the client and session from the hello.
  Json job = wait_job();
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job["id"], "1");
  EXPECT_EQ(job["tool"], "list_targets");
  EXPECT_EQ(job["assistant"], "Claude Code");
  EXPECT_EQ(job["client"], Json({{"client", "claude-code"}, {"session", "s-1"}}));
  // The first job of an unknown client opened exactly one consent dialog and added the client to
  // ai_clients.
  ASSERT_EQ(confirm->asked().size(), 1u);
  EXPECT_EQ(confirm->asked()[0].title, "Allow Claude Code to use Kestrovia?");
  EXPECT_EQ(app->call("settings", "ai_clients").value, Json::parse(R"([{"id":"claude-code","name":"Claude Code"}])"));
  // Allowed once: the next job asks nothing.
  EXPECT_TRUE(app->call("agent", "ai_job_authorize", {{"id", "1"}}).ok);
  EXPECT_EQ(confirm->asked().size(), 1u);

  ASSERT_TRUE(app->call("agent", "ai_job_progress", {{"id", "1"}, {"text", "Looking"}}).ok);
  // A line feed in progress text is refused, so only Looking reaches the client, under the
  // client's own id call-1.
  EXPECT_EQ(app->call("agent", "ai_job_progress", {{"id", "1"}, {"text", "a\nb"}}).error_text(),
            "Invalid progress message.");
  auto progress = client->json();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->dump(), R"({"id":"call-1","progress":"Looking"})");

  Json result = {{"windows", Json::array()}, {"displays", Json::array()}, {"extra", 1}};
  auto answered = reply("1", {{"result", result}});
  ASSERT_TRUE(answered.ok) << answered.value.dump();
  auto final_line = client->line();
  ASSERT_TRUE(final_line);
  // The final line drops the extra key the page added and sets image to null when no picture came.
  // It is also the last line: the connection closes after it.
  EXPECT_EQ(*final_line, R"({"id":"call-1","image":null,"result":{"displays":[],"windows":[]}})");
  EXPECT_TRUE(client->closed());
  // A second reply for the same job is refused and reaches nobody.
  EXPECT_EQ(reply("1", {{"result", result}}).error_text(), "That assistant job is no longer active.");
}

TEST_F(SocketTest, ARefusedAssistantNeverReachesThePage) {
  // The test dialog is set to refuse before the job arrives.
  confirm->answer_with(false);
  auto client = send_job("call-1", "list_targets", Json::object(), "Cursor", "s-9");
  Json job = nullptr;
  // Wait until either a job reaches the worker or the dialog has been shown, then check that no
  // job did.
  eventually([&] { return !(job = next_job()).is_null() || !confirm->asked().empty(); });
  EXPECT_TRUE(job.is_null());
  auto answer = client->json();
  ASSERT_TRUE(answer);
  // A consent refusal carries no message.
  EXPECT_EQ(answer->dump(), R"({"error":{"code":"consent","message":""},"id":"call-1"})");
  // The session stays blocked: its next hello is refused without a dialog.
  LineClient again(socket_path());
  again.send(hello_line("Cursor", "s-9"));
  auto refused = again.json();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], "consent");
  EXPECT_EQ(confirm->asked().size(), 1u);
}

TEST_F(SocketTest, RepliesAreCheckedBeforeTheAssistantSeesThem) {
  struct Case {
    Json metadata;
    std::string picture;
    std::string expected;
  };
  // A page message under failed is blanked, while the known not_found message passes. A message
  // under consent is blanked, and a null result is invalid. A result of the wrong shape is
  // refused, and so is a picture where this tool returns none.
  std::vector<Case> cases = {
      {{{"error", {{"code", "failed"}, {"message", "Made-up words from the page."}}}},
       "",
       R"({"error":{"code":"failed","message":""},"id":"c"})"},
      {{{"error", {{"code", "not_found"}, {"message", "There is nothing to undo on this screenshot."}}}},
       "",
       R"({"error":{"code":"not_found","message":"There is nothing to undo on this screenshot."},"id":"c"})"},
      {{{"error", {{"code", "consent"}, {"message", "There is nothing to undo on this screenshot."}}}},
       "",
       R"({"error":{"code":"consent","message":""},"id":"c"})"},
      {{{"result", nullptr}}, "", R"({"error":{"code":"failed","message":"Invalid assistant reply."},"id":"c"})"},
      {{{"result", {{"displays", "none"}}}},
       "",
       R"({"error":{"code":"failed","message":"Kestrovia refused an unexpected assistant reply."},"id":"c"})"},
      {{{"result", {{"displays", Json::array()}, {"windows", Json::array()}}}},
       "\xFF\xD8\xFF\xD9",
       R"({"error":{"code":"failed","message":"Kestrovia refused an unexpected assistant reply."},"id":"c"})"},
  };
  for (const auto& c : cases) {
    auto client = send_job("c", "list_targets");
    Json job = wait_job();
    ASSERT_TRUE(job.is_object());
    // The reply call itself succeeds in each case; only what reaches the assistant differs.
    auto r = reply(job["id"], c.metadata, c.picture);
    ASSERT_TRUE(r.ok) << r.value.dump();
    auto line = client->line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.expected) << c.metadata.dump();
  }
}

TEST_F(SocketTest, AReplyTooLongForALineReachesTheAssistantAsAFailure) {
  auto client = send_job("big", "capture_screenshot", {{"target", {{"kind", "display"}, {"id", 1}}}});
  Json job = wait_job();
  ASSERT_TRUE(job.is_object());
  // Each part within its own limit, the line over 1 MiB: 500 KB of result and a 400 KB picture in base64.
  std::string picture = "\xFF\xD8";
  while (picture.size() < 400'000) picture += "\xFF\xE1\x27\x12" + std::string(0x2712 - 2, 'a');
  // The length 13 is given because these bytes contain zeros, which would end a plain C string.
  picture += std::string("\xFF\xC0\x00\x0B\x08\x00\x10\x00\x10\x01\x01\x11\x00", 13) + "\xFF\xD9";
  // Base64 turns at least 400,000 bytes into at least 533,336 characters. Adding the
  // 520,000-character id puts the line past 1,048,576 bytes, though each part stays within its own
  // limit.
  Json result = {{"id", std::string(520'000, 'v')}, {"files", Json::array()}};
  auto answered = reply(job["id"], {{"result", result}}, picture);
  ASSERT_TRUE(answered.ok) << answered.value.dump();
  auto line = client->line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"error":{"code":"failed","message":""},"id":"big"})");
  bool recorded = false;
  // The failure is also recorded as an ai_tool_called analytics event with failed in it, so the
  // events are polled until that one shows up.
  eventually([&] {
    auto taken = app->call("home", "analytics_take", {{"max", 100}});
    for (const auto& e : taken.value) {
      if (e.dump().find("ai_tool_called") != std::string::npos && e.dump().find("\"failed\"") != std::string::npos) {
        recorded = true;
      }
    }
    return recorded;
  });
  EXPECT_TRUE(recorded);
}

TEST_F(SocketTest, StoppingAnswersQueuedJobsWithOff) {
  auto client = send_job("q", "list_targets");
  // Disabling only after the queue holds the job makes it a queued job, which stopping must answer
  // with off.
  ASSERT_TRUE(eventually([&] { return !bridge().queue->idle(); }));
  auto off = enable(false);
  ASSERT_TRUE(off.ok) << off.value.dump();
  auto line = client->line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"error":{"code":"off","message":""},"id":"q"})");
}

TEST_F(SocketTest, AGarbageClientCostsOneConnection) {
  // Megabytes without a line feed: refused after the limit, and the application keeps serving others.
  {
    LineClient flood(socket_path());
    // One mebibyte with no line feed is twice the 512 KiB limit.
    std::string chunk(1 << 20, 'x');
    flood.send(chunk);
    auto reply = flood.json();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"]["message"], "Assistant requests must be one JSON line of at most 512 KiB.");
  }
  // A client that goes away before its answer does not end the process.
  {
    LineClient gone(socket_path());
    gone.send(hello_line());
  }
  // After both, a well-behaved client is still answered.
  LineClient ok(socket_path());
  ok.send(hello_line());
  auto reply = ok.json();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
}

TEST_F(SocketTest, ASeventeenthConnectionWaitsForASlot) {
  std::vector<std::unique_ptr<LineClient>> held;
  ASSERT_NO_FATAL_FAILURE(hold_every_slot(socket_path(), held));
  LineClient extra(socket_path());
  extra.send(hello_line());
  // With all 16 slots held, the seventeenth connection gets no line within a second.
  EXPECT_FALSE(extra.line(1s)) << "answered while every slot was held";
  // Once a held connection ends, the waiting one takes its slot and is answered.
  held.pop_back();
  auto admitted = extra.json();
  ASSERT_TRUE(admitted);
  EXPECT_EQ((*admitted)["ok"], true);
}

TEST_F(SocketTest, SilentConnectionsHoldNoSlot) {
  // More connections that say nothing than there are slots: a live call still goes through at once.
  std::vector<std::unique_ptr<LineClient>> silent;
  // Twenty connections against 16 slots: if silence took a slot, the live job below would have to
  // wait.
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<LineClient>(socket_path()));
    ASSERT_TRUE(silent.back()->connected());
  }
  auto client = send_job("live", "list_targets");
  Json job = wait_job();
  ASSERT_TRUE(job.is_object());
  ASSERT_TRUE(reply(job["id"], {{"result", {{"displays", Json::array()}, {"windows", Json::array()}}}}).ok);
  // The final line carries the client's id live and no picture.
  EXPECT_EQ(client->line(), R"({"id":"live","image":null,"result":{"displays":[],"windows":[]}})");
  // A silent connection that speaks up late is served like any other.
  silent.front()->send(hello_line());
  auto late = silent.front()->json();
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["ok"], true);
}

// The worker page answering every job it is handed, on a thread of its own, until told to stop.
class EchoWorker {
 public:
  EchoWorker(TestApp& app, std::function<Json()> next_job, std::function<CallResult(const std::string&)> answer)
      : thread_([this, &app, next_job, answer] {
          while (!stop_.load()) {
            auto told = jobs_told(app);
            Json job = next_job();
            if (job.is_object()) {
              answer(job["id"].get<std::string>());
              continue;
            }
            app.wait_for_event("agent", "ai://job", told + 1, 200ms);
          }
        }) {}
  ~EchoWorker() {
    stop_ = true;
    thread_.join();
  }

 private:
  static std::size_t jobs_told(TestApp& app) {
    std::size_t n = 0;
    for (const auto& e : app.events("agent")) n += e.name == "ai://job" ? 1 : 0;
    return n;
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SocketTest, TwoAssistantsWithFourCallsInFlightEachAreAllAnswered) {
  constexpr int kCallsPerThread = 25;  // 2 assistants x 4 threads x 25 = 200 calls
  struct Assistant {
    std::string client;
    std::string session;
  };
  const std::vector<Assistant> assistants = {{"claude-code", "a-1"}, {"cursor", "b-1"}};
  // Each assistant first holds a watch connection. With these 2 and the 8 caller threads, at most
  // 10 connections are open at once, under the 16 slots.
  std::vector<std::unique_ptr<LineClient>> presence;
  for (const auto& a : assistants) {
    presence.push_back(std::make_unique<LineClient>(socket_path()));
    presence.back()->send(hello_line(a.client, a.session, true));
    ASSERT_TRUE(presence.back()->json());
  }
  // The worker answers every job with an empty target list, the result shape list_targets accepts.
  EchoWorker worker(*app, [this] { return next_job(); },
                    [this](const std::string& id) {
                      return reply(id, {{"result", {{"displays", Json::array()}, {"windows", Json::array()}}}});
                    });
  std::atomic<int> answered{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> callers;
  for (const auto& a : assistants) {
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, a, t] {
        for (int i = 0; i < kCallsPerThread; ++i) {
          // The id names assistant, thread and call, so a final line under the wrong id is caught.
          std::string id = a.session + "-" + std::to_string(t) + "-" + std::to_string(i);
          LineClient c(socket_path());
          c.send(hello_line(a.client, a.session) + job_line(id, "list_targets"));
          std::string outcome = "no hello reply";
          if (auto hello = c.json(); hello && (*hello)["ok"] == true) {
            outcome = "no final line";
            // Progress lines are skipped. The outcome is empty only when the first other line has
            // a result under this call's id; otherwise that line is recorded.
            while (auto line = c.json()) {
              if (line->contains("progress")) continue;
              outcome = line->contains("result") && (*line)["id"] == id ? "" : line->dump();
              break;
            }
          }
          if (outcome.empty()) {
            ++answered;
          } else {
            std::lock_guard lock(failures_mutex);
            failures.push_back(id + ": " + outcome);
          }
        }
      });
    }
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(answered.load(), 200);
  // The streamed message is built only when the expectation fails, so front() is reached only with
  // failures present.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

TEST_F(SocketTest, PresenceListsAndDisconnectBlocksTheSession) {
  LineClient watch(socket_path());
  watch.send(hello_line("claude-code", "p-1", true));
  ASSERT_TRUE(watch.json());
  Json presence;
  // Polled until the watch connection shows up among the connected assistants, listed by display
  // name.
  eventually([&] { return !(presence = app->call("home", "ai_presence").value)["connected"].empty(); });
  EXPECT_EQ(presence, Json({{"enabled", true}, {"connected", {"Claude Code"}}}));
  EXPECT_EQ(app->call("settings", "ai_presence").error_text(),
            "Only the home and the studio show AI Assistants' status.");
  // Disconnecting from Settings closes the watch connection, empties ai_connections and blocks the
  // session. A new hello with the same client and session is then refused with consent.
  ASSERT_TRUE(app->call("settings", "ai_disconnect_client", {{"id", "claude-code"}}).ok);
  EXPECT_TRUE(watch.closed());
  EXPECT_EQ(app->call("settings", "ai_connections").value, Json::array());
  LineClient again(socket_path());
  again.send(hello_line("claude-code", "p-1", true));
  auto refused = again.json();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], "consent");
}

TEST_F(SocketTest, WindowGates) {
  // Each command gets both id and kind, so a missing argument cannot be what refuses it; only the
  // window is wrong.
  for (const char* command : {"ai_next_job", "ai_job_authorize", "ai_recording_owner", "ai_capture_busy"}) {
    Json args = {{"id", "1"}, {"kind", "screenshot"}};
    EXPECT_EQ(app->call("settings", command, args).error_text(), "Only the assistant worker can answer assistant jobs.")
        << command;
  }
  // Commands that only Settings may call are refused from the home window.
  for (const char* command : {"ai_set_enabled", "ai_set_previews", "ai_clients", "ai_forget_client"}) {
    EXPECT_EQ(app->call("home", command, {{"enabled", true}, {"id", "x"}}).error_text(),
              "Only Settings can change AI Assistants.")
        << command;
  }
  // From the worker window no capture is busy, and an 81-character recording id is over the limit.
  EXPECT_EQ(app->call("agent", "ai_capture_busy", {{"kind", "screenshot"}}).value, false);
  EXPECT_EQ(app->call("agent", "ai_recording_owner", {{"id", std::string(81, 'r')}}).error_text(),
            "Recording id too long.");
  // An empty job id matches no job.
  EXPECT_EQ(reply("", {{"result", 1}}).error_text(), "That assistant job is no longer active.");
  // A raw reply body of three zero bytes with a job id header is refused on its size.
  EXPECT_EQ(app->call_raw("agent", "ai_job_reply", std::string("\0\0\0", 3), {{"x-ai-id", "1"}}).error_text(),
            "Invalid assistant reply size.");
}

// A page that never answers does not hold the queue for ever.
class DeadlineTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The deadline is set before start, so the bridge is built with it.
    timings.job_deadline = 300ms;
    start();
    ASSERT_TRUE(enable().ok);
  }
};

TEST_F(DeadlineTest, AJobThePageNeverAnswersFails) {
  LineClient client(socket_path());
  client.send(hello_line() + job_line("slow", "list_targets"));
  ASSERT_TRUE(client.json());
  Json job = nullptr;
  eventually([&] { return !(job = next_job()).is_null(); });
  ASSERT_TRUE(job.is_object());
  auto line = client.line();
  ASSERT_TRUE(line);
  // After 300 ms with no reply the client gets failed with no message. The queue is idle again,
  // and a late reply finds no job.
  EXPECT_EQ(*line, R"({"error":{"code":"failed","message":""},"id":"slow"})");
  EXPECT_TRUE(bridge().queue->idle());
  EXPECT_EQ(reply(job["id"], {{"result", Json::object()}}).error_text(), "That assistant job is no longer active.");
}

// A publish waits for the person far longer than any other job: one held past the other jobs' deadline is still
// answered with the page's reply, while a job queued behind it fails at its own.
TEST_F(DeadlineTest, APublishOutlastsTheOtherJobsDeadline) {
  LineClient publish(socket_path());
  publish.send(hello_line() + job_line("pub", "publish_recording", {{"id", "clip.mp4"}, {"account", "youtube-1"}}));
  ASSERT_TRUE(publish.json());
  Json job = nullptr;
  ASSERT_TRUE(eventually([&] { return (job = next_job()).is_object(); }));
  // The worker already holds the publish, so this job waits behind it and fails at its own 300 ms
  // deadline.
  LineClient other(socket_path());
  other.send(hello_line() + job_line("slow", "list_targets"));
  ASSERT_TRUE(other.json());
  auto late = other.line();
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, R"({"error":{"code":"failed","message":""},"id":"slow"})");
  // The publish, now past that deadline, is still answered with the page's reply.
  ASSERT_TRUE(reply(job["id"], {{"result", {{"id", "clip.mp4"}, {"account", "youtube-1"}, {"published", false}}}}).ok);
  auto answer = publish.line();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("published":false)"), std::string::npos) << *answer;
}

// Short waits for a hello and for a slot.
class ShortWaitTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // Both waits are cut to 300 ms before start.
    timings.receive_timeout = 300ms;
    timings.slot_wait = 300ms;
    start();
    ASSERT_TRUE(enable().ok);
  }
};

TEST_F(ShortWaitTest, AHelloThatDoesNotArriveInTimeIsRefusedAndAWaitForASlotEnds) {
  // Silent, and a hello begun but never finished: both answered once the wait for the hello is over.
  LineClient silent(socket_path());
  LineClient partial(socket_path());
  partial.send(R"({"v":3,)");
  for (auto* c : {&silent, &partial}) {
    auto refused = c->json();
    ASSERT_TRUE(refused);
    // The refusal names the app version, as hello refusals do, and the connection closes after it.
    EXPECT_EQ(refused->dump(),
              R"({"v":3,"ok":false,"app":")" + bridge().version +
                  R"(","error":{"code":"invalid","message":"Could not read the assistant request."}})");
    EXPECT_TRUE(c->closed());
  }
  // With every slot held, a connection waits for one only so long; then it is closed without a reply.
  std::vector<std::unique_ptr<LineClient>> held;
  ASSERT_NO_FATAL_FAILURE(hold_every_slot(socket_path(), held));
  LineClient extra(socket_path());
  extra.send(hello_line());
  // After the 300 ms slot wait, the extra connection is closed with nothing sent.
  EXPECT_TRUE(extra.closed()) << "answered, or still open";
}

}  // namespace
}  // namespace kestrovia::testing

namespace kestrovia::testing {
namespace {

class WorkerTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The worker window closes after 100 ms of idleness.
    timings.worker_idle_close = std::chrono::milliseconds(100);
    start();
    ASSERT_TRUE(enable().ok);
  }

  // Works as hold_job does in the save tests: hello and job go in one write, it returns the app's
  // job id or empty, and it leaves client open.
  std::string hold(const std::string& tool, const Json& args, std::unique_ptr<LineClient>& client) {
    client = std::make_unique<LineClient>(socket_path());
    client->send(hello_line() + job_line("w", tool, args));
    if (!client->json()) return "";
    Json job = nullptr;
    if (!eventually([&] { return (job = next_job()).is_object(); })) return "";
    return job["id"];
  }
};

TEST_F(WorkerTest, TheWorkerWindowClosesOnceIdle) {
  std::unique_ptr<LineClient> client;
  std::string id = hold("list_targets", Json::object(), client);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(app->window("agent"));
  // 300 ms is three times the idle close, so the window staying open shows that a held job keeps
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(app->window("agent")) << "closed while a job was held";
  ASSERT_TRUE(reply(id, {{"result", {{"displays", Json::array()}, {"windows", Json::array()}}}}).ok);
  // Once answered, the worker is idle and its window closes.
  EXPECT_TRUE(eventually([&] { return !app->window("agent"); }));
}

TEST_F(WorkerTest, TheTrashIsAskedAboutWithTheItemsName) {
  std::unique_ptr<LineClient> client;
  std::string id = hold("trash_item", {{"id", "x"}}, client);
  ASSERT_FALSE(id.empty());
  // The name has a line feed and 108 characters in all.
  Json args = {
      {"id", id}, {"name", std::string("Clip\nOne") + std::string(100, 'x')}, {"kind", "recording"}, {"pinned", false}};
  auto confirmed = app->call("agent", "ai_confirm_trash", args);
  ASSERT_TRUE(confirmed.ok) << confirmed.value.dump();
  EXPECT_EQ(confirmed.value, true);
  auto asked = confirm->asked().back();
  // The line feed is dropped and the name is cut to 80 characters: ClipOne is 7, plus 73 x.
  EXPECT_EQ(asked.title, "Move “ClipOne" + std::string(73, 'x') + "” to the Trash?");
  EXPECT_EQ(asked.message,
            "Claude Code asked to move this recording to the Trash. Its file goes with it; you can put it back from "
            "the Trash in Finder. A copy synced to a cloud is not deleted.");
  EXPECT_EQ(asked.confirm, "Move to Trash");
  confirm->answer_with(false);
  args["pinned"] = true;
  // With the dialog refusing, the call returns false, and a pinned item is offered Delete as its
  // button instead.
  EXPECT_EQ(app->call("agent", "ai_confirm_trash", args).value, false);
  EXPECT_EQ(confirm->asked().back().confirm, "Delete");
}

TEST_F(WorkerTest, PointerHintsNeedAnAllowedAssistantAndItsRecording) {
  LineClient stranger(socket_path());
  // This client has not been allowed yet, and a pointer hint does not let it through: the answer
  // is consent.
  stranger.send(hello_line("Zed", "z-1") + job_line("p", "pointer_hint", {{"x", 1}, {"y", 1}, {"kind", "move"}}));
  ASSERT_TRUE(stranger.json());
  EXPECT_EQ(stranger.line(), R"({"error":{"code":"consent","message":""},"id":"p"})");

  std::unique_ptr<LineClient> client;  // allows Claude Code through its first job
  ASSERT_FALSE(hold("list_targets", Json::object(), client).empty());
  LineClient hint(socket_path());
  // Now that the assistant is allowed, the hint gets past consent and fails on the
  // running-recording check instead.
  hint.send(hello_line() + job_line("p", "pointer_hint", {{"x", 1}, {"y", 1}, {"kind", "move"}}));
  ASSERT_TRUE(hint.json());
  EXPECT_EQ(hint.line(),
            R"({"error":{"code":"invalid","message":"No recording started by an assistant is running. Call )"
            R"(start_recording first."},"id":"p"})");
}

}  // namespace
}  // namespace kestrovia::testing
