/*
 * Runs the real program against a fake YouTube and a fake token server over TLS with a throwaway
 * certificate, sending the public endpoints to the fakes through a file named in an environment
 * variable. The test stores secrets through the Settings window, stages a 3024-byte MP4 in two
 * pieces, starts the job and polls the job list until it ends. It then checks the bytes YouTube
 * received, the Content-Range sequence of the interrupted and resumed upload, the history entry,
 * and that no secret reached the program's output.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/json.h"
#include "host/app_process.h"
#include "support/fake_youtube.h"

namespace kestrovia::publish::testing {
namespace {

using kestrovia::testing::AppProcess;
using kestrovia::testing::FakeTokenServer;
using kestrovia::testing::FakeYouTube;
using kestrovia::testing::IpcClient;

// Returns the job with that id, or null when the list has none.
Json find_job(const Json& list, const std::string& id) {
  for (const auto& j : list) {
    if (j.value("id", "") == id) return j;
  }
  return nullptr;
}

// The real program publishes a small MP4 to the fake YouTube through its IPC socket; the first chunk is cut
// off after 1000 bytes and the upload resumes from the byte count YouTube reports.
TEST(YouTubeIpc, ASmallMp4IsPublishedWithAnInterruptedUploadResumedAndLandsInTheHistory) {
  kestrovia::testing::TempDir certs;
  auto cert = kestrovia::testing::make_test_certificate(certs.path());
  // Without the openssl tool the test is skipped, not failed.
  if (!cert) GTEST_SKIP() << "the openssl tool could not make a certificate";
  FakeYouTube youtube;
  FakeTokenServer token(*cert);
  ASSERT_TRUE(token.running());
  // Tokens are issued for the upload scope only.
  token.issue_to(&youtube, "https://www.googleapis.com/auth/youtube.upload");
  youtube.cut_next_chunk(1000);

  // Maps each public base to its fake and names the certificate to trust for them.
  Json table = {{"https://www.googleapis.com", youtube.base()},
                {"https://oauth2.googleapis.com", token.base()},
                {"ca_file", cert->cert.string()}};
  const auto endpoints = certs.path() / "endpoints.json";
  std::ofstream(endpoints) << core::dump_json(table);

  AppProcess app({}, std::nullopt, {"KESTROVIA_ENDPOINTS=" + endpoints.string()});
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient ipc(app.socket());
  ASSERT_TRUE(ipc.connected());

  // The publishing secrets are written from Settings.
  ASSERT_TRUE(
      ipc.request({{"label", "home"}, {"cmd", "window_open"}, {"args", {{"kind", "settings"}}}}).contains("ok"));
  Json secrets = {{"credentials", {{"youtube", {{"clientId", "cid"}, {"clientSecret", "secret-value"}}}}},
                  {"refresh", {{"youtube:chan", "refresh-value"}}}};
  Json accounts = Json::array({{{"id", "youtube:chan"}, {"name", "My channel"}}});
  Json store = {{"kestrovia_publish_secrets", secrets}, {"kestrovia_publish_accounts", accounts}};
  auto set = ipc.request({{"label", "settings"},
                          {"cmd", "store_set"},
                          {"body", core::base64_encode(core::dump_json(store))},
                          {"headers", {{"content-type", "application/json"}}}});
  ASSERT_TRUE(set.contains("ok")) << set.dump();

  // A small MP4: an ftyp box and filler.
  std::string mp4(
      "\0\0\0\x18"
      "ftypisom\0\0\x02\0isommp41",
      24);
  // 24 header bytes plus 3000 filler make 3024 bytes, the total in every Content-Range below.
  mp4 += std::string(3000, '\x5a');
  // Staged as 1500 bytes with create, then the remaining 1524 with commit.
  for (auto [mode, piece] : {std::pair{"create", mp4.substr(0, 1500)}, std::pair{"commit", mp4.substr(1500)}}) {
    auto staged = ipc.request({{"label", "home"},
                               {"cmd", "publish_stage"},
                               {"body", core::base64_encode(piece)},
                               {"headers", {{"x-id", "y1"}, {"x-ext", "mp4"}, {"x-mode", mode}}}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
  }
  Json job = {{"id", "y1"},
              {"target", "youtube"},
              {"accountId", "youtube:chan"},
              {"title", "Clip"},
              {"request", R"({"snippet":{"title":"Clip"},"status":{"privacyStatus":"private"}})"},
              {"ext", "mp4"},
              {"requestedPrivacy", "private"},
              {"source", "rec-1"}};
  auto started = ipc.request({{"label", "home"}, {"cmd", "publish_start"}, {"args", {{"job", job}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();

  // The first processing poll comes 15 seconds after the upload.
  Json last;
  // Polls every 200 ms for up to 40 s, which covers the 15-second wait before the first processing
  // poll.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < deadline) {
    auto jobs = ipc.request({{"label", "home"}, {"cmd", "publish_jobs"}, {"args", Json::object()}});
    last = find_job(jobs["ok"], "y1");
    if (!last.is_null() && (last["state"] == "done" || last["state"] == "failed")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(last.value("state", ""), "done") << last.dump() << app.output();
  EXPECT_EQ(last["videoId"], "vid-1");
  EXPECT_EQ(youtube.received(), mp4);
  std::vector<std::string> ranges;
  for (const auto& r : youtube.requests()) {
    if (r.method == "PUT") ranges.push_back(r.header("Content-Range").value_or(""));
  }
  // The first PUT sends the whole file and is cut at 1000 bytes; the second asks how much arrived,
  // and the third resumes from byte 1000 to the end.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-3023/3024", "bytes */3024", "bytes 1000-3023/3024"}));

  auto history = ipc.request({{"label", "home"}, {"cmd", "publish_history"}, {"args", {{"source", "rec-1"}}}});
  ASSERT_EQ(history["ok"].size(), 1u) << history.dump();
  EXPECT_EQ(history["ok"][0]["videoId"], "vid-1");
  // Neither the refresh token, the client secret nor the access token reached the log.
  const auto output = app.output();
  EXPECT_EQ(output.find("refresh-value"), std::string::npos);
  EXPECT_EQ(output.find("secret-value"), std::string::npos);
  // tok-1 is the access token the fake token server hands out.
  EXPECT_EQ(output.find("tok-1"), std::string::npos);
}

}  // namespace
}  // namespace kestrovia::publish::testing
