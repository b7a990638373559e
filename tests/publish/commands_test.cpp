#include <sys/stat.h>

#include <cstdlib>

#include "fixture.h"
#include "publish/publish.h"

namespace kestrovia::publish::testing {
namespace {

using kestrovia::testing::CallResult;
using kestrovia::testing::TestApp;

// The whole application with the scripted platform standing in for both targets.
class PublishApp : public ::testing::Test {
 protected:
  // The default script uploads in 40-byte steps; tests pass their own JSON to add holds and
  // failures.
  void start(const std::string& script = R"({"chunk": 40})") {
    ::setenv("KESTROVIA_PUBLISH_SCRIPTED", script.c_str(), 1);
    // The variable is set only around construction and unset straight after, so the script reaches
    // this app and no later one.
    app_ = std::make_unique<TestApp>();
    ::unsetenv("KESTROVIA_PUBLISH_SCRIPTED");
    ASSERT_TRUE(app_->open("studio", "studio").ok);
  }
  void TearDown() override { app_.reset(); }

  CallResult stage(const std::string& id, const std::string& ext, const std::string& mode, const std::string& body) {
    // The body goes raw; id, extension and mode travel only as headers.
    return app_->call_raw("studio", "publish_stage", body, {{"x-id", id}, {"x-ext", ext}, {"x-mode", mode}});
  }
  void stage_whole(const std::string& id, const std::string& ext, const std::string& body) {
    // Splits the body across a create and a commit: 100 bytes go as 50 and 50, and an odd 5 go as
    // 2 and then 3.
    ASSERT_TRUE(stage(id, ext, "create", body.substr(0, body.size() / 2)).ok);
    ASSERT_TRUE(stage(id, ext, "commit", body.substr(body.size() / 2)).ok);
  }
  // The request is a JSON text inside a string, which publish_start parses itself; the leading
  // space is part of that text.
  Json start_args(const std::string& id, const std::string& ext = "mp4") {
    return {{"id", id},
            {"target", "youtube"},
            {"accountId", "youtube:chan"},
            {"title", "Clip"},
            {"request", R"( {"snippet":{}})"},
            {"ext", ext},
            {"requestedPrivacy", "unlisted"},
            {"source", "rec-1"}};
  }
  // Waits for a job list in which the job has the state.
  bool wait_state(const std::string& id, const std::string& state) {
    for (std::size_t n = 1;; ++n) {
      if (!app_->wait_for_event("studio", "publish://jobs", n)) return false;
      auto events = app_->events("studio");
      std::size_t seen = 0;
      for (const auto& e : events) {
        if (e.name != "publish://jobs") continue;
        // Only the nth event of this name is read, so each pass checks just the newly arrived
        // list.
        if (++seen != n) continue;
        for (const auto& j : e.payload) {
          if (j["id"] == id && j["state"] == state) return true;
        }
      }
    }
  }
  // The staging directory lies under the test's own home, so the tests can check files there
  // directly.
  std::filesystem::path staging() const { return app_->home() / ".local/share/com.kestrovia.desktop/publish"; }

  std::unique_ptr<TestApp> app_;
};

TEST_F(PublishApp, AStagedExportIsPublishedWithItsThumbnailAndHistory) {
  start();
  std::string body(100, 'v');
  stage_whole("job1", "mp4", body);
  ASSERT_TRUE(app_->call_raw("studio", "publish_stage_thumbnail", "png", {{"x-id", "job1"}, {"x-ext", "png"}}).ok);
  struct stat st {};
  // After the commit the file has its final name without .part.
  ASSERT_EQ(::stat((staging() / "job1.mp4").c_str(), &st), 0);
  // Only owner read and write may be set on a staged export.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto args = start_args("job1");
  args["thumbExt"] = "png";
  auto started = app_->call("studio", "publish_start", {{"job", args}});
  ASSERT_TRUE(started.ok) << started.error_text();
  ASSERT_TRUE(wait_state("job1", "done"));
  auto history = app_->call("studio", "publish_history", {{"source", "rec-1"}});
  ASSERT_TRUE(history.ok);
  ASSERT_EQ(history.value.size(), 1u);
  // The video id is the one the scripted platform gives back for the job.
  EXPECT_EQ(history.value[0]["videoId"], "scripted-job1");
  EXPECT_EQ(history.value[0]["privacyStatus"], "unlisted");
  EXPECT_TRUE(app_->wait_for_event("studio", "publish://history"));
  auto jobs = app_->call("studio", "publish_jobs");
  ASSERT_TRUE(jobs.ok);
  // The 100 bytes are counted in full after steps of 40, 40 and 20.
  EXPECT_EQ(jobs.value[0]["bytesDone"], 100);
  EXPECT_EQ(jobs.value[0]["thumbState"], "set");
  EXPECT_FALSE(std::filesystem::exists(staging() / "job1.mp4"));
  // A thumbnail is staged as <id>.thumb.<ext>, and both files are gone once the job is done.
  EXPECT_FALSE(std::filesystem::exists(staging() / "job1.thumb.png"));
  // Idle sleep was held off while the job was queued or uploading, and no longer.
  auto changes = app_->desktop().idle_sleep().changes();
  // Changes in between are allowed; only the first hold and the final release are pinned.
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes.front(), "hold:Publishing a video");
  EXPECT_EQ(changes.back(), "release");
  EXPECT_TRUE(app_->wait_for_event("studio", "analytics://queued"));
  auto summary = app_->call("studio", "publish_history_summary");
  ASSERT_EQ(summary.value.size(), 1u);
  EXPECT_EQ(summary.value[0]["count"], 1);
  ASSERT_TRUE(app_->call("studio", "publish_history_forget", {{"sources", {"rec-1"}}}).ok);
  EXPECT_EQ(app_->call("studio", "publish_history", {{"source", "rec-1"}}).value.size(), 0u);
}

// The studio's edit, exported for publishing, is staged from its file whole; no other file of the person's is
// taken, whatever path the page names.
TEST_F(PublishApp, AnExportedEditIsStagedWholeAndOnlyFromAFileTheApplicationSaved) {
  // The upload's steps are the platform's default: at the other tests' 40 bytes a step, the video below
  // would take a hundred thousand of them.
  start(R"({})");
  // Captures live in the media directory, and media_export writes the edited copy whose path it
  // returns.
  const auto captures = app_->home() / ".local/share/com.kestrovia.desktop/media";
  std::filesystem::create_directories(captures);
  std::filesystem::create_directories(app_->home() / "Downloads");
  std::string video(4 * 1024 * 1024 + 321, '\0');  // more than one piece of the copy
  // The bytes follow a varied pattern, so the byte-for-byte check below would catch a piece that
  // was reordered or dropped.
  for (std::size_t i = 0; i < video.size(); ++i) video[i] = char(i * 131 % 251);
  std::ofstream(captures / "clip.mp4", std::ios::binary) << video;
  auto exported = app_->call("studio", "media_export", {{"name", "clip.mp4"}, {"fileName", "clip-edited.mp4"}});
  ASSERT_TRUE(exported.ok) << exported.error_text();
  const std::string path = exported.value.get<std::string>();

  auto stage_export = [&](const std::string& id, const std::string& ext, const std::string& from) {
    return app_->call("studio", "publish_stage_export", {{"id", id}, {"ext", ext}, {"path", from}});
  };
  // The raw capture, a system file and a missing sibling of the export all get the same refusal,
  // so only the exported path itself is accepted.
  for (const auto& other : {(captures / "clip.mp4").string(), std::string("/etc/passwd"), path + ".missing"}) {
    EXPECT_EQ(stage_export("job9", "mp4", other).error_text(), "only a file Kestrovia exported can be published this way")
        << other;
  }
  // An export's extension is checked even when the path is valid.
  EXPECT_EQ(stage_export("job9", "png", path).error_text(), "publishing takes MP4 or WebM exports, not png");
  // The refusals staged nothing.
  EXPECT_FALSE(std::filesystem::exists(staging() / "job9.mp4"));

  ASSERT_TRUE(stage_export("job9", "mp4", path).ok);
  EXPECT_EQ(kestrovia::testing::read_text(staging() / "job9.mp4"), video);
  ASSERT_TRUE(app_->call("studio", "publish_start", {{"job", start_args("job9")}}).ok);
  ASSERT_TRUE(wait_state("job9", "done"));
}

TEST_F(PublishApp, StagingAndStartRefusals) {
  start();
  auto no_mode = app_->call_raw("studio", "publish_stage", "x", {{"x-id", "a"}, {"x-ext", "mp4"}});
  // A missing mode header is reported as None, while a present one is quoted, and the match is
  // case-sensitive.
  EXPECT_EQ(no_mode.error_text(), "unknown x-mode None");
  EXPECT_EQ(stage("a", "mp4", "Create", "x").error_text(), "unknown x-mode Some(\"Create\")");
  // Extensions are case-sensitive, so upper-case MP4 is refused.
  EXPECT_EQ(stage("a", "MP4", "create", "x").error_text(), "publishing takes MP4, WebM, PNG or JPEG, not MP4");
  // An empty id leaves the part name ".mp4.part", which is refused as a file name.
  EXPECT_EQ(stage("", "mp4", "create", "x").error_text(), "not a publish file name: .mp4.part");
  EXPECT_EQ(stage("p", "png", "append", "x").error_text(), "a photo is staged in one create and one commit");
  // 30,000,001 bytes is over the photo limit.
  EXPECT_EQ(stage("p", "png", "create", std::string(30'000'001, 'p')).error_text(), "that photo is too large to post");
  auto object_body = app_->call_payload("studio", "publish_stage", Json::object(),
                                        {{"x-id", "a"}, {"x-ext", "mp4"}, {"x-mode", "create"}});
  EXPECT_EQ(object_body.error_text(), "publish_stage takes a raw body");
  // Appending to a job never created fails with an io error and leaves no part file.
  auto append_first = stage("fresh", "mp4", "append", "x");
  ASSERT_FALSE(append_first.ok);
  EXPECT_EQ(append_first.value["kind"], "io");
  EXPECT_FALSE(std::filesystem::exists(staging() / "fresh.mp4.part"));
  auto thumb = app_->call_raw("studio", "publish_stage_thumbnail", "t", {{"x-id", "a"}, {"x-ext", "jpeg"}});
  // Thumbnails take "jpg" but not "jpeg"; a 4,194,305-byte one (4 MiB plus one) is refused.
  EXPECT_EQ(thumb.error_text(), "thumbnails are JPEG or PNG, not jpeg");
  auto big = app_->call_raw("studio", "publish_stage_thumbnail", std::string(4'194'305, 't'),
                            {{"x-id", "a"}, {"x-ext", "jpg"}});
  EXPECT_EQ(big.error_text(), "that thumbnail is too large");

  ASSERT_TRUE(stage("a", "mp4", "create", "x").ok);
  auto start = [&](Json args) { return app_->call("studio", "publish_start", {{"job", args}}).error_text(); };
  // Created but not committed counts as not staged.
  EXPECT_EQ(start(start_args("a")), "the export to publish is not staged");
  ASSERT_TRUE(stage("a", "mp4", "commit", "y").ok);
  auto args = start_args("a");
  args["accountId"] = "youtube:chan";
  // An unknown target is refused even with a valid account.
  args["target"] = "facebook";
  EXPECT_EQ(start(args), "no such publish target");
  args = start_args("a");
  args["request"] = "[]";
  EXPECT_EQ(start(args), "the publish request is not an object");
  args["request"] = "{";
  // Unparseable request text fails with kind json rather than a message.
  EXPECT_EQ(app_->call("studio", "publish_start", {{"job", args}}).value["kind"], "json");
  args = start_args("a");
  args["source"] = "bad id";
  EXPECT_EQ(start(args), "not a recording id: bad id");
  args = start_args("a");
  args["thumbExt"] = "jpg";
  EXPECT_EQ(start(args), "the thumbnail is not staged");
  args = start_args("a");
  args.erase("title");
  // A missing field fails when the job arguments are read, before any staging checks.
  EXPECT_EQ(start(args), "invalid args `job` for command `publish_start`: missing field `title`");
}

TEST_F(PublishApp, CancelRetryAndDiscard) {
  // The first upload step of each job fails for good; the upload holds after 40 bytes.
  start(R"({"chunk": 40, "holdAt": 40, "failures": ["quota_uploads"]})");
  stage_whole("f", "mp4", std::string(100, 'f'));
  ASSERT_TRUE(app_->call("studio", "publish_start", {{"job", start_args("f")}}).ok);
  // The scripted quota failure is permanent, so the job ends as failed rather than retrying.
  ASSERT_TRUE(wait_state("f", "failed"));
  // A failed job cannot be cancelled; the message tells the user to remove the video on youtube.
  EXPECT_EQ(app_->call("studio", "publish_cancel", {{"id", "f"}}).error_text(),
            "it is on youtube already; remove it there");
  EXPECT_EQ(app_->call("studio", "publish_discard", {{"id", "nope/x"}}).error_text(),
            "not a publish file name: nope/x");
  EXPECT_EQ(app_->call("studio", "publish_cancel", {{"id", "nope"}}).error_text(), "no such publish job");
  ASSERT_TRUE(app_->call("studio", "publish_retry", {{"id", "f"}}).ok);
  // On retry the first step fails no more, so the job holds at 40 bytes as the script asks.
  ASSERT_TRUE(wait_state("f", "uploading"));  // now held at 40 bytes
  EXPECT_EQ(app_->call("studio", "publish_retry", {{"id", "f"}}).error_text(), "that job cannot be retried");
  // A running job must be cancelled before its staged file can be discarded.
  EXPECT_EQ(app_->call("studio", "publish_discard", {{"id", "f"}}).error_text(), "cancel it first");
  ASSERT_TRUE(app_->call("studio", "publish_cancel", {{"id", "f"}}).ok);
  auto jobs = app_->call("studio", "publish_jobs");
  // Cancelling drops the job from the list, and discard then deletes its staged file.
  EXPECT_EQ(jobs.value.size(), 0u);
  ASSERT_TRUE(app_->call("studio", "publish_discard", {{"id", "f"}}).ok);
  EXPECT_FALSE(std::filesystem::exists(staging() / "f.mp4"));
}

TEST_F(PublishApp, RenderingKeepsTheStudioOpenUntilItsPageLoadsAgain) {
  start();
  ASSERT_TRUE(app_->call("studio", "publish_rendering", {{"active", true}}).ok);
  // While the studio reports rendering, idle sleep is held and closing the window only sends a
  // close-requested event.
  EXPECT_TRUE(app_->desktop().idle_sleep().held());
  app_->host().close("studio");
  EXPECT_TRUE(app_->wait_for_event("studio", "publish://close-requested"));
  EXPECT_TRUE(app_->window("studio"));
  ASSERT_TRUE(app_->call("studio", "publish_rendering", {{"active", false}}).ok);
  EXPECT_FALSE(app_->desktop().idle_sleep().held());
  ASSERT_TRUE(app_->call("studio", "publish_rendering", {{"active", true}}).ok);
  // Loading the studio page again clears the rendering flag set just before.
  ASSERT_TRUE(app_->host().page_navigate("studio", "kestrovia://localhost/windows/studio.html").has_value());
  // An empty task on the main thread lets the navigation's queued work finish before the check.
  app_->on_main([] {});
  EXPECT_FALSE(app_->desktop().idle_sleep().held());
  app_->host().close("studio");
  app_->on_main([] {});
  EXPECT_FALSE(app_->window("studio"));
}

TEST(PublishTray, ItemsAndTitles) {
  // Titles are cut by characters: 40 are kept, and 41 become 39 plus an ellipsis.
  EXPECT_EQ(tray_short_title(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(tray_short_title(std::string(41, 'a')), std::string(39, 'a') + "…");
  std::string accented;
  for (int i = 0; i < 41; ++i) accented += "é";
  // Each "é" is two UTF-8 bytes, so 39 characters are 78 bytes before the ellipsis.
  EXPECT_EQ(tray_short_title(accented), accented.substr(0, 78) + "…");
  std::vector<JobRecord> jobs(5);
  for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].id = "job-" + std::to_string(i);
  jobs[0].title = "Up";
  jobs[0].state = JobState::Uploading;
  jobs[0].bytes_total = 0;
  jobs[1].title = "Two";
  jobs[1].state = JobState::Uploading;
  jobs[1].bytes_total = 200;
  jobs[1].bytes_done = 100;
  jobs[2].title = "Bad";
  jobs[2].state = JobState::Failed;
  jobs[3].title = "Wait";
  jobs[3].state = JobState::WaitingNetwork;
  jobs[4].title = "Bad";
  jobs[4].state = JobState::Failed;
  // The first uploading job has zero total bytes and shows 0% with no division by zero; the job at
  // 50% does not change it.
  EXPECT_EQ(upload_progress(jobs), "↑ 0%");
  auto items = upload_items(jobs, 0, 0);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].title, "Uploading “Up” — 0%");
  // 100 of 200 bytes gives 50%.
  EXPECT_EQ(items[1].title, "Uploading “Two” — 50%");
  // The menu holds an id once: each failed job's item carries its own.
  EXPECT_EQ(items[2], (UploadItem{"uploads-show:job-2", "“Bad” failed — Show"}));
  EXPECT_EQ(items[3].title, "Waiting for the network: “Wait”");
  EXPECT_EQ(items[4], (UploadItem{"uploads-show:job-4", "“Bad” failed — Show"}));
  // With no jobs there is no progress text at all.
  EXPECT_EQ(upload_progress({}), std::nullopt);
}

}  // namespace
}  // namespace kestrovia::publish::testing
