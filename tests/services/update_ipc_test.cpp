// The update flow and the catalogues of the real program, driven through its IPC socket against a
// loopback feed and file server, with archives signed at test time.
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "core/base64.h"
#include "host/app_process.h"
#include "services/support.h"
#include "support/fake_http_server.h"
#include "support/update_fixtures.h"

namespace kestrovia::services {
namespace {

namespace fs = std::filesystem;
using kestrovia::testing::AppProcess;
using kestrovia::testing::ArchiveItem;
using kestrovia::testing::FakeHttpServer;
using kestrovia::testing::FakeRoute;
using kestrovia::testing::IpcClient;
using kestrovia::testing::make_tar_gz;
using kestrovia::testing::sha256_hex;
using kestrovia::testing::TestSigner;

// The route the fake server answers for the feed, built by the same resolve_update_url call with
// the configured feed path, target, architecture and version; the header check matches requests
// against this path.
std::string update_feed_path() {
  return config::resolve_update_url(config::kUpdateFeedPath, config::update_target(), config::update_arch(),
                                    config::kVersion);
}

// Each test gets its own temporary home with an old program under prefix/bin, a loopback server, a
// signer whose public key the program is given, and a default two-file archive. Members are
// destroyed in reverse order: the IPC client first, then the program, then the server it talks to.
class UpdateOverIpc : public ::testing::Test {
 protected:
  kestrovia::testing::TempDir home_;
  FakeHttpServer server;
  TestSigner signer;
  // An executable bin/kestrovia (mode 0755) and a notes file; after an install, the prefix must
  // hold exactly these contents.
  std::string archive = make_tar_gz({{"bin/kestrovia", "the new program", ArchiveItem::Type::File, 0755},
                                     {"share/kestrovia/notes.txt", "new notes"}});
  std::unique_ptr<AppProcess> app;
  std::unique_ptr<IpcClient> client;
  fs::path prefix;
  // The wallpaper list is written here, outside the program's home.
  kestrovia::testing::TempDir lists_;

  // env is taken by value, so a caller's vector is reused unchanged across restarts. Each call
  // rewrites the old program under the prefix, points the program at the server, the signer's key
  // and the prefix, and fails the test if the program is not ready or the socket does not connect.
  void start(std::vector<std::string> env = {}) {
    prefix = home_.path() / "prefix";
    testing::write_text(prefix / "bin" / "kestrovia", "the old program");
    env.push_back("KESTROVIA_WEB_SERVICE=" + server.url());
    env.push_back("KESTROVIA_UPDATE_PUBKEY=" + signer.public_key_config());
    env.push_back("KESTROVIA_INSTALL_ROOT=" + prefix.string());
    // The program runs with --background; the relaunch test expects this argument to be passed on
    // to the installed program.
    app = std::make_unique<AppProcess>(std::vector<std::string>{"--background"}, std::nullopt, env, home_.path());
    ASSERT_TRUE(app->wait_ready()) << app->error() << app->output();
    client = std::make_unique<IpcClient>(app->socket());
    ASSERT_TRUE(client->connected());
    // The update window receives every state from here on.
    ASSERT_TRUE(
        client->request({{"label", "home"}, {"cmd", "window_open"}, {"args", {{"kind", "update"}}}}).contains("ok"));
  }
  fs::path app_home() { return home_.path(); }

  // The environment entry that gives the program these wallpapers as its list.
  std::string wallpaper_list(const Json& entries) {
    // The list is written as JSON, and the returned entry names its path for the program's
    // environment.
    auto list = lists_.path() / "wallpapers.json";
    testing::write_text(list, entries.dump());
    return "KESTROVIA_WALLPAPER_LISTS=" + list.string();
  }
  // One listed wallpaper, tidal-silk.webp, whose download the server holds until it is released.
  std::string stalled_wallpaper(const std::string& picture) {
    // The server holds this route's body until release_stalled. The list entry carries the
    // picture's size and SHA-256, so the fetched bytes are checked against both.
    FakeRoute stall;
    stall.body = picture;
    stall.stall = true;
    server.route("/api/desktop/wallpapers/tidal-silk.webp", stall);
    return wallpaper_list(
        Json::array({{{"download", "tidal-silk.webp"}, {"bytes", picture.size()}, {"sha256", sha256_hex(picture)}}}));
  }

  // Requests are labelled "update", so they arrive as if sent from the update window that start
  // opened.
  Json call(const std::string& cmd, Json args = Json::object()) {
    return client->request({{"label", "update"}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  // Serves the archive and a feed naming its version, signature and URL. The notes carry
  // surrounding blank lines, which the program must trim: "\n\nFaster exports.\n" becomes "Faster
  // exports.".
  void offer(const std::string& version, const std::string& body, const std::string& signature) {
    server.serve("/files/update.tar.gz", body);
    server.serve(update_feed_path(), Json{{"version", version},
                                          {"notes", "\n\nFaster exports.\n"},
                                          {"url", server.url("/files/update.tar.gz")},
                                          {"signature", signature}}
                                         .dump());
  }
  // The update window's events until one shows `phase`; the payloads seen on the way, that one last.
  std::vector<Json> until_phase(const std::string& phase) {
    std::vector<Json> seen;
    auto deadline = kestrovia::testing::Clock::now() + std::chrono::seconds(60);
    while (kestrovia::testing::Clock::now() < deadline) {
      for (auto& e : client->take_events(1, std::chrono::milliseconds(kestrovia::testing::remaining_ms(deadline)))) {
        if (e["event"] != "update://state") continue;
        seen.push_back(e["payload"]);
        if (e["payload"]["phase"] == phase) return seen;
      }
    }
    // On timeout the failure is recorded, but the payloads seen so far are still returned, so the
    // test goes on and reports what did arrive.
    ADD_FAILURE() << "no phase " << phase << " after " << Json(seen).dump();
    return seen;
  }
  static bool saw(const std::vector<Json>& seen, const std::string& phase) {
    // True if any payload passed through phase; used to check the intermediate phases before the
    // one waited for.
    return std::any_of(seen.begin(), seen.end(), [&](const Json& s) { return s["phase"] == phase; });
  }
};

TEST_F(UpdateOverIpc, ChecksDownloadsVerifiesAndInstalls) {
  // A 204 with an empty body is the feed's way of saying nothing newer exists; it leads to
  // upToDate.
  server.route(update_feed_path(), FakeRoute{204, "", "text/plain", {}, std::nullopt, false});
  start();
  // The install id travels with the feed request and the download, trimmed.
  auto set = client->request({{"label", "settings"},
                              {"cmd", "store_set"},
                              {"body", core::base64_encode(R"({"kestrovia_install_id":"  id-7 "})")},
                              {"headers", Json::object()}});
  ASSERT_TRUE(set.contains("ok")) << set.dump();

  // Before any check the state is idle at the build's version, 0.2.0, so the 0.3.0 offered below
  // is newer.
  EXPECT_EQ(call("update_state")["ok"], Json({{"phase", "idle"}, {"current", "0.2.0"}, {"busy", false}}));
  ASSERT_TRUE(call("update_check_now").contains("ok"));
  until_phase("upToDate");

  // Signed by the fixture's signer, whose public key the program holds, so verification passes.
  offer("0.3.0", archive, signer.sign_update(archive, "0.3.0"));
  ASSERT_TRUE(call("update_check_now").contains("ok"));
  auto available = until_phase("available").back();
  EXPECT_EQ(available, Json({{"phase", "available"},
                             {"current", "0.2.0"},
                             {"version", "0.3.0"},
                             {"notes", "Faster exports."},
                             {"busy", false}}));

  ASSERT_TRUE(call("update_install").contains("ok"));
  auto seen = until_phase("ready");
  EXPECT_TRUE(saw(seen, "downloading"));
  EXPECT_TRUE(saw(seen, "installing"));
  EXPECT_EQ(seen.back()["version"], "0.3.0");
  EXPECT_EQ(testing::read_text(prefix / "bin" / "kestrovia"), "the new program");
  EXPECT_EQ(testing::read_text(prefix / "share" / "kestrovia" / "notes.txt"), "new notes");
  // Every feed request and every archive download, including the 204 check, must carry the trimmed
  // install id.
  for (const auto& r : server.requests()) {
    if (r.path == update_feed_path() || r.path == "/files/update.tar.gz") {
      EXPECT_EQ(r.header("X-Kestrovia-Install"), "id-7") << r.path;
    }
  }
  // A check in the ready phase is refused and changes nothing.
  ASSERT_TRUE(call("update_check_now").contains("ok"));
  EXPECT_EQ(until_phase("ready").back()["phase"], "ready");
}

TEST_F(UpdateOverIpc, RelaunchRunsTheInstalledProgramWithTheSameArguments) {
  // The new program writes down how it was started, beside itself.
  archive = make_tar_gz(
      {{"bin/kestrovia", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.started\"\n", ArchiveItem::Type::File, 0755}});
  // Offered before the start, so the first check already finds 0.3.0.
  offer("0.3.0", archive, signer.sign_update(archive, "0.3.0"));
  start();
  ASSERT_TRUE(call("update_check_now").contains("ok"));
  until_phase("available");
  ASSERT_TRUE(call("update_install").contains("ok"));
  until_phase("ready");
  (void)call("update_relaunch");  // the answer may be lost to the exit that follows
  auto started = prefix / "bin" / "kestrovia.started";
  auto deadline = kestrovia::testing::Clock::now() + std::chrono::seconds(30);
  // Polls every 20 ms for up to 30 seconds, showing the program's output if the file never
  // appears.
  while (!fs::exists(started)) {
    ASSERT_LT(kestrovia::testing::Clock::now(), deadline) << "the installed program never ran\n" << app->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  app->wait_exit();
  // The relaunch passes --headless-ipc and this socket's path, then the original --background.
  EXPECT_EQ(testing::read_text(started), "--headless-ipc\n" + app->socket().string() + "\n--background\n");
}

TEST_F(UpdateOverIpc, RefusesBadSignaturesAndBrokenDownloadsAndRetries) {
  // A server error on the feed is reported with the reason "offline".
  server.serve(update_feed_path(), "boom", 500);
  start();
  ASSERT_TRUE(call("update_check_now").contains("ok"));
  auto offline = until_phase("failed").back();
  EXPECT_EQ(offline["reason"], "offline");
  // An offline failure needs a new check first.
  ASSERT_TRUE(call("update_install").contains("ok"));
  EXPECT_EQ(until_phase("failed").back()["reason"], "offline");

  // A second signer has a key the program was not given, so the archive fails verification. The
  // failure names the refused version, and the old program stays in place.
  TestSigner stranger;
  offer("0.3.0", archive, stranger.sign_update(archive, "0.3.0"));
  ASSERT_TRUE(call("update_check_now").contains("ok"));
  until_phase("available");
  ASSERT_TRUE(call("update_install").contains("ok"));
  auto unverified = until_phase("failed").back();
  EXPECT_EQ(unverified["reason"], "unverified");
  EXPECT_EQ(unverified["version"], "0.3.0");
  EXPECT_EQ(testing::read_text(prefix / "bin" / "kestrovia"), "the old program");

  // A body that breaks off short of its announced length.
  offer("0.3.0", archive, signer.sign_update(archive, "0.3.0"));
  FakeRoute cut;
  cut.body = archive;
  // Half the archive is sent and the connection is cut, which must fail as "download" and leave
  // the old program in place.
  cut.cut_after = archive.size() / 2;
  server.route("/files/update.tar.gz", cut);
  ASSERT_TRUE(call("update_install").contains("ok"));
  EXPECT_EQ(until_phase("failed").back()["reason"], "download");
  EXPECT_EQ(testing::read_text(prefix / "bin" / "kestrovia"), "the old program");

  // Nothing but the final archive name is left behind by the failures, and a retry installs.
  server.serve("/files/update.tar.gz", archive);
  ASSERT_TRUE(call("update_install").contains("ok"));
  until_phase("ready");
  EXPECT_EQ(testing::read_text(prefix / "bin" / "kestrovia"), "the new program");
  // The update cache must hold no ".part" file after the two failed downloads and the successful
  // one.
  for (const auto& e : fs::directory_iterator(app_home() / ".cache" / "com.kestrovia.desktop" / "updates")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
  }
}

TEST_F(UpdateOverIpc, WallpapersDownloadVerifiedAndModelsReportTheFolder) {
  // 70000 bytes, listed with their exact size and digest, so the download is accepted.
  const std::string good(70000, 'g');
  server.serve("/api/desktop/wallpapers/tidal-silk.webp", good);
  // citrus-arc.webp is listed as 22 bytes with the digest of "x", but the server sends other text,
  // so the fetch is refused as invalid.
  server.serve("/api/desktop/wallpapers/citrus-arc.webp", "not the listed picture");
  start({wallpaper_list(Json::array({{{"id", "kestro_tidal_silk"},
                                      {"download", "tidal-silk.webp"},
                                      {"bytes", good.size()},
                                      {"sha256", sha256_hex(good)}},
                                     {{"download", "citrus-arc.webp"}, {"bytes", 22}, {"sha256", sha256_hex("x")}}}))});
  auto wcall = [&](const std::string& cmd, Json args = Json::object()) {
    return client->request({{"label", "settings"}, {"cmd", cmd}, {"args", std::move(args)}});
  };
  // Listed wallpapers that are not yet on disk are not in the list.
  EXPECT_EQ(wcall("wallpaper_list")["ok"], Json::array());
  EXPECT_EQ(wcall("wallpaper_fetch", {{"file", "tidal-silk.webp"}})["ok"], nullptr);
  std::vector<Json> events;
  // One fetch gives two progress events: received 0 of the total before the body, and the full
  // size of the total at the end.
  for (auto& e : client->take_events(2)) {
    if (e["event"] == "wallpaper://progress") events.push_back(e);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["payload"], Json({{"file", "tidal-silk.webp"}, {"received", 0}, {"total", good.size()}}));
  EXPECT_EQ(events[1]["payload"],
            Json({{"file", "tidal-silk.webp"}, {"received", good.size()}, {"total", good.size()}}));
  EXPECT_EQ(wcall("wallpaper_list")["ok"], Json::array({"tidal-silk.webp"}));
  // Already there: no second request.
  EXPECT_EQ(wcall("wallpaper_fetch", {{"file", "tidal-silk.webp"}})["ok"], nullptr);
  // The second fetch found the file complete on disk and made no request.
  EXPECT_EQ(server.hits("/api/desktop/wallpapers/tidal-silk.webp"), 1u);
  auto served = client->fetch({{"label", "settings"},
                               {"fetch", "media://localhost/wallpapers/tidal-silk.webp"},
                               {"method", "GET"},
                               {"headers", Json::object()}});
  EXPECT_EQ(served["status"], 200);
  EXPECT_EQ(core::base64_decode(served["body"].get<std::string>()), good);

  EXPECT_EQ(wcall("wallpaper_fetch", {{"file", "citrus-arc.webp"}})["err"],
            Json({{"kind", "invalid"}, {"message", "citrus-arc.webp is not the expected file"}}));
  EXPECT_EQ(wcall("wallpaper_fetch", {{"file", "nope.webp"}})["err"],
            Json({{"kind", "invalid"}, {"message", "not a Kestrovia wallpaper: nope.webp"}}));
  // The list comes from the folder, so removing the server route changes nothing.
  server.remove("/api/desktop/wallpapers/tidal-silk.webp");
  EXPECT_EQ(wcall("wallpaper_list")["ok"], Json::array({"tidal-silk.webp"}));

  // Neither model bundle is kept and nothing is on disk; the listed byte sizes are the expected
  // values.
  EXPECT_EQ(wcall("models_status")["ok"], Json({{"speech", {{"kept", false}, {"bytes", 92570637}, {"onDisk", 0}}},
                                                {"subject", {{"kept", false}, {"bytes", 236722020}, {"onDisk", 0}}},
                                                {"onDisk", 0}}));
  // Fetching the speech bundle is refused as unsupported on this system; an unknown bundle name
  // yields a plain string error instead of a kind and message.
  EXPECT_EQ(
      wcall("models_fetch", {{"bundle", "speech"}})["err"],
      Json({{"kind", "unsupported"}, {"message", "this system recognises speech and subjects with its own engines"}}));
  EXPECT_TRUE(wcall("models_fetch", {{"bundle", "other"}})["err"].is_string());
  // Cancelling when no fetch is running answers false; removing the models answers null.
  EXPECT_EQ(wcall("models_cancel", {{"bundle", "subject"}})["ok"], false);
  EXPECT_EQ(wcall("models_remove")["ok"], nullptr);
}

TEST_F(UpdateOverIpc, AKillDuringADownloadLeavesOnlyAPartFileThatTheNextStartSweeps) {
  const std::string picture(50000, 'p');
  // Kept in a variable so the restart gets the same wallpaper list.
  std::vector<std::string> env = {stalled_wallpaper(picture)};
  start(env);
  auto folder = app_home() / ".local" / "share" / "com.kestrovia.desktop" / "wallpapers";
  // Sent raw with an id, without waiting for an answer, because the stalled download would block
  // one.
  ASSERT_TRUE(client->send_text(
      Json{{"id", 999}, {"label", "settings"}, {"cmd", "wallpaper_fetch"}, {"args", {{"file", "tidal-silk.webp"}}}}
          .dump() +
      "\n"));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  };
  auto deadline = kestrovia::testing::Clock::now() + std::chrono::seconds(30);
  // The first name in the folder shows the download has begun writing; polled every 10 ms for up
  // to 30 seconds.
  while (names().empty()) {
    ASSERT_LT(kestrovia::testing::Clock::now(), deadline) << "no part file appeared";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL gives the program no chance to clean up, so the partial file stays. Its name has the
  // form ".tidal-silk.webp.<suffix>.part".
  app->signal(SIGKILL);
  app->wait_exit();
  auto left = names();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".tidal-silk.webp.") && left[0].ends_with(".part")) << left[0];

  // The route now serves the picture at once, so the fetch after the restart completes.
  server.serve("/api/desktop/wallpapers/tidal-silk.webp", picture);
  // The client is dropped before the process object, and both are dropped before start() replaces
  // them.
  client.reset();
  app.reset();
  start(env);
  // The sweep runs during start, before any fetch.
  EXPECT_TRUE(names().empty()) << "the start sweeps the part file";
  EXPECT_EQ(client->request(
                {{"label", "settings"}, {"cmd", "wallpaper_fetch"}, {"args", {{"file", "tidal-silk.webp"}}}})["ok"],
            nullptr);
  EXPECT_EQ(names(), std::vector<std::string>{"tidal-silk.webp"});
  EXPECT_EQ(testing::read_text(folder / "tidal-silk.webp"), picture);
}

TEST_F(UpdateOverIpc, TwoFetchesOfOneWallpaperShareOneDownloadAndItsOutcome) {
  const std::string picture(40000, 'q');
  start({stalled_wallpaper(picture)});
  // Both requests are sent before either is answered.
  for (int id : {501, 502}) {
    ASSERT_TRUE(client->send_text(
        Json{{"id", id}, {"label", "settings"}, {"cmd", "wallpaper_fetch"}, {"args", {{"file", "tidal-silk.webp"}}}}
            .dump() +
        "\n"));
  }
  // The second call joins the first: one request reaches the server, and both learn how it ended.
  auto deadline = kestrovia::testing::Clock::now() + std::chrono::seconds(30);
  // Waits until the single download has reached the server, so both fetches are in flight before
  // the stall is released.
  while (server.hits("/api/desktop/wallpapers/tidal-silk.webp") == 0) {
    ASSERT_LT(kestrovia::testing::Clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.release_stalled();
  std::map<int, Json> answers;
  // Answers may come in either order and are filed by id; each is given until the shared 30-second
  // deadline.
  while (answers.size() < 2) {
    auto answer = client->next_answer(deadline);
    ASSERT_TRUE(answer);
    answers[(*answer)["id"].get<int>()] = (*answer)["err"];
  }
  EXPECT_EQ(server.hits("/api/desktop/wallpapers/tidal-silk.webp"), 1u);
  // Both callers get the same error object, and its kind is network.
  EXPECT_EQ(answers[501], answers[502]);
  EXPECT_EQ(answers[501]["kind"], "network");
}

}  // namespace
}  // namespace kestrovia::services
