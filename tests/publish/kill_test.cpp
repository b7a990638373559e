#include <csignal>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "host/app_process.h"

namespace kestrovia::publish::testing {
namespace {

using kestrovia::testing::AppProcess;
using kestrovia::testing::IpcClient;

// The test stages a file with "create" and the first piece, then "commit" and the rest.
Json stage(IpcClient& ipc, const std::string& id, const std::string& mode, const std::string& body) {
  return ipc.request({{"label", "home"},
                      {"cmd", "publish_stage"},
                      {"body", core::base64_encode(body)},
                      {"headers", {{"x-id", id}, {"x-ext", "mp4"}, {"x-mode", mode}}}});
}

// Reads events until a job list shows the job in that state; the list, or null at the deadline.
Json wait_job(IpcClient& ipc, const std::string& id, const std::string& state) {
  // Each take_events call may wait up to 20 s, so the loop can overrun its deadline by one wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : ipc.take_events(1, std::chrono::seconds(20))) {
      if (e.value("event", "") != "publish://jobs") continue;
      for (const auto& j : e["payload"]) {
        // Returns the first matching entry of the first list that has one.
        if (j["id"] == id && j["state"] == state) return j;
      }
    }
  }
  return nullptr;
}

TEST(PublishKill, AJobCutOffMidUploadResumesAtTheNextStartAndLeavesNoStagedFileBehind) {
  std::filesystem::path home;
  std::string body(100, 'k');
  // The first run owns the home folder: it must outlive the second.
  AppProcess first({}, std::nullopt, {R"(KESTROVIA_PUBLISH_SCRIPTED={"chunk":40,"holdAt":40})"});
  {
    ASSERT_TRUE(first.wait_ready()) << first.error();
    home = first.home();
    IpcClient ipc(first.socket());
    ASSERT_TRUE(ipc.connected());
    ASSERT_TRUE(stage(ipc, "k", "create", body.substr(0, 60)).contains("ok"));
    ASSERT_TRUE(stage(ipc, "k", "commit", body.substr(60)).contains("ok"));
    // A second export never started: its part file is left behind by the kill.
    ASSERT_TRUE(stage(ipc, "stray", "create", "s").contains("ok"));
    Json job = {{"id", "k"},       {"target", "youtube"}, {"accountId", "youtube:c"},     {"title", "Killed"},
                {"request", "{}"}, {"ext", "mp4"},        {"requestedPrivacy", "public"}, {"source", "rec"}};
    auto started = ipc.request({{"label", "home"}, {"cmd", "publish_start"}, {"args", {{"job", job}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    auto uploading = wait_job(ipc, "k", "uploading");
    ASSERT_FALSE(uploading.is_null());
    // The hold stops the upload at 40 of 100 bytes, after one chunk.
    EXPECT_EQ(uploading["bytesDone"], 40);
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait_exit());
  }
  // No holdAt this time, so the resumed upload runs to 100 bytes.
  AppProcess second({}, std::nullopt, {R"(KESTROVIA_PUBLISH_SCRIPTED={"chunk":40})"}, home);
  ASSERT_TRUE(second.wait_ready()) << second.error();
  // The sweep must count one resumed job, k, and one orphan, the stray part file.
  EXPECT_TRUE(second.wait_output("publish: launch sweep Swept { resumed: 1, discarded: 0, orphans: 1 }",
                                 std::chrono::seconds(5)))
      << second.output();
  IpcClient ipc(second.socket());
  ASSERT_TRUE(ipc.connected());
  // The engine may have finished before the client connected: the job list answers either way.
  Json done;
  auto jobs = ipc.request({{"label", "home"}, {"cmd", "publish_jobs"}, {"args", Json::object()}});
  for (const auto& j : jobs["ok"]) {
    if (j["id"] == "k" && j["state"] == "done") done = j;
  }
  if (done.is_null()) done = wait_job(ipc, "k", "done");
  ASSERT_FALSE(done.is_null()) << jobs.dump() << second.output();
  EXPECT_EQ(done["bytesDone"], 100);
  EXPECT_EQ(done["videoId"], "scripted-k");
  auto history = ipc.request({{"label", "home"}, {"cmd", "publish_history"}, {"args", {{"source", "rec"}}}});
  ASSERT_EQ(history["ok"].size(), 1u) << history.dump();
  auto staging = home / ".local/share/com.kestrovia.desktop/publish";
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(staging)) left.push_back(e.path().filename().string());
  // Both the uploaded file and the stray part must be gone.
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace kestrovia::publish::testing
