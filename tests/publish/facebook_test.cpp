/*
 * Tests the Facebook publisher end to end and its helpers one by one. FacebookFixture builds an
 * unthreaded PublishEngine with a FacebookPlatform aimed at a FakeGraphServer, a secret store read
 * from an in-memory Json, and a sink that collects signals. Tests drive it pass by pass through
 * run(), then check what the fake server saw and the job row left in the database. Back-offs are
 * skipped by moving both the engine's monotonic clock and the database's wall clock by each wait.
 * The Graph, login and rule helpers are called directly, and DiscoveryFixture points the shared
 * endpoint map at the fake server for page discovery.
 */
#include <thread>
#include <variant>

#include "core/http.h"
#include "fixture.h"
#include "publish/commands.h"
#include "publish/endpoints.h"
#include "publish/facebook.h"
#include "publish/facebook_graph.h"
#include "publish/facebook_login.h"
#include "publish/publish.h"
#include "support/fake_graph_server.h"
#include "support/fake_http_server.h"

namespace kestrovia::publish::testing {
namespace {

using namespace std::chrono_literals;
using namespace facebook;
using kestrovia::testing::FakeGraphServer;
using kestrovia::testing::FakeGraphState;

// Builds a repeating 26-letter sequence stepping 7 letters at a time, so the content is not
// uniform and a chunk placed at a wrong offset changes the reassembled bytes; index 0 gives 'a', 1
// gives 'h', 4 gives 'c' since 28 mod 26 is 2.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Each test gets a fresh database folder, a fresh fake Graph server and a fresh engine built in
// SetUp.
struct FacebookFixture : DbFixture, ::testing::Test {
  FakeGraphServer graph;
  // The engine's monotonic clock starts 1000 hours past the clock's zero and moves only when run()
  // adds a wait, so all timing is under the test's control.
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point{} + 1000h;
  std::vector<PublishSignal> signals;
  std::vector<std::string> marks;
  // Only facebook:999 has a stored grant, made of user token, page token and app id; facebook:1000
  // is listed as an account but has none, which the reconnect test relies on.
  Json secrets = Json{{"credentials", {{"facebook", {{"appId", "12345"}}}}},
                      {"refresh", {{"facebook:999", facebook_grant_text({"user-token", "page-token", "12345"})}}}};
  std::shared_ptr<PublishEngine> engine;
  std::shared_ptr<PublishAccountStore> store;

  void SetUp() override {
    // Reads return the live secrets Json for the secrets key, so edits a test makes after SetUp
    // are seen, and the two-account list for any other key; writes only record their text in
    // marks.
    store = std::make_shared<PublishAccountStore>(
        [this](std::string_view key) -> std::optional<Json> {
          if (key == kSecretsKey) return secrets;
          return Json::array({Json{{"id", "facebook:999"}}, Json{{"id", "facebook:1000"}}});
        },
        [this](std::string_view, const std::string& text) -> std::optional<core::VoidResult> {
          marks.push_back(text);
          return core::VoidResult{};
        });
    // Graph calls and video uploads both go to the same fake server, with a 20 ms pause between
    // progress checks.
    FacebookConfig config;
    config.graph_base = graph.base();
    config.video_base = graph.base();
    config.pause = 20ms;
    EngineConfig engine_config;
    // Unthreaded, so each pass() runs one step inline on the test thread and its signals land in
    // `signals` before it returns.
    engine_config.threaded = false;
    // The engine reads `mono` through this lambda on every call, so run() moving it takes effect
    // at once.
    engine_config.monotonic = [this] { return mono; };
    engine = std::make_shared<PublishEngine>(
        db, std::vector<std::shared_ptr<PublishPlatform>>{std::make_shared<FacebookPlatform>(config)}, store,
        [this](PublishSignal s) { signals.push_back(std::move(s)); }, engine_config);
  }

  // Gives the job a staged file holding `content` and the given request; `total` lets a test claim
  // more bytes than the file holds, otherwise the content's size is used.
  void add_job(const std::string& id, const std::string& content, const std::string& mime = "video/mp4",
               const std::string& request = R"({"title":"Clip","description":"About it"})",
               std::optional<std::uint64_t> total = std::nullopt) {
    // insert fills account_id, bytes_total and request with defaults; the UPDATE below overwrites
    // them.
    insert(id, "queued", 1, "facebook", std::string("cap-1"), mime);
    // The name must match the one insert records, which ends in .png only for image/png.
    std::string file = id + (mime == "video/mp4" ? ".mp4" : ".png");
    std::ofstream(staging() / file, std::ios::binary) << content;
    exec(fmt::format("UPDATE jobs SET account_id='facebook:999', bytes_total={}, request='{}' WHERE id='{}'",
                     total.value_or(content.size()), request, id));
  }

  // Runs passes, waiting out every back-off at once, until nothing is left to do.
  void run(int limit = 60) {
    for (int i = 0; i < limit; ++i) {
      auto outcome = engine->pass();
      // Idle ends the loop; a Ran pass goes straight on to the next one.
      if (outcome.kind == PassKind::Idle) return;
      if (outcome.kind == PassKind::Wait) {
        // Both clocks move by the same wait, so a back-off is due on the next pass whichever clock
        // it was measured against.
        mono += outcome.wait;
        *now += outcome.wait.count();
      }
    }
  }

  // Keeps only notice signals, in the order the engine sent them.
  std::vector<notify::Notice> notices() const {
    std::vector<notify::Notice> out;
    for (const auto& s : signals) {
      if (auto* n = std::get_if<NoticeSignal>(&s)) out.push_back(n->notice);
    }
    return out;
  }
};

// The first transfer at 0 gets the scripted 503 and is sent again at 0; the 2500 bytes then go
// from offsets 0, 1000 and 2000, and one finish carries title and description.
TEST_F(FacebookFixture, AVideoGoesUpInSessionChunksThroughAServerErrorAndIsPublished) {
  std::string content = pattern(2500);
  add_job("vid-1", content);
  graph.script([](FakeGraphState& s) { s.transfer_statuses = {503}; });
  run();

  auto seen = graph.seen();
  EXPECT_EQ(seen.video_bytes, content);
  EXPECT_EQ(seen.transfer_offsets, (std::vector<std::uint64_t>{0, 0, 1000, 2000}));
  EXPECT_EQ(seen.finishes, 1);
  EXPECT_EQ(seen.finish_fields["title"], "Clip");
  EXPECT_EQ(seen.finish_fields["description"], "About it");
  // The finish sends no published field.
  EXPECT_EQ(seen.finish_fields.count("published"), 0u);
  // Every request carries the page token from the grant, never the user token.
  for (const auto& a : seen.authorizations) EXPECT_EQ(a, "Bearer page-token");

  auto done = job("vid-1");
  EXPECT_EQ(done.state, JobState::Done);
  EXPECT_EQ(done.video_id, "111");
  EXPECT_EQ(done.bytes_done, 2500u);
  // A finished job keeps neither its session nor a note, and its staged file is removed.
  EXPECT_FALSE(done.session);
  EXPECT_FALSE(done.note);
  EXPECT_FALSE(std::filesystem::exists(staging() / "vid-1.mp4"));
  auto shown = notices();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().title, "Published to Facebook");
  // The notice links to the video id the fake server handed out.
  EXPECT_EQ(std::get<notify::VideoTarget>(shown.front().target).link, "https://www.facebook.com/watch/?v=111");
}

TEST_F(FacebookFixture, AResumedSessionFollowsTheOffsetsFacebookNames) {
  std::string content = pattern(2500);
  add_job("vid-2", content);
  // One pass runs the start step before the stored session is replaced below.
  ASSERT_EQ(engine->pass().kind, PassKind::Ran);  // the start
  // A session left by an earlier run that is ahead of what Facebook holds.
  exec(
      R"(UPDATE jobs SET session='{"video_id":"111","upload_session_id":"222","start":1000,"end":2000}' WHERE id='vid-2')");
  run();
  auto seen = graph.seen();
  // The transfer at 1000 is answered with the offsets Facebook holds, so the upload goes back to 0
  // and sends all three chunks again.
  EXPECT_EQ(seen.transfer_offsets, (std::vector<std::uint64_t>{1000, 0, 1000, 2000}));
  EXPECT_EQ(seen.video_bytes, content);
  EXPECT_EQ(job("vid-2").state, JobState::Done);
}

TEST_F(FacebookFixture, AVideoFileShorterThanItsJobFailsInsteadOfRetrying) {
  // The job claims 2500 bytes but the file has 1500; after one transfer request the job fails as
  // file_gone and is not retried.
  add_job("vid-3", pattern(1500), "video/mp4", R"({"title":"Clip","description":""})", 2500);
  run();
  auto failed = job("vid-3");
  EXPECT_EQ(failed.state, JobState::Failed);
  EXPECT_EQ(failed.error_kind, "file_gone");
  EXPECT_EQ(graph.seen().transfer_offsets.size(), 1u);
}

TEST_F(FacebookFixture, AFinishAnswerLostInTheNetworkIsSentAgainAndCancelIsRefusedMeanwhile) {
  add_job("vid-4", pattern(800));
  graph.script([](FakeGraphState& s) { s.finish_statuses = {503}; });
  // Exactly three passes, so the 503 on the finish leaves the job held with its finalizing note
  // before any retry.
  for (int i = 0; i < 3; ++i) engine->pass();  // start, transfer, the failed finish
  auto held = job("vid-4");
  EXPECT_EQ(held.note, "finalizing");
  auto platform = engine->platform("facebook");
  // While finalizing, cancel is refused with this sentence and cancel_job returns false.
  EXPECT_EQ(platform->cancel_refusal(held),
            "Facebook is creating the post. Wait for its result, then manage it on your Page.");
  EXPECT_FALSE(platform->cancel_job(*db, held));
  run();
  // run() sends the finish again once the back-off passes, so the fake counts two.
  EXPECT_EQ(graph.seen().finishes, 2);
  EXPECT_EQ(job("vid-4").state, JobState::Done);
}

// True once `done` holds, checked every few milliseconds for at most 30 s.
bool eventually(const std::function<bool()>& done) {
  // Up to 3000 checks 10 ms apart, then one last check after the final sleep.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST_F(FacebookFixture, ACancelEndsItsTransferAtOnceAndTheNextJobStarts) {
  // Facebook takes every request and never answers; the pause between progress checks is longer than any
  // test, so only the cancel can end the transfer.
  kestrovia::testing::FakeHttpServer silent;
  // The video upload path accepts each request and stalls; graph_base still points at the fake
  // Graph server.
  kestrovia::testing::FakeRoute hang;
  hang.body = "{}";
  hang.stall = true;
  silent.route("/v25.0/999/videos", hang);
  FacebookConfig config;
  config.graph_base = graph.base();
  config.video_base = silent.url();
  config.pause = 1h;
  EngineConfig engine_config;
  // The HTTP client's idle and total timeouts are an hour as well, so no client timeout ends the
  // stalled request either.
  engine_config.http.idle_timeout = 1h;
  engine_config.http.total_timeout = 1h;
  // This engine keeps the default threading, unlike the fixture's, so kick() runs it on its own
  // thread while the test waits and cancels.
  PublishState state;
  state.engine = std::make_shared<PublishEngine>(
      db, std::vector<std::shared_ptr<PublishPlatform>>{std::make_shared<FacebookPlatform>(config)}, store,
      [](PublishSignal) {}, engine_config);
  add_job("vid-a", pattern(2500));
  // vid-a starts mid-upload with a session, so its first request is a chunk transfer to the
  // stalled route and not a start.
  exec(
      R"(UPDATE jobs SET state='uploading', session='{"video_id":"111","upload_session_id":"222","start":0,"end":1000}' WHERE id='vid-a')");
  add_job("vid-b", pattern(800));
  // vid-b is created one unit later, making vid-a the older of the two.
  exec("UPDATE jobs SET created_at = created_at + 1 WHERE id = 'vid-b'");

  state.engine->kick();
  // The first hit is vid-a's transfer, which now hangs.
  ASSERT_TRUE(eventually([&] { return silent.hits("/v25.0/999/videos") == 1; }));
  ASSERT_TRUE(publish_cancel(state, "vid-a"));
  // The next job's start reaches Facebook while the cancelled transfer would still be waiting.
  EXPECT_TRUE(eventually([&] { return silent.hits("/v25.0/999/videos") == 2; }));
  // The requests are copied before the stall is released and the engine stopped; the first is the
  // multipart transfer, the second vid-b's start.
  auto asked = silent.requests();
  silent.release_stalled();
  state.engine->stop();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_TRUE(asked[0].header("Content-Type").value_or("").starts_with("multipart/form-data"));  // the transfer
  EXPECT_NE(asked[1].body.find("upload_phase=start"), std::string::npos) << asked[1].body;
}

// The 500 comes after the whole photo was sent; the job still ends Done with the photo id 333, and
// the fake counts a single post.
TEST_F(FacebookFixture, APhotoAnsweredWithAnErrorAfterItsLastByteIsFoundOnThePageNotPostedTwice) {
  std::string content = pattern(5000);
  add_job("pic-1", content, "image/png", R"({"caption":"Hello there"})");
  graph.script([](FakeGraphState& s) { s.photo_statuses = {500}; });
  run();
  auto seen = graph.seen();
  EXPECT_EQ(seen.photos_posted, 1);
  EXPECT_EQ(seen.photo_bytes, content);
  EXPECT_EQ(seen.photo_caption, "Hello there");
  auto done = job("pic-1");
  EXPECT_EQ(done.state, JobState::Done);
  EXPECT_EQ(done.video_id, "333");
  auto shown = notices();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().title, "Posted to Facebook");
}

TEST_F(FacebookFixture, AScheduledPhotoIsUploadedThenPostedToTheFeedWithTheTimeReadBack) {
  // One hour after the fixture's wall clock, in whole seconds, since the clock counts thousandths.
  std::int64_t at = *now / 1000 + 3600;
  add_job("pic-2", pattern(100), "image/png", R"({"caption":"Later"})");
  exec(fmt::format("UPDATE jobs SET publish_at='{}' WHERE id='pic-2'", utc_text(at)));
  run();
  auto seen = graph.seen();
  // The photo is uploaded first, then one feed post attaches it by its id, with the schedule time
  // in seconds and the caption as message.
  ASSERT_EQ(seen.feed_posts.size(), 1u);
  EXPECT_EQ(seen.feed_posts[0]["attached_media"], R"([{"media_fbid":"333"}])");
  EXPECT_EQ(seen.feed_posts[0]["scheduled_publish_time"], std::to_string(at));
  EXPECT_EQ(seen.feed_posts[0]["message"], "Later");
  auto done = job("pic-2");
  EXPECT_EQ(done.state, JobState::Done);
  EXPECT_EQ(done.video_id, "333");
  // publish_at holds the time the fake server reports back, not the value the job was given.
  EXPECT_EQ(done.publish_at, "2100-01-01T00:00:00Z");
}

TEST_F(FacebookFixture, AJobWithoutAGrantIsMarkedForReconnectAndABadPageIdFailsBeforeAnyRequest) {
  // A page id of 33 digits.
  std::string long_id = "facebook:" + std::string(33, '1');
  // Both odd ids get a copy of the valid grant, so they fail on the id itself and not for lack of
  // a grant.
  secrets["refresh"]["facebook:"] = secrets["refresh"]["facebook:999"];
  secrets["refresh"][long_id] = secrets["refresh"]["facebook:999"];
  add_job("vid-5", pattern(10));
  exec("UPDATE jobs SET account_id='facebook:' WHERE id='vid-5'");
  add_job("vid-6", pattern(10));
  exec(fmt::format("UPDATE jobs SET account_id='{}' WHERE id='vid-6'", long_id));
  add_job("vid-7", pattern(10));
  exec("UPDATE jobs SET account_id='facebook:1000' WHERE id='vid-7'");
  run();
  // vid-5 and vid-6 fail as bad_session; vid-7's account has no grant, so it is failed for
  // reconnect and the store is written once; none of the three sends a request.
  EXPECT_EQ(job("vid-5").error_kind, "bad_session");
  EXPECT_EQ(job("vid-6").error_kind, "bad_session");
  EXPECT_EQ(job("vid-7").error_kind, "reconnect");
  EXPECT_EQ(marks.size(), 1u);
  EXPECT_TRUE(graph.seen().requests.empty());
}

// Each case runs graph_step_error on a status and body: the error code decides first, then
// is_transient, then the status.
TEST(FacebookGraph, StepErrorsFollowTheCodeThenTheTransientFlagThenTheStatus) {
  struct Case {
    long status;
    std::string body;
    StepError::Kind kind;
    std::string failed;
  };
  // A code given as a string is not read as a code, so that 400 falls back to a Failed refused; a
  // non-JSON 404 counts as the session being gone.
  std::vector<Case> cases = {
      {400, R"({"error":{"code":190}})", StepError::Kind::Failed, "reconnect"},
      {400, R"({"error":{"code":200}})", StepError::Kind::Failed, "permission"},
      {400, R"({"error":{"code":613}})", StepError::Kind::Transient, ""},
      {400, R"({"error":{"code":1,"is_transient":true}})", StepError::Kind::Transient, ""},
      {400, R"({"error":{"code":"190"}})", StepError::Kind::Failed, "refused"},
      {404, "<html>", StepError::Kind::SessionGone, ""},
      {401, "", StepError::Kind::Failed, "reconnect"},
      {429, "", StepError::Kind::Transient, ""},
      {503, "", StepError::Kind::Transient, ""},
  };
  for (const auto& c : cases) {
    auto e = graph_step_error(c.status, c.body);
    EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.failed_kind, c.failed) << c.body;
  }
}

// Keys come out sorted; string values of 25 or more characters become a length note and those of
// 24 stay, inside error too, but error.message stays whole at any length.
TEST(FacebookGraph, LogTextsShortenLongStringsButKeepMessagesWhole) {
  std::string long_message(40, 'm');
  auto text =
      graph_body_log_text(fmt::format(R"({{"z":"{}","a":"{}","error":{{"message":"{}","access_token":"{}"}}}})",
                                      std::string(24, 'x'), std::string(25, 'y'), long_message, std::string(60, 't')));
  EXPECT_EQ(text, fmt::format(R"({{"a":"<25 chars>","error":{{"access_token":"<60 chars>","message":"{}"}},"z":"{}"}})",
                              long_message, std::string(24, 'x')));
  // A body that is not JSON is reduced to its byte count.
  EXPECT_EQ(graph_body_log_text("oops"), "<4 bytes, not JSON>");
}

TEST(FacebookGraph, SessionsAndOffsetsAreReadStrictly) {
  // A session passes through session_to_json and session_from_json unchanged.
  Session s{"1", "2", 3, 4, true};
  EXPECT_TRUE(session_same(*session_from_json(session_to_json(s)), s));
  // Refused: a duplicated key, a negative start, and a body with only photo and finalizing.
  EXPECT_FALSE(session_from_json(R"({"video_id":"1","video_id":"1","upload_session_id":"2","start":0,"end":1})"));
  EXPECT_FALSE(session_from_json(R"({"video_id":"1","upload_session_id":"2","start":-1,"end":1})"));
  EXPECT_FALSE(session_from_json(R"({"photo":true,"finalizing":true})"));

  // Reads offsets for video 1 and session 2 against a 100-byte file.
  auto read = [](const std::string& start, const std::string& end) {
    return facebook_read_offsets("1", "2",
                                 Json::parse(fmt::format(R"({{"start_offset":{},"end_offset":{}}})", start, end)), 100);
  };
  // A quoted "+10" is accepted; -1, an empty or bare "+" string, an end past 100 and a start past
  // the end are refused, as is a 33-character video id.
  EXPECT_TRUE(read(R"("+10")", "10"));
  EXPECT_FALSE(read("-1", "10"));
  EXPECT_FALSE(read(R"("")", "10"));
  EXPECT_FALSE(read(R"("+")", "10"));
  EXPECT_FALSE(read("0", "101"));
  EXPECT_FALSE(read("20", "10"));
  EXPECT_FALSE(
      facebook_read_offsets(std::string(33, '1'), "2", Json::parse(R"({"start_offset":0,"end_offset":1})"), 9));

  // Offsets in error_data are read whether they arrive as a JSON string or an object, giving the
  // same session starting at 5.
  auto as_text = facebook_read_offset_error(
      "1", "2", R"({"error":{"error_subcode":1363037,"error_data":"{\"start_offset\":5,\"end_offset\":9}"}})", 10);
  auto as_object = facebook_read_offset_error(
      "1", "2", R"({"error":{"error_subcode":1363037,"error_data":{"start_offset":5,"end_offset":9}}})", 10);
  ASSERT_TRUE(as_text && as_object);
  EXPECT_TRUE(session_same(*as_text, *as_object));
  EXPECT_EQ(as_text->start, 5u);

  // Hyphens in the id are dropped after the fixed prefix; "--" leaves the prefix alone.
  EXPECT_EQ(multipart_boundary("a1-b2"), "kestrovia-a1b2");
  EXPECT_EQ(multipart_boundary("--"), "kestrovia-");
  // A post id must be digits, an underscore, then digits, with nothing before, between or after.
  EXPECT_TRUE(facebook_post_id_ok("123_456"));
  for (const char* bad : {"123_", "_456", "123_456_7", "abc_1"}) EXPECT_FALSE(facebook_post_id_ok(bad)) << bad;
}

// A body of exactly kGraphAnswerLimit bytes comes back whole; one byte more is reported as status
// 413 with the body dropped.
TEST(FacebookGraph, AnAnswerAboveOneMebibyteReadsAs413) {
  kestrovia::testing::FakeHttpServer server;
  server.serve("/exact", std::string(kGraphAnswerLimit, 'a'));
  server.serve("/over", std::string(kGraphAnswerLimit + 1, 'a'));
  core::http::Client client;
  auto exact = graph_send(client, graph_request("GET", server.url("/exact"), "t"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->head.status, 200);
  EXPECT_EQ(exact->body.size(), kGraphAnswerLimit);
  auto over = graph_send(client, graph_request("GET", server.url("/over"), "t"));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->head.status, 413);
  EXPECT_TRUE(over->body.empty());
}

// facebook_start_check is empty for an accepted job and set when it refuses one, so EXPECT_FALSE
// marks the valid cases.
TEST(FacebookRules, StartChecksAndLinks) {
  StartArgs video;
  video.account_id = "facebook:42";
  video.ext = "mp4";
  video.requested_privacy = "public";
  EXPECT_FALSE(facebook_start_check(video, Json::parse(R"({"title":"T","description":""})")));
  // A title of only spaces is refused.
  EXPECT_TRUE(facebook_start_check(video, Json::parse(R"({"title":"  ","description":""})")));
  StartArgs photo = video;
  photo.ext = "png";
  std::string caption;
  // A caption of 2000 copies of é passes, one of 2001 does not.
  for (int i = 0; i < 2000; ++i) caption += "é";
  EXPECT_FALSE(facebook_start_check(photo, Json{{"caption", caption}}));
  EXPECT_TRUE(facebook_start_check(photo, Json{{"caption", caption + "é"}}));
  // A photo request carrying a title key, here null, is refused.
  EXPECT_TRUE(facebook_start_check(photo, Json{{"caption", "x"}, {"title", nullptr}}));
  EXPECT_EQ(facebook_post_link("photo", "5"), "https://www.facebook.com/photo/?fbid=5");
  // An id with a letter gets no link.
  EXPECT_FALSE(facebook_post_link("video", "5a"));
  // publishAt is converted to UTC: 04:04:05 at +01:00 becomes 03:04:05Z.
  EXPECT_EQ(facebook_publish_at(Json{{"publishAt", "2030-01-02T04:04:05+01:00"}}), "2030-01-02T03:04:05Z");
}

struct DiscoveryFixture : ::testing::Test {
  FakeGraphServer graph;
  // Points the Graph base in the shared endpoint map at the fake server; TearDown sets an empty
  // map so later tests do not reach it.
  void SetUp() override {
    endpoints::EndpointMap map;
    map.bases = {{std::string(endpoints::kGraphBase), graph.base()}};
    endpoints::set_endpoint_map(map);
  }
  void TearDown() override { endpoints::set_endpoint_map({}); }

  // A page entry as the accounts listing returns it, with CREATE_CONTENT as its only task unless
  // other tasks are given.
  static Json page(const std::string& id, const std::string& token, Json tasks = Json::array({"CREATE_CONTENT"})) {
    return Json{{"id", id}, {"name", "Page " + id}, {"tasks", tasks}, {"access_token", token}};
  }
};

// Page 2 lacks CREATE_CONTENT, 3a has a non-digit id and 4 an empty token, so only page 1 is kept
// from the first answer; the second answer has a next link but no after cursor, so paging stops
// and page 6 is never fetched.
TEST_F(DiscoveryFixture, PagesAreFilteredAndFollowedAcrossAnswers) {
  graph.script([](FakeGraphState& s) {
    s.account_answers = {
        Json{{"data", {page("1", "p1"), page("2", "p2", Json::array({"MODERATE"})), page("3a", "p3"), page("4", "")}},
             {"paging", {{"next", "x"}, {"cursors", {{"after", "c1"}}}}}},
        Json{{"data", {page("5", "p5")}}, {"paging", {{"next", "x"}, {"cursors", Json::object()}}}},
        Json{{"data", {page("6", "p6")}}},
    };
  });
  auto client = facebook_http_client();
  ASSERT_TRUE(client);
  // The cancel flag stays false, so discovery runs to its end.
  auto pages = facebook_discover_pages("user", "12345", *client, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(pages) << pages.error();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0]["id"], "facebook:1");
  EXPECT_EQ((*pages)[1]["id"], "facebook:5");
  // Each kept page's refresh token is a grant of user token, page token and app id.
  EXPECT_EQ((*pages)[0]["refreshToken"], facebook_grant_text({"user", "p1", "12345"}));
  auto seen = graph.seen();
  // The last request fetched the second answer with the first answer's cursor.
  EXPECT_EQ(seen.requests.back(), "GET /v25.0/me/accounts?after=c1&fields=id,name,tasks,access_token&limit=100");
}

TEST_F(DiscoveryFixture, AMissingPermissionAndGraphErrorsGiveTheirSentences) {
  // Declining one permission in the fake's list is enough to refuse discovery with this sentence.
  graph.script([](FakeGraphState& s) { s.permissions["data"][1]["status"] = "declined"; });
  auto client = facebook_http_client();
  auto pages = facebook_discover_pages("user", "12345", *client, nullptr);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error(),
            "Allow Page listing, Page content reading and Page posting in Facebook, then connect again.");

  kestrovia::testing::FakeHttpServer server;
  // Each route gives one graph_read_json failure: an error body is read even with status 200, a
  // code of 190.5 is not taken as 190, and an HTML 500 is unreadable.
  server.serve("/a", R"({"error":{"code":190}})", 200);
  server.serve("/b", R"({"error":{"code":190.5}})", 400);
  server.serve("/c", "<html>", 500);
  auto get = [&](const std::string& path) {
    core::http::Request r;
    r.url = server.url(path);
    return graph_read_json(*client, r);
  };
  EXPECT_EQ(get("/a").error(),
            "Facebook's token expired or was refused. Check your App ID and App secret, then connect again.");
  EXPECT_EQ(get("/b").error(),
            "Facebook refused the connection. Check your own Meta app's login settings and permissions.");
  EXPECT_EQ(get("/c").error(), "Facebook returned an unreadable response.");
}

TEST_F(DiscoveryFixture, KnownPagesMergeTheSavedTokensLaterTokenWinning) {
  // Three granted permissions and two answers taken in order: the first lists pages 1 and 2, the
  // second page 1 again with a new token.
  graph.script([](FakeGraphState& s) {
    s.permissions = Json{{"data",
                          {{{"permission", "pages_show_list"}, {"status", "granted"}},
                           {{"permission", "pages_read_engagement"}, {"status", "granted"}},
                           {{"permission", "pages_manage_posts"}, {"status", "granted"}}}}};
    s.account_answers = {Json{{"data", {page("1", "a1"), page("2", "a2")}}}, Json{{"data", {page("1", "b1")}}}};
  });
  // Grants for facebook:1 and 2 share user token tok-a, facebook:3 has tok-b, and the youtube
  // entry is skipped.
  Json secrets = Json{{"credentials", {{"facebook", {{"appId", "12345"}}}}},
                      {"refresh",
                       {{"facebook:1", facebook_grant_text({"tok-a", "x", "12345"})},
                        {"facebook:2", facebook_grant_text({"tok-a", "y", "12345"})},
                        {"facebook:3", facebook_grant_text({"tok-b", "z", "12345"})},
                        {"youtube:1", "ignored"}}}};
  // Page 1 appears in both answers and ends with tok-b's grant and page token b1; facebook:3 is in
  // no answer and is dropped.
  auto list = facebook_known_pages_from("12345", secrets);
  ASSERT_TRUE(list);
  auto pages = Json::parse(*list);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["id"], "facebook:1");
  EXPECT_EQ(pages[0]["refreshToken"], facebook_grant_text({"tok-b", "b1", "12345"}));
  EXPECT_EQ(pages[1]["id"], "facebook:2");
  // Any other app id yields an empty list.
  EXPECT_EQ(facebook_known_pages_from("1234", secrets), "[]");
  EXPECT_EQ(facebook_known_pages_from("54321", secrets), "[]");
}

TEST(FacebookLogin, RedirectTargetsAreCheckedAgainstTheState) {
  const std::string s = "st";
  // A code is returned only from the root path with exactly one state equal to the expected one;
  // an error parameter wins even when a code is present.
  EXPECT_EQ(facebook_redirect_code("/?code=abc&state=st", s), "abc");
  EXPECT_EQ(facebook_redirect_code("/?state=st&error=access_denied&code=abc", s).error(),
            "Facebook sign-in was cancelled or permission was refused.");
  for (const char* t : {"/?code=abc", "/?code=abc&state=st&state=st", "/done?code=abc&state=st"}) {
    EXPECT_EQ(facebook_redirect_code(t, s).error(), "Facebook sign-in could not be verified. Connect again.") << t;
  }
  // A code holding an encoded space counts as missing; codes up to 8192 characters are accepted,
  // 8193 not.
  EXPECT_EQ(facebook_redirect_code("/?code=a%20b&state=st", s).error(),
            "Facebook did not return a sign-in code. Check your app's login settings.");
  EXPECT_TRUE(facebook_redirect_code("/?state=st&code=" + std::string(8192, 'c'), s));
  EXPECT_FALSE(facebook_redirect_code("/?state=st&code=" + std::string(8193, 'c'), s));
  // An attempt id is accepted in braced form and refused when only its first group is given.
  EXPECT_TRUE(attempt_id_ok("{123e4567-e89b-12d3-a456-426614174000}"));
  EXPECT_FALSE(attempt_id_ok("123e4567"));
  // App secrets of 31 characters, or with a 'g', are refused.
  EXPECT_FALSE(facebook_app_secret_ok(std::string(31, 'a')));
  EXPECT_FALSE(facebook_app_secret_ok(std::string(31, 'a') + "g"));
}

}  // namespace
}  // namespace kestrovia::publish::testing
