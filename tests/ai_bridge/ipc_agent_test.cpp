// A scripted worker page on the pages' IPC socket, as the agent window's page drives the bridge: it hears
// "ai://job", takes the job, reports progress and answers with a raw reply body.
#include "bridge_fixture.h"
#include "core/base64.h"
#include "host/app_process.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

class IpcAgentTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    ipc_path = ipc_dir.path() / "ipc.sock";
    start();
    ASSERT_TRUE(enable().ok);
    agent = std::make_unique<IpcClient>(*ipc_path, 5s);
    ASSERT_TRUE(agent->connected());
  }

  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return agent->request({{"label", "agent"}, {"cmd", cmd}, {"args", args}});
  }
  Json reply_raw(const std::string& id, const Json& metadata) {
    return agent->request({{"label", "agent"},
                           {"cmd", "ai_job_reply"},
                           {"body", core::base64_encode(reply_body(metadata))},
                           {"headers", {{"x-ai-id", id}}}});
  }
  // Other events may come first; the job's own is waited for up to 20 s.
  bool heard_job() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : agent->take_events(1, 1s)) {
        if (e["event"] == "ai://job" && e["label"] == "agent") return true;
      }
    }
    return false;
  }

  TempDir ipc_dir;
  std::unique_ptr<IpcClient> agent;
};

TEST_F(IpcAgentTest, AJobServedEndToEnd) {
  LineClient assistant(socket_path());
  assistant.send(hello_line("Claude Code", "ipc-1") + job_line("call-7", "kestrovia_status"));
  ASSERT_TRUE(assistant.json());
  ASSERT_TRUE(heard_job());

  Json job = call("ai_next_job");
  ASSERT_TRUE(job["ok"].is_object()) << job.dump();
  std::string id = job["ok"]["id"];
  EXPECT_EQ(job["ok"]["tool"], "kestrovia_status");
  EXPECT_EQ(call("ai_next_job")["ok"], nullptr);  // one job at a time
  EXPECT_EQ(call("ai_job_progress", {{"id", id}, {"text", "Reading the settings"}})["ok"], nullptr);

  Json status = {{"version", "0.2.0"},
                 {"enabled", true},
                 {"screenRecording", true},
                 {"problems", Json::array()},
                 {"follow_system_accent", false},
                 {"include_own_windows", false},
                 {"unlisted", "dropped"}};
  EXPECT_EQ(reply_raw(id, {{"result", status}})["ok"], nullptr);
  EXPECT_EQ(assistant.line(), R"({"id":"call-7","progress":"Reading the settings"})");
  EXPECT_EQ(assistant.line(),
            R"({"id":"call-7","image":null,"result":{"enabled":true,"follow_system_accent":false,)"
            R"("include_own_windows":false,"problems":[],"screenRecording":true,"version":"0.2.0"}})");
  EXPECT_TRUE(assistant.closed());

  // The page cannot answer for a window that is not the worker.
  Json other = agent->request({{"label", "home"}, {"cmd", "ai_next_job"}, {"args", Json::object()}});
  EXPECT_EQ(other["err"]["message"], "Only the assistant worker can answer assistant jobs.");
}

// The worker's page that has just connected hears a job handed over at once, before the server's own
// thread has had a turn to take the connection in: the event comes straight after connect() returns.
TEST_F(IpcAgentTest, AJobHandedOverAsThePageConnectsIsHeard) {
  for (int round = 0; round < 20; ++round) {
    IpcClient page(*ipc_path, 5s);
    ASSERT_TRUE(page.connected());
    app->host().emit_to("agent", "ai://job", Json{{"round", round}});
    auto events = page.take_events(1, 20s);
    ASSERT_EQ(events.size(), 1u) << "round " << round;
    EXPECT_EQ(events[0]["payload"]["round"], round);
  }
}

}  // namespace
}  // namespace kestrovia::testing
