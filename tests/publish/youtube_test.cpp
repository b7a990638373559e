/*
 * Drives the YouTube publishing path end to end against fake YouTube and OAuth token servers on
 * the loopback, then checks the classifiers and readers of YouTubeApi directly. The fixture builds
 * a PublishEngine with a non-threaded config, so each engine->pass() moves a job on by one step,
 * and the test moves the monotonic and database clocks itself whenever a pass asks to wait. Jobs
 * are rows in the fixture's database plus a staged file. The tests steer the fakes with queued
 * answers, then compare job rows, the bytes YouTube received, the requests it saw and the signals
 * the engine emitted.
 */
#include <future>
#include <thread>
#include <variant>

#include "fixture.h"
#include "publish/channel_lists.h"
#include "publish/requests.h"
#include "publish/youtube.h"
#include "publish/youtube_api.h"
#include "support/fake_http_server.h"
#include "support/fake_youtube.h"

namespace kestrovia::publish::testing {
namespace {

using namespace std::chrono_literals;
using kestrovia::testing::FakeAnswer;
using kestrovia::testing::FakeTokenServer;
using kestrovia::testing::FakeYouTube;

// Both scopes are issued by default; a later test issues only the upload scope to show that the
// channel lists need force-ssl.
constexpr std::string_view kScope =
    "https://www.googleapis.com/auth/youtube.upload https://www.googleapis.com/auth/youtube.force-ssl";

// An engine with the real YouTube platform talking to fake YouTube and token servers on the loopback.
struct YouTubeFixture : DbFixture, ::testing::Test {
  kestrovia::testing::TempDir certs;
  // Holds nothing when the openssl tool fails, and SetUp then skips the test instead of failing
  // it.
  std::optional<kestrovia::testing::TestCertificate> cert = kestrovia::testing::make_test_certificate(certs.path());
  FakeYouTube youtube;
  std::unique_ptr<FakeTokenServer> token;
  // The engine reads time only through config.monotonic, so this value is its clock; run() and the
  // poll test add each requested wait to it.
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point{} + 1000h;
  // The client secret holds an ampersand, so the token request must percent-encode it, giving
  // s%26cret in the form checked by the first test.
  Json secrets = Json::parse(
      R"({"credentials":{"youtube":{"clientId":"cid","clientSecret":"s&cret"}},"refresh":{"youtube:acc":"rt"}})");
  // Replaced wholesale by the store's writer, so tests can read flags the engine writes back, such
  // as needsReconnect.
  Json accounts = Json::parse(R"([{"id":"youtube:acc","name":"Mine"}])");
  std::vector<PublishSignal> signals;
  std::shared_ptr<PublishEngine> engine;
  std::shared_ptr<YouTubePlatform> platform;
  std::shared_ptr<PublishAccountStore> store;

  void SetUp() override {
    if (!cert) GTEST_SKIP() << "the openssl tool could not make a certificate";
    token = std::make_unique<FakeTokenServer>(*cert);
    ASSERT_TRUE(token->running());
    // The fake token server hands out tokens that the fake YouTube accepts, carrying the given
    // scopes.
    token->issue_to(&youtube, std::string(kScope));
    store = std::make_shared<PublishAccountStore>(
        [this](std::string_view key) -> std::optional<Json> {
          if (key == kSecretsKey) return secrets;
          if (key == kAccountsKey) return accounts;
          // Any other key reads as a JSON null rather than as an empty optional.
          return Json(nullptr);
        },
        [this](std::string_view, const std::string& text) -> std::optional<core::VoidResult> {
          accounts = Json::parse(text);
          return core::VoidResult{};
        });
    EngineConfig config;
    // Not threaded: nothing runs until the test calls pass(), so a job's steps can be counted and
    // interleaved with injected faults.
    config.threaded = false;
    // With 1000-byte chunks a 2500-byte file goes up as 0-999, 1000-1999 and 2000-2499, unless a
    // chunk is cut.
    config.chunk_size = 1000;
    config.monotonic = [this] { return mono; };
    config.http.ca_file = cert->cert;
    config.http.connect_timeout = 5s;
    config.http.total_timeout = 20s;
    platform = std::make_shared<YouTubePlatform>(YouTubeApi(youtube.base(), token->base() + "/token"));
    engine = std::make_shared<PublishEngine>(
        db, std::vector<std::shared_ptr<PublishPlatform>>{platform}, store,
        [this](PublishSignal s) { signals.push_back(std::move(s)); }, config);
  }

  // Byte i is 'a' + (i*7 + i/13) % 26, so byte 0 is 'a' and byte 13 is 'a' + 92 % 26, that is 'o';
  // a resume from a wrong offset therefore shows up in youtube.received().
  std::string content(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return out;
  }

  // A queued job for a staged file of `size` bytes.
  std::string queue_job(std::size_t size, const std::string& id = "j") {
    // The row, the staged file and bytes_total are kept at the same size; the first test expects
    // that size as X-Upload-Content-Length.
    insert(id, "queued", 1, "youtube", std::string("rec"));
    std::ofstream(staging() / (id + ".mp4"), std::ios::binary) << content(size);
    exec("UPDATE jobs SET bytes_total = " + std::to_string(size) +
         ", request = '{\"snippet\":{\"title\":\"T\"}}' WHERE id = '" + id + "'");
    return id;
  }

  // Runs passes, moving both clocks to each wait, until the job leaves the active states or `limit` passes.
  void run(const std::string& id, int limit = 60) {
    for (int i = 0; i < limit; ++i) {
      // Stops on Idle, advances both clocks on Wait, and stops once the job leaves the active
      // states; a Ran pass just loops.
      auto outcome = engine->pass();
      if (outcome.kind == PassKind::Idle) return;
      if (outcome.kind == PassKind::Wait) {
        // Moves the engine's clock and the fixture's database clock by the same wait, so whatever
        // the pass was waiting for is due on the next pass.
        mono += outcome.wait;
        *now += outcome.wait.count();
      }
      if (!job_state_active(job(id).state)) return;
    }
  }

  // Collects the Content-Range header of each PUT in order; a PUT without one is recorded as an
  // empty string.
  std::vector<std::string> content_ranges() {
    std::vector<std::string> out;
    for (const auto& r : youtube.requests()) {
      if (r.method == "PUT") out.push_back(r.header("Content-Range").value_or(""));
    }
    return out;
  }
};

TEST_F(YouTubeFixture, AnUploadCutOffMidChunkAsksForTheHeldRangeResumesAndEndsDone) {
  auto id = queue_job(2500);
  engine->pass();  // session
  ASSERT_EQ(job(id).state, JobState::Uploading);
  engine->pass();  // bytes 0-999
  youtube.cut_next_chunk(300);
  run(id);
  auto done = job(id);
  EXPECT_EQ(done.state, JobState::Done) << done.error_kind.value_or("");
  EXPECT_EQ(done.video_id, "vid-1");
  EXPECT_EQ(done.privacy_status, "private");
  EXPECT_EQ(youtube.received(), content(2500));
  EXPECT_EQ(content_ranges(), (std::vector<std::string>{"bytes 0-999/2500", "bytes 1000-1999/2500", "bytes */2500",
                                                        "bytes 1300-2299/2500", "bytes 2300-2499/2500"}));
  // The token came from the TLS endpoint once, with the form in order and encoded.
  auto grants = token->requests();
  // One grant for the whole upload: the token from the first request serves every later one.
  ASSERT_EQ(grants.size(), 1u);
  // Form fields in this order, with the ampersand in the secret encoded as %26.
  EXPECT_EQ(grants[0].body, "client_id=cid&client_secret=s%26cret&refresh_token=rt&grant_type=refresh_token");
  // The first request to YouTube is the session start; it carries the job's request JSON and
  // announces the length and type.
  auto session = youtube.requests().front();
  EXPECT_EQ(session.body, R"({"snippet":{"title":"T"}})");
  EXPECT_EQ(session.header("X-Upload-Content-Length"), "2500");
  EXPECT_EQ(session.header("X-Upload-Content-Type"), "video/mp4");
  // The staged file is removed once the job is done.
  EXPECT_FALSE(std::filesystem::exists(staging() / (id + ".mp4")));
  // The done notice went out once, alerting, with the watch link.
  int notices = 0;
  // Only NoticeSignal entries are counted; other signal kinds are skipped.
  for (const auto& s : signals) {
    if (auto* n = std::get_if<NoticeSignal>(&s)) {
      ++notices;
      EXPECT_TRUE(n->notice.alert);
      EXPECT_EQ(n->notice.body, "Title j (private)");
      EXPECT_EQ(std::get<notify::VideoTarget>(n->notice.target).link, "https://www.youtube.com/watch?v=vid-1");
    }
  }
  EXPECT_EQ(notices, 1);
}

TEST_F(YouTubeFixture, ARefusedTokenIsRenewedAndTheUploadGoesOnFromTheHeldBytes) {
  auto id = queue_job(1500);
  engine->pass();
  engine->pass();
  // After the first chunk YouTube refuses the token it issued; the engine fetches a second one,
  // two grants in all, and goes on from the bytes already held, so the received content still
  // matches.
  youtube.revoke_tokens();
  run(id);
  EXPECT_EQ(job(id).state, JobState::Done);
  EXPECT_EQ(youtube.received(), content(1500));
  EXPECT_EQ(token->requests().size(), 2u);
}

TEST_F(YouTubeFixture, A308WithoutRangeStartsOverAndTransientStatusesAreRetried) {
  auto id = queue_job(1200);
  engine->pass();
  // The first chunk's PUT gets a 503; the engine does not resend at once but asks what is held,
  // and the 308 without a Range header means nothing, so the upload restarts at 0-999.
  youtube.queue_put({503, "", {}});
  youtube.queue_put({308, "", {}});  // the status query: nothing held
  run(id);
  EXPECT_EQ(job(id).state, JobState::Done);
  EXPECT_EQ(content_ranges(),
            (std::vector<std::string>{"bytes 0-999/1200", "bytes */1200", "bytes 0-999/1200", "bytes 1000-1199/1200"}));
}

TEST_F(YouTubeFixture, QuitEndsAChunkThatYouTubeLeavesHangingAndTheJobResumesLater) {
  // The session takes the chunk and never answers; no time-out of the client ends the request first.
  kestrovia::testing::FakeHttpServer silent;
  kestrovia::testing::FakeRoute hang;
  hang.body = "{}";
  hang.stall = true;
  silent.route("/session", hang);
  auto id = queue_job(2500);
  // Puts the job straight into uploading on a session URL at the stalling server, skipping the
  // session step.
  exec("UPDATE jobs SET state = 'uploading', session = '" + silent.url("/session") + "' WHERE id = 'j'");
  // Unlike the fixture's, this config leaves threaded at its default and sets the client time-outs
  // to an hour, so within the test only stop() can end the hanging request.
  EngineConfig config;
  config.chunk_size = 1000;
  config.http.ca_file = cert->cert;
  config.http.idle_timeout = 1h;
  config.http.total_timeout = 1h;
  auto running = std::make_shared<PublishEngine>(
      db, std::vector<std::shared_ptr<PublishPlatform>>{platform}, store, [](PublishSignal) {}, config);
  running->kick();
  // Waits up to 30 s, in 10 ms steps, for the worker to send the chunk.
  for (int i = 0; i < 3000 && silent.hits("/session") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.hits("/session"), 1u);
  // stop() runs on its own thread so the test can time it and still release the stall if it hangs.
  auto quit = std::async(std::launch::async, [&] { running->stop(); });
  bool ended = quit.wait_for(30s) == std::future_status::ready;
  silent.release_stalled();  // a stop that missed the request ends with it
  quit.wait();
  EXPECT_TRUE(ended) << "the exit waited for the hanging chunk";
  // The aborted chunk is no failure of the network: the job waits as it was for the next start.
  auto left = job(id);
  // The job stays uploading with no bytes counted, as it was before the chunk.
  EXPECT_EQ(left.state, JobState::Uploading);
  EXPECT_EQ(left.bytes_done, 0u);
}

TEST_F(YouTubeFixture, QuotaAndRefusedSessionsFailTheJobWithTheirKinds) {
  auto id = queue_job(100, "q");
  // A 403 with reason quotaExceeded at the session step fails the job as quota_api, keeping the
  // message as the detail.
  youtube.queue_session({403, R"({"error":{"message":"Quota gone","errors":[{"reason":"quotaExceeded"}]}})", {}});
  run(id);
  auto failed = job(id);
  EXPECT_EQ(failed.state, JobState::Failed);
  EXPECT_EQ(failed.error_kind, "quota_api");
  EXPECT_EQ(failed.error_detail, "Quota gone");
  // Quota failures produce a notice asking for the user.
  auto notice = platform->failure_notice(failed);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "Publish needs you");

  auto other = queue_job(100, "b");
  // The fake answers the session with a Location on another host; the engine refuses to upload
  // there, failing with bad_session and giving no notice.
  youtube.set_location("http://elsewhere.example/upload/x");
  run(other);
  EXPECT_EQ(job(other).error_kind, "bad_session");
  EXPECT_FALSE(platform->failure_notice(job(other)));
}

TEST_F(YouTubeFixture, APollThatGetsAnEmptyOrUnreadableAnswerAsksAgainInsteadOfCallingTheVideoDeleted) {
  auto id = queue_job(10);
  // The first two polls answer 200 with an empty and a non-JSON body, and each is simply polled
  // again. The third reports 3 of 4 parts, stored as 75 percent, and only the fourth, an empty
  // items list, ends the job as done with the note deleted: four GETs in all.
  youtube.queue_poll({200, "", {}});
  youtube.queue_poll({200, "<html>proxy</html>", {}});
  youtube.queue_poll(
      {200,
       R"({"items":[{"status":{"uploadStatus":"uploaded"},"processingDetails":{"processingStatus":"processing","processingProgress":{"partsProcessed":"3","partsTotal":"4"}}}]})",
       {}});
  youtube.queue_poll({200, R"({"items":[]})", {}});
  std::vector<std::optional<std::int64_t>> percents;
  for (int i = 0; i < 40 && job_state_active(job(id).state); ++i) {
    auto outcome = engine->pass();
    if (outcome.kind == PassKind::Wait) {
      mono += outcome.wait;
      *now += outcome.wait.count();
    }
    // Percentages are sampled only after passes that ran with the job still processing.
    if (outcome.kind == PassKind::Ran && job(id).state == JobState::Processing)
      percents.push_back(job(id).processing_percent);
  }
  auto done = job(id);
  EXPECT_EQ(done.state, JobState::Done);
  EXPECT_EQ(done.note, "deleted");
  EXPECT_EQ(youtube.count("GET", "/youtube/v3/videos"), 4u);
  EXPECT_NE(std::find(percents.begin(), percents.end(), std::optional<std::int64_t>(75)), percents.end());
}

TEST_F(YouTubeFixture, ThumbnailAndPlaylistRequestsRunBeforeThePollAndTheirFailuresDoNotFailTheJob) {
  auto id = queue_job(10);
  // Gives the job a thumbnail and a playlist; their requests follow the upload.
  exec("UPDATE jobs SET thumb_file = 'j.thumb.PNG', playlist_id = 'PL1' WHERE id = 'j'");
  std::ofstream(staging() / "j.thumb.PNG", std::ios::binary) << "png";
  // The playlist add fails with 404 playlistNotFound, recorded as failed:not_found while the job
  // itself still ends done.
  youtube.set_answer("/youtube/v3/playlistItems", {404, R"({"error":{"errors":[{"reason":"playlistNotFound"}]}})", {}});
  run(id);
  auto done = job(id);
  EXPECT_EQ(done.state, JobState::Done);
  EXPECT_EQ(done.thumb_state, "done");
  EXPECT_EQ(done.playlist_state, "failed:not_found");
  for (const auto& r : youtube.requests()) {
    if (r.path == "/upload/youtube/v3/thumbnails/set") {
      EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    }
    if (r.path == "/youtube/v3/playlistItems") {
      EXPECT_EQ(r.body, R"({"snippet":{"playlistId":"PL1","resourceId":{"kind":"youtube#video","videoId":"vid-1"}}})");
    }
  }
}

TEST_F(YouTubeFixture, TokenLifetimesAndRefusalsFollowTheTokenEndpointsAnswer) {
  struct Case {
    std::string body;
    int status;
    std::optional<std::int64_t> lifetime_s;  // none: an error
    StepError::Kind kind = StepError::Kind::Failed;
    std::string failed_kind;
  };
  // expires_in 3600 caches 3540 seconds, 60 fewer; 60 and 30 both give 0, never less; a string
  // "3600" counts as 3600; a negative, fractional or missing value each caches 3540. No
  // access_token is refused, invalid_grant with 400 asks to reconnect, and a bodiless 503 is
  // transient.
  std::vector<Case> cases = {
      {R"({"access_token":"a","expires_in":3600})", 200, 3540, StepError::Kind::Failed, ""},
      {R"({"access_token":"a","expires_in":60})", 200, 0, StepError::Kind::Failed, ""},
      {R"({"access_token":"a","expires_in":30})", 200, 0, StepError::Kind::Failed, ""},
      {R"({"access_token":"a","expires_in":"3600"})", 200, 3540, StepError::Kind::Failed, ""},
      {R"({"access_token":"a","expires_in":-5})", 200, 3540, StepError::Kind::Failed, ""},
      {R"({"access_token":"a","expires_in":3600.5})", 200, 3540, StepError::Kind::Failed, ""},
      {R"({"access_token":"a"})", 200, 3540, StepError::Kind::Failed, ""},
      {R"({"expires_in":3600})", 200, std::nullopt, StepError::Kind::Failed, "refused"},
      {R"({"error":"invalid_grant"})", 400, std::nullopt, StepError::Kind::Failed, "reconnect"},
      {"", 503, std::nullopt, StepError::Kind::Transient, ""},
  };
  for (const auto& c : cases) {
    // Forgets the cached token so that each case makes a fresh request to the token server.
    engine->token_forget("youtube:acc");
    token->queue({c.status, c.body, {}});
    auto got = youtube_refresh_token(*engine, "youtube:acc");
    if (c.lifetime_s) {
      ASSERT_TRUE(got) << c.body;
      auto cached = engine->token_cached("youtube:acc");
      ASSERT_TRUE(cached);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(cached->expires - mono).count(), *c.lifetime_s)
          << c.body;
      // The fake's answers carry no scope, so the cached scope is empty.
      EXPECT_EQ(cached->scope, "");
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().kind, c.kind) << c.body;
      EXPECT_EQ(got.error().failed_kind, c.failed_kind) << c.body;
    }
  }
}

TEST_F(YouTubeFixture, AnAccountWithoutARefreshTokenIsMarkedForReconnectingByTheChannelLists) {
  // With no refresh token stored, the lists answer needsPermission and the engine writes
  // needsReconnect into the accounts JSON through the store's writer; account info reports
  // longUploads as null.
  secrets["refresh"].erase("youtube:acc");
  EXPECT_EQ(core::dump_json(youtube_playlists(*engine, "youtube:acc")), R"({"kind":"needsPermission"})");
  EXPECT_EQ(accounts[0]["needsReconnect"], true);
  EXPECT_EQ(core::dump_json(youtube_account_info(*engine, "youtube:acc")), R"({"longUploads":null})");
}

TEST_F(YouTubeFixture, ChannelListsNeedTheForceSslScopeAndKeepOnlyUsableItems) {
  // Of the three playlists only p1 has both a string id and a title, so only it is kept; of the
  // categories only the one whose assignable is boolean true, not the string "true", survives.
  youtube.set_answer(
      "/youtube/v3/playlists",
      {200, R"({"items":[{"id":"p1","snippet":{"title":"One"}},{"id":"p2","snippet":{}},{"id":3}]})", {}});
  youtube.set_answer("/youtube/v3/videoCategories",
                     {200,
                      R"({"items":[{"id":"1","snippet":{"title":"Film","assignable":true}},)"
                      R"({"id":"2","snippet":{"title":"Old","assignable":"true"}}]})",
                      {}});
  youtube.set_answer("/youtube/v3/channels", {200, R"({"items":[{"status":{"longUploadsStatus":"allowed"}}]})", {}});
  EXPECT_EQ(core::dump_json(youtube_playlists(*engine, "youtube:acc")),
            R"({"kind":"list","items":[{"id":"p1","title":"One"}]})");
  // The region g-b reaches the query as regionCode=gb and the language zh_Hant_TW as hl=zhHantTW,
  // as the loop below checks.
  EXPECT_EQ(core::dump_json(youtube_categories(*engine, "youtube:acc", "g-b", "zh_Hant_TW")),
            R"([{"id":"1","title":"Film"}])");
  EXPECT_EQ(core::dump_json(youtube_account_info(*engine, "youtube:acc")), R"({"longUploads":"allowed"})");
  bool asked = false;
  for (const auto& r : youtube.requests()) {
    if (r.path == "/youtube/v3/videoCategories") {
      asked = true;
      EXPECT_NE(r.header("x-test-query").value_or("").find("regionCode=gb"), std::string::npos);
      EXPECT_NE(r.header("x-test-query").value_or("").find("hl=zhHantTW"), std::string::npos);
    }
  }
  EXPECT_TRUE(asked);

  // A token granted without the force-ssl scope.
  engine->token_forget("youtube:acc");
  token->issue_to(&youtube, "https://www.googleapis.com/auth/youtube.upload");
  EXPECT_EQ(core::dump_json(youtube_playlists(*engine, "youtube:acc")), R"({"kind":"needsPermission"})");
}

TEST(YouTubeApi, ClassifiersReadStatusesAndReasons) {
  // Builds a YouTube error body with one reason and, when message is non-empty, a message.
  auto body = [](std::string reason, std::string message = "") {
    Json e = {{"error", {{"errors", Json::array({{{"reason", reason}}})}}}};
    if (!message.empty()) e["error"]["message"] = message;
    return core::dump_json(e);
  };
  struct Case {
    long status;
    std::string body;
    StepError::Kind kind;
    std::string failed_kind;
    std::optional<std::string> detail;
  };
  using K = StepError::Kind;
  // A 501 is refused rather than retried. A 500 stays transient even with uploadLimitExceeded,
  // while a 400 with it fails as quota_uploads with the message as detail. Among 403s
  // quotaExceeded fails as quota_api, rateLimitExceeded is transient, and another reason is
  // refused with the reason as detail when no message is given.
  std::vector<Case> cases = {
      {401, "", K::Unauthorized, "", std::nullopt},
      {404, "", K::SessionGone, "", std::nullopt},
      {501, "", K::Failed, "refused", std::nullopt},
      {500, body("uploadLimitExceeded"), K::Transient, "", std::nullopt},
      {400, body("uploadLimitExceeded", "limit"), K::Failed, "quota_uploads", "limit"},
      {403, body("quotaExceeded", "q"), K::Failed, "quota_api", "q"},
      {403, body("rateLimitExceeded"), K::Transient, "", std::nullopt},
      {403, body("forbidden"), K::Failed, "refused", "forbidden"},
  };
  for (const auto& c : cases) {
    auto e = YouTubeApi::classify_upload_error(c.status, c.body);
    EXPECT_EQ(e.kind, c.kind) << c.status << c.body;
    EXPECT_EQ(e.failed_kind, c.failed_kind) << c.status << c.body;
    EXPECT_EQ(e.detail, c.detail) << c.status << c.body;
  }
  // Token errors keep the OAuth error code as their detail.
  auto token = YouTubeApi::classify_token_error(400, R"({"error":"invalid_client"})");
  EXPECT_EQ(token.failed_kind, "refused");
  EXPECT_EQ(token.detail, "invalid_client");
  // Errors of the extra steps become a failed:<kind> state string, except a 429, which comes back
  // as a StepError instead.
  EXPECT_EQ(std::get<std::string>(YouTubeApi::classify_extra_error(403, body("insufficientPermissions"))),
            "failed:permission");
  EXPECT_EQ(std::get<std::string>(YouTubeApi::classify_extra_error(404, "")), "failed:refused");
  EXPECT_TRUE(std::holds_alternative<StepError>(YouTubeApi::classify_extra_error(429, "")));
}

TEST(YouTubeApi, StatusesAndAddresses) {
  // A rejected status with no reason reads as rejected:unknown.
  auto rejected = YouTubeApi::read_video_status(R"({"items":[{"status":{"uploadStatus":"rejected"}}]})", 0, 10);
  EXPECT_EQ(std::get<VideoFailed>(rejected).kind, "rejected:unknown");
  // With the second argument equal to the third, a video that is uploaded but not yet processed is
  // reported finished with the note still_processing.
  auto late = YouTubeApi::read_video_status(R"({"items":[{"status":{"uploadStatus":"uploaded"}}]})", 10, 10);
  EXPECT_EQ(std::get<VideoFinished>(late).note, "still_processing");
  // 9 of 4 parts is capped at 100 percent; a zero, negative or fractional total gives no
  // percentage.
  for (auto [done, total, percent] : std::vector<std::tuple<std::string, std::string, std::optional<int>>>{
           {"9", "4", 100}, {"1", "0", std::nullopt}, {"1", "-4", std::nullopt}, {"1", "2.5", std::nullopt}}) {
    auto s =
        YouTubeApi::read_video_status(R"({"items":[{"processingDetails":{"processingProgress":{"partsProcessed":)" +
                                          done + R"(,"partsTotal":)" + total + "}}}]}",
                                      0, 10);
    auto p = std::get<VideoProcessing>(s).percent;
    EXPECT_EQ(p ? std::optional<int>(*p) : std::nullopt, percent) << done << "/" << total;
  }
  // An insert answer without an id reads as nothing.
  EXPECT_FALSE(YouTubeApi::read_insert_answer(R"({"status":{}})"));

  YouTubeApi api("https://www.googleapis.com", "https://oauth2.googleapis.com/token");
  // Only the configured host, over https on its default port, with no user part and a path under
  // /upload, counts as an upload URL.
  EXPECT_TRUE(api.is_upload_url("https://www.googleapis.com:443/upload/youtube/v3/videos?upload_id=1"));
  EXPECT_FALSE(api.is_upload_url("https://www.googleapis.com:8443/upload/x"));
  EXPECT_FALSE(api.is_upload_url("https://evil.example/upload/x"));
  EXPECT_FALSE(api.is_upload_url("https://www.googleapis.com/youtube/v3/videos"));
  EXPECT_FALSE(api.is_upload_url("https://user@www.googleapis.com/upload/x"));
  EXPECT_FALSE(api.is_upload_url(""));
  // The id is form-encoded into the query: the space becomes + and the slash %2F.
  EXPECT_EQ(api.video_status_url("a b/c"),
            "https://www.googleapis.com/youtube/v3/videos?part=status,processingDetails&id=a+b%2Fc");
  // Characters other than letters, digits, _ and - are dropped from the id.
  EXPECT_EQ(youtube_studio_link("video", "a b/c_-1"), "https://studio.youtube.com/video/abc_-1/edit");
  // A Range of bytes=0-1048575 means 1048576 bytes held; a range not starting at 0, or no Range,
  // means none.
  EXPECT_EQ(upload_range_received({{"Range", "bytes=0-1048575"}}), 1048576u);
  EXPECT_EQ(upload_range_received({{"Range", "bytes=5-9"}}), 0u);
  EXPECT_EQ(upload_range_received({}), 0u);
}

}  // namespace
}  // namespace kestrovia::publish::testing
