// The update flow's phases in process: recordings that hold it back, remind-later and skip, cancel, the
// window's life and the schedule, against a loopback feed with an injected clock and time-outs.
#include <thread>

#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/capture_state.h"
#include "capture/recording_engine.h"
#include "config/app_config.h"
#include "services/store.h"
#include "services/support.h"
#include "services/updates.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/update_fixtures.h"

namespace kestrovia::services {
namespace {

namespace fs = std::filesystem;
using kestrovia::testing::ArchiveItem;
using kestrovia::testing::FakeHttpServer;
using kestrovia::testing::FakeRoute;
using kestrovia::testing::make_tar_gz;
using kestrovia::testing::ScopedEnv;
using kestrovia::testing::TempDir;
using kestrovia::testing::TestApp;
using kestrovia::testing::TestSigner;

// The feed address is built from the configured path, target, architecture and running version.
// Routes and hit counts use this same string, so they match what the updater requests.
std::string feed_path() {
  return config::resolve_update_url(config::kUpdateFeedPath, config::update_target(), config::update_arch(),
                                    config::kVersion);
}

class UpdateFlow : public ::testing::Test {
 protected:
  // The environment is set before the TestApp is built, so the app reads the fake server, the test
  // key and the install root at start-up. The file "old" gives an install something to replace.
  // Stopping the schedule leaves only the test's own checks hitting the feed, and the injected
  // clock reads `now`.
  UpdateFlow() {
    env_.set("KESTROVIA_WEB_SERVICE", server.url());
    env_.set("KESTROVIA_UPDATE_PUBKEY", signer.public_key_config());
    env_.set("KESTROVIA_INSTALL_ROOT", (root.path() / "prefix").string());
    testing::write_text(root.path() / "prefix" / "bin" / "kestrovia", "old");
    test = std::make_unique<TestApp>();
    updates_stop_schedule(app());
    updates().timings.now_ms = [this] { return now.load(); };
    // Until offer() replaces it, the feed answers 204 with an empty body.
    server.route(feed_path(), FakeRoute{204, "", "text/plain", {}, std::nullopt, false});
  }

  host::App& app() { return test->application().app(); }
  // The result of try_get is dereferenced unchecked, so these accessors need the app to have
  // registered the Updates, Capture and Store states.
  Updates& updates() { return *app().states.try_get<Updates>(); }
  capture::CaptureState& capture_state() { return *app().states.try_get<capture::CaptureState>(); }

  // The feed names `version`, points at the served archive and carries a signature made for that
  // same version.
  void offer(const std::string& version = "0.3.0") {
    server.serve("/files/update.tar.gz", archive);
    server.serve(feed_path(), Json{{"version", version},
                                   {"notes", "notes"},
                                   {"url", server.url("/files/update.tar.gz")},
                                   {"signature", signer.sign_update(archive, version)}}
                                  .dump());
  }
  Json state() { return test->call("update", "update_state").value; }
  // Waits for the update window's next state showing `phase` (the window must be open).
  Json until_phase(const std::string& phase) {
    // The scan starts at `consumed`, so an event that already matched is never matched again. When
    // nothing matches, it waits up to 200 ms for one more state event and scans again. It gives up
    // after 20 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto seen = test->events("update");
      for (size_t i = consumed; i < seen.size(); ++i) {
        if (seen[i].name != "update://state") continue;
        if (seen[i].payload["phase"] == phase) {
          // Moving past the match means a phase seen twice, such as "available" after a cancel,
          // must come from a newer event.
          consumed = i + 1;
          return seen[i].payload;
        }
      }
      // The count to wait for is one more state event than already received, so the wait returns
      // as soon as anything new arrives.
      test->wait_for_event("update", "update://state", count_states(seen) + 1, std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "no phase " << phase << ", now " << state().dump();
    return nullptr;
  }
  static size_t count_states(const std::vector<kestrovia::testing::ReceivedEvent>& seen) {
    return static_cast<size_t>(
        std::count_if(seen.begin(), seen.end(), [](auto& e) { return e.name == "update://state"; }));
  }
  // The check is asked for through the window, and its outcome is read from the window's events,
  // so the window must be open.
  void manual_check_to(const std::string& phase) {
    ASSERT_TRUE(test->call("update", "update_check_now").ok);
    until_phase(phase);
  }
  // What the recording engine does around a recording, through the hooks it was given at start-up.
  void recording_starts() {
    // The pending start is set before the started hook runs and cleared before the after-recording
    // hook runs. This way the capture state already matches the event each hook reports.
    capture_state().pending.with([](std::optional<capture::PendingStart>& p) { p = capture::PendingStart{}; });
    capture::recording_engine(app()).neighbours.updates_recording_started(app());
  }
  void recording_saved() {
    capture_state().pending.with([](std::optional<capture::PendingStart>& p) { p.reset(); });
    capture::recording_engine(app()).neighbours.updates_after_recording(app());
  }
  Json stored(const std::string& key) {
    // The helper reads one key through the store's JSON view. It gives null JSON when the key is
    // absent, and it dereferences the text and the parse result unchecked.
    auto text = store_get_json(*app().states.try_get<Store>(), std::vector<std::string>{key});
    auto json = core::parse_json(*text);
    return json->contains(key) ? (*json)[key] : Json();
  }

  TempDir root;
  FakeHttpServer server;
  TestSigner signer;
  std::string archive = make_tar_gz({{"bin/kestrovia", "new", ArchiveItem::Type::File, 0755}});
  // The fixed starting milliseconds make clock-based expectations exact, for example remind_at ==
  // now + 86400000. The atomic lets the clock lambda be read from any thread while the test
  // advances it.
  std::atomic<std::uint64_t> now{1'700'000'000'000};
  std::unique_ptr<TestApp> test;
  // Index of the first window event that until_phase has not yet matched.
  size_t consumed = 0;

 private:
  ScopedEnv env_;
};

// Flow under test: available, then a recording starts (busy), then install is asked for and the
// phase becomes waiting with no archive fetched and relaunch refused. Once the recording is saved,
// the flow goes through downloading to ready, and the binary holds "new".
TEST_F(UpdateFlow, ARecordingHoldsTheDownloadBackUntilItHasBeenSaved) {
  ASSERT_TRUE(test->open("update", "update").ok);
  EXPECT_EQ(state(), Json({{"phase", "idle"}, {"current", "0.2.0"}, {"busy", false}}));
  offer();
  manual_check_to("available");
  recording_starts();
  EXPECT_EQ(state()["busy"], true);
  ASSERT_TRUE(test->call("update", "update_install").ok);
  EXPECT_EQ(until_phase("waiting")["busy"], true);
  // Zero hits shows the wait happens before any request for the archive.
  EXPECT_EQ(server.hits("/files/update.tar.gz"), 0u);
  auto relaunch = test->call("update", "update_relaunch");
  EXPECT_EQ(relaunch.value,
            Json({{"kind", "invalid"}, {"message", "nothing to relaunch into, or a recording is busy"}}));
  recording_saved();
  until_phase("downloading");
  until_phase("ready");
  EXPECT_EQ(testing::read_text(root.path() / "prefix" / "bin" / "kestrovia"), "new");
}

TEST_F(UpdateFlow, ARecordingThatStartsDuringADownloadSendsItBackToTheStart) {
  ASSERT_TRUE(test->open("update", "update").ok);
  offer();
  FakeRoute stall;
  stall.body = archive;
  stall.stall = true;
  // This route stands in for an archive request that never finishes, as the comment below says.
  server.route("/files/update.tar.gz", stall);
  manual_check_to("available");
  ASSERT_TRUE(test->call("update", "update_install").ok);
  until_phase("downloading");
  // The task has looked at the feed again and asked for the archive, which does not come.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop spins until the archive request has really arrived, so the recording starts in the
  // middle of a download and not before it.
  while (server.hits("/files/update.tar.gz") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  // The feed count is taken here so the end of the test can show the restart re-checked the feed
  // exactly once.
  auto feed_hits = server.hits(feed_path());
  recording_starts();
  EXPECT_EQ(until_phase("waiting")["phase"], "waiting");
  // Serving the archive normally replaces the stalling route, so the restarted download can
  // finish.
  server.serve("/files/update.tar.gz", archive);
  recording_saved();
  auto restarted = until_phase("downloading");
  // Zero received bytes shows the download begins again from nothing rather than resuming.
  EXPECT_EQ(restarted["received"], 0);
  until_phase("ready");
  EXPECT_EQ(server.hits(feed_path()), feed_hits + 1) << "the task starts again from the re-check";
}

TEST_F(UpdateFlow, TheStartSweepsWhatAnInstallationKilledPartWayLeftInThePrefix) {
  auto prefix = root.path() / "prefix";
  auto staging = prefix / ".kestrovia-update-9b2c1d3e-4f5a-4b6c-8d7e-0f1a2b3c4d5e";
  testing::write_text(staging / "new" / "bin" / "kestrovia", "half unpacked");
  testing::write_text(prefix / ".kestrovia-update-notes" / "keep", "not ours");
  // Rebuilding the app acts as a restart, so the start-up sweep runs over the prefix. Only the
  // UUID-named staging folder may go; the notes folder and the installed binary stay.
  test.reset();
  test = std::make_unique<TestApp>();
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(testing::read_text(prefix / ".kestrovia-update-notes" / "keep"), "not ours");
  EXPECT_EQ(testing::read_text(prefix / "bin" / "kestrovia"), "old");
}

// A cancel while waiting returns to the same offer. The later save must not start a download, so
// the archive is never fetched.
TEST_F(UpdateFlow, CancelWhileWaitingLeavesTheOfferAndNothingStartsLater) {
  ASSERT_TRUE(test->open("update", "update").ok);
  offer();
  manual_check_to("available");
  recording_starts();
  ASSERT_TRUE(test->call("update", "update_install").ok);
  until_phase("waiting");
  ASSERT_TRUE(test->call("update", "update_cancel").ok);
  EXPECT_EQ(until_phase("available")["version"], "0.3.0");
  recording_saved();
  EXPECT_EQ(state()["phase"], "available");
  EXPECT_EQ(server.hits("/files/update.tar.gz"), 0u);
}

TEST_F(UpdateFlow, RemindLaterAndSkipAreRememberedAndOnlyAutomaticChecksHonourThem) {
  offer();
  updates_check(app(), true);
  EXPECT_EQ(state()["phase"], "available");
  ASSERT_TRUE(test->call("update", "update_later").ok);
  EXPECT_EQ(state()["phase"], "idle");
  // 86400000 ms is one day, so the reminder falls exactly one day after the current clock.
  EXPECT_EQ(stored("kestrovia_update_remind_at"), now.load() + 86400000);
  // An empty main-thread task serves as a barrier before the window is inspected.
  test->on_main([] {});
  EXPECT_FALSE(test->window("update")) << "update_later closes the window";

  // Before the time, an automatic check stores the offer and shows nothing; at the time, it shows it.
  now += 86400000 - 1;
  updates_check(app(), false);
  EXPECT_EQ(state()["phase"], "idle");
  EXPECT_EQ(stored("kestrovia_update_last_checked"), now.load());
  now += 1;
  updates_check(app(), false);
  EXPECT_EQ(state()["phase"], "available");
  test->on_main([] {});
  auto window = test->window("update");
  ASSERT_TRUE(window);
  // An automatic check opens the window with focus=0. The menu test below expects a manual check
  // to omit it.
  EXPECT_NE(window->url.find("focus=0"), std::string::npos) << window->url;

  ASSERT_TRUE(test->call("update", "update_skip").ok);
  EXPECT_EQ(stored("kestrovia_update_skipped"), "0.3.0");
  updates_check(app(), false);
  EXPECT_EQ(state()["phase"], "idle");
  updates_check(app(), true);
  // The skip applies only to automatic checks.
  EXPECT_EQ(state()["phase"], "available") << "a manual check shows a skipped version";
  // Closing the window by any means counts as remind later.
  test->on_main([] {});
  ASSERT_TRUE(test->window("update"));
  // Asking for 1000×50 leaves the window at 720×100, as the expectations below check.
  auto closed = test->call("update", "update_fit", {{"width", 1000}, {"height", 50}});
  ASSERT_TRUE(closed.ok) << closed.error_text();
  EXPECT_EQ(test->window("update")->size.width, 720);
  EXPECT_EQ(test->window("update")->size.height, 100);
  // The window is closed through the host, not through a command. The barrier then lets the close
  // take effect, after which the state is idle and fitting returns null.
  test->on_main([&] { (void)app().host.close("update"); });
  test->on_main([] {});
  EXPECT_EQ(state()["phase"], "idle");
  EXPECT_EQ(test->call("update", "update_fit", {{"width", 400}, {"height", 200}}).value, nullptr);
}

TEST_F(UpdateFlow, TheMenuEntryChecksAndBringsTheWindowForward) {
  offer();
  test->on_main([&] { test->host().choose_menu_item("app.check_updates"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The state is polled because the menu check is not waited on through window events.
  while (state()["phase"] != "available") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << state().dump();
    std::this_thread::yield();
  }
  test->on_main([] {});
  auto window = test->window("update");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url.find("focus=0"), std::string::npos) << window->url;
  // A manual check while a download runs only brings the window forward.
  FakeRoute stall;
  stall.body = archive;
  stall.stall = true;
  server.route("/files/update.tar.gz", stall);
  ASSERT_TRUE(test->call("update", "update_install").ok);
  until_phase("downloading");
  // A manual check during a download must leave the phase at downloading.
  ASSERT_TRUE(test->call("update", "update_check_now").ok);
  test->on_main([] {});
  EXPECT_EQ(state()["phase"], "downloading");
  ASSERT_TRUE(test->call("update", "update_cancel").ok);
  // The state is read right after the call, so the cancel takes effect before update_cancel
  // returns.
  EXPECT_EQ(state()["phase"], "available");
}

TEST_F(UpdateFlow, TheInstallIdHeaderAndTheNotesAreCleanedUp) {
  auto store = app().states.try_get<Store>();
  // The notes are two newlines, then 6000 "é" (12000 bytes), then a newline. The expected text is
  // substr(2, 10000): the leading newlines are gone and the rest is cut at 10000 bytes, which is
  // 5000 whole characters.
  std::string notes = "\n\n";
  for (int i = 0; i < 6000; ++i) notes += "\u00e9";  // two bytes each
  notes += "\n";
  server.serve(feed_path(),
               Json{{"version", "0.3.0"}, {"notes", notes}, {"url", server.url("/a")}, {"signature", "x"}}.dump());
  // An install id made only of spaces sends no header at all (see the header check below).
  ASSERT_TRUE(store_apply_json(app(), *store, R"({"kestrovia_install_id":"   "})"));
  updates_check(app(), true);
  auto shown = state();
  EXPECT_EQ(shown["phase"], "available");
  EXPECT_EQ(shown["notes"].get<std::string>(), std::string(notes.substr(2, 10000)));
  EXPECT_FALSE(server.requests().back().header("X-Kestrovia-Install"));

  // This id contains a control character, so the check fails as offline without any request
  // reaching the feed.
  ASSERT_TRUE(store_apply_json(app(), *store, R"({"kestrovia_install_id":" a\u0001b "})"));
  ASSERT_TRUE(test->call("update", "update_later").ok);
  // The window's closing sets the offer aside on the main thread: let that land before the next check.
  ASSERT_TRUE(kestrovia::testing::eventually([&] { return !test->window("update"); }));
  app().main().run_sync([] {});
  auto hits = server.hits(feed_path());
  updates_check(app(), true);
  EXPECT_EQ(state()["reason"], "offline");
  EXPECT_EQ(server.hits(feed_path()), hits) << "an id that is not a valid header value fails the check";
  // Surrounding tabs are trimmed, so the header carries just "id".
  ASSERT_TRUE(store_apply_json(app(), *store, R"({"kestrovia_install_id":"\tid\t"})"));
  updates_check(app(), true);
  EXPECT_EQ(server.requests().back().header("X-Kestrovia-Install"), "id");
}

TEST_F(UpdateFlow, ASilentFeedIsAnOfflineFailureAndAnAutomaticCheckEndsQuietly) {
  // A one-second idle time-out makes the stalled feed fail quickly.
  updates().config.http.idle_timeout = std::chrono::seconds(1);
  FakeRoute stall;
  stall.body = "{}";
  stall.stall = true;
  server.route(feed_path(), stall);
  updates_check(app(), true);
  auto failed = state();
  EXPECT_EQ(failed["phase"], "failed");
  EXPECT_EQ(failed["reason"], "offline");
  server.serve(feed_path(), "nope", 503);
  // Remind later returns the flow to idle. An automatic check against the 503 feed then ends idle
  // instead of failed.
  ASSERT_TRUE(test->call("update", "update_later").ok);
  updates_check(app(), false);
  EXPECT_EQ(state()["phase"], "idle");
}

TEST_F(UpdateFlow, TheScheduleChecksAfterItsFirstWaitAndHoldsTheCheckDuringARecording) {
  offer();
  // With no first wait the check is due at once. The one-hour period means no second check comes
  // during the test.
  updates().timings.first_check = std::chrono::milliseconds(0);
  updates().timings.period = std::chrono::hours(1);
  recording_starts();
  updates_start_schedule(app());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The flag is read under the updater's own mutex because the schedule sets it from another
  // thread.
  auto held = [&] {
    std::lock_guard lock(updates().mutex);
    return updates().check_held;
  };
  while (!held()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  // A held check has made no feed request.
  EXPECT_EQ(server.hits(feed_path()), 0u);
  ASSERT_TRUE(test->open("update", "update").ok);
  recording_saved();
  EXPECT_EQ(until_phase("available")["version"], "0.3.0");
  // The schedule is stopped before the fixture is torn down.
  updates_stop_schedule(app());
}

}  // namespace
}  // namespace kestrovia::services
