/*
 * Runs the whole app as a separate process and publishes a video and a photo to a fake graph
 * server over IPC. An endpoints file passed through the environment sends both graph hosts to
 * FakeGraphServer, and the secrets are stored through the settings window. Both files are staged
 * in two pieces, both jobs are started, and the job list is polled until each job reads done. The
 * bytes the server received, the resent chunk, the history and the process log are then checked.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "host/app_process.h"
#include "publish/accounts.h"
#include "support/fake_graph_server.h"

namespace kestrovia::publish::testing {
namespace {

using kestrovia::testing::AppProcess;
using kestrovia::testing::FakeGraphServer;
using kestrovia::testing::FakeGraphState;
using kestrovia::testing::IpcClient;

// Stages a file in two pieces, as the studio sends an export.
Json stage(IpcClient& ipc, const std::string& id, const std::string& ext, const std::string& body) {
  // The first piece is sent with mode "create" and the rest with "commit"; for an odd length the
  // second piece gets the extra byte.
  Json answer;
  for (const auto& [mode, piece] :
       {std::pair{"create", body.substr(0, body.size() / 2)}, std::pair{"commit", body.substr(body.size() / 2)}}) {
    answer = ipc.request({{"label", "home"},
                          {"cmd", "publish_stage"},
                          {"body", core::base64_encode(piece)},
                          {"headers", {{"x-id", id}, {"x-ext", ext}, {"x-mode", mode}}}});
    // A failed create stops here, so commit is never sent after an error.
    if (!answer.contains("ok")) return answer;
  }
  return answer;
}

// The job as the job list shows it once it reached `state`; null at the deadline.
Json wait_state(IpcClient& ipc, const std::string& id, const std::string& state) {
  // The job list is polled every 100 ms, and the helper gives up after 30 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto jobs = ipc.request({{"label", "home"}, {"cmd", "publish_jobs"}, {"args", Json::object()}});
    for (const auto& j : jobs["ok"]) {
      if (j["id"] == id && j["state"] == state) return j;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

TEST(FacebookIpc, AVideoWithAnInterruptedTransferAndAPhotoArePublishedAndShowInTheHistory) {
  FakeGraphServer graph;
  graph.script([](FakeGraphState& s) {
    s.chunk = 4096;
    // The fake server answers the first transfer request with 503, so the first 4096-byte chunk of
    // the 10'000-byte video has to be sent again.
    s.transfer_statuses = {503};
  });
  kestrovia::testing::TempDir dir;
  auto endpoints_file = dir.path() / "endpoints.json";
  std::ofstream(endpoints_file)
      << Json{{"https://graph.facebook.com", graph.base()}, {"https://graph-video.facebook.com", graph.base()}}.dump();
  // The app reads the endpoints file named in KESTROVIA_ENDPOINTS and sends every graph request to
  // the fake server.
  AppProcess app({}, std::nullopt, {"KESTROVIA_ENDPOINTS=" + endpoints_file.string()});
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient ipc(app.socket());
  ASSERT_TRUE(ipc.connected());

  // The publishing secrets are written from Settings.
  ASSERT_TRUE(
      ipc.request({{"label", "home"}, {"cmd", "window_open"}, {"args", {{"kind", "settings"}}}}).contains("ok"));
  Json secrets = {{"credentials", {{"facebook", {{"appId", "12345"}}}}},
                  {"refresh", {{"facebook:999", facebook_grant_text({"user-token", "page-token", "12345"})}}}};
  auto stored = ipc.request({{"label", "settings"},
                             {"cmd", "store_set"},
                             {"body", core::base64_encode(Json{{std::string(kSecretsKey), secrets}}.dump())},
                             {"headers", {{"content-type", "application/json"}}}});
  ASSERT_TRUE(stored.contains("ok")) << stored.dump();

  std::string video(10'000, 'v');
  std::string photo(3'000, 'p');
  for (const auto& [id, ext, body] : {std::tuple{"fbv", "mp4", video}, std::tuple{"fbp", "png", photo}}) {
    auto staged = stage(ipc, id, ext, body);
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
  }
  Json video_job = {{"id", "fbv"},
                    {"target", "facebook"},
                    {"accountId", "facebook:999"},
                    {"title", "Clip"},
                    {"request", R"({"title":"Clip","description":"Made here"})"},
                    {"ext", "mp4"},
                    {"requestedPrivacy", "public"},
                    {"source", "rec"}};
  Json photo_job = {{"id", "fbp"},
                    {"target", "facebook"},
                    {"accountId", "facebook:999"},
                    {"title", "Shot"},
                    {"request", R"({"caption":"A shot"})"},
                    {"ext", "png"},
                    {"requestedPrivacy", "public"},
                    {"source", "rec"}};
  for (const auto& job : {video_job, photo_job}) {
    auto started = ipc.request({{"label", "home"}, {"cmd", "publish_start"}, {"args", {{"job", job}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
  }

  auto video_done = wait_state(ipc, "fbv", "done");
  ASSERT_FALSE(video_done.is_null()) << app.output();
  // Each id is the one the fake server hands out for that upload.
  EXPECT_EQ(video_done["videoId"], "111");
  auto photo_done = wait_state(ipc, "fbp", "done");
  ASSERT_FALSE(photo_done.is_null()) << app.output();
  EXPECT_EQ(photo_done["videoId"], "333");

  auto seen = graph.seen();
  // The whole files arrived intact, resent chunk included.
  EXPECT_EQ(seen.video_bytes, video);
  EXPECT_EQ(seen.photo_bytes, photo);
  EXPECT_EQ(seen.photos_posted, 1);
  EXPECT_EQ(seen.transfer_offsets.front(), 0u);
  // The second transfer starts again at offset 0, because the chunk the 503 refused is resent in
  // full.
  EXPECT_EQ(seen.transfer_offsets[1], 0u);  // the interrupted chunk, sent again

  auto history = ipc.request({{"label", "home"}, {"cmd", "publish_history"}, {"args", {{"source", "rec"}}}});
  // Both jobs share the source "rec", so both appear in its history.
  EXPECT_EQ(history["ok"].size(), 2u) << history.dump();
  // The Page token travels only in the Authorization header: it never reaches the log.
  EXPECT_EQ(app.output().find("page-token"), std::string::npos);
}

}  // namespace
}  // namespace kestrovia::publish::testing
