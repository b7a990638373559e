/*
 * Drives PublishEngine step by step (threaded = false) with a fake monotonic clock and a
 * FakePlatform whose upload and follow_up hooks script what each step does. Covered here are retry
 * back-off, token refusal and reconnect marking, restarting when a session is gone, the order of
 * due jobs, cancellation racing a step, signal broadcasting, poll intervals and error classes.
 * EngineFixture records every signal the engine emits and every account list it writes, and the
 * tests inspect both. The last test runs the engine's own thread and waits on job-list signals
 * instead of calling pass().
 */
#include <set>
#include <variant>

#include "fixture.h"

namespace kestrovia::publish::testing {
namespace {

using namespace std::chrono_literals;

struct EngineFixture : DbFixture, ::testing::Test {
  // The fake clock starts well after the clock's zero, and the tests advance it by hand so that a
  // job becomes due exactly when they choose.
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point{} + 1000h;
  std::shared_ptr<FakePlatform> youtube = std::make_shared<FakePlatform>("youtube");
  std::vector<PublishSignal> signals;
  std::vector<std::string> writes;  // account-list texts stored by the reconnect mark
  // "zeta" is an unrelated member; the reconnect test checks that it survives the account being
  // marked.
  Json accounts = Json::parse(R"([{"id":"youtube:acc","name":"Mine","zeta":1}])");
  std::shared_ptr<PublishEngine> engine;

  void SetUp() override {
    auto store = std::make_shared<PublishAccountStore>(
        [this](std::string_view key) -> std::optional<Json> { return key == kAccountsKey ? accounts : Json(nullptr); },
        [this](std::string_view, const std::string& text) -> std::optional<core::VoidResult> {
          writes.push_back(text);
          // Later reads see the written list, so an account that has been marked stays marked for
          // the rest of the test.
          accounts = Json::parse(text);
          return core::VoidResult{};
        });
    EngineConfig config;
    config.threaded = false;
    // The engine reads time through this hook, so moving `mono` is the only thing that makes a
    // waiting job due.
    config.monotonic = [this] { return mono; };
    engine = std::make_shared<PublishEngine>(
        db, std::vector<std::shared_ptr<PublishPlatform>>{youtube}, store,
        [this](PublishSignal s) { signals.push_back(std::move(s)); }, config);
  }

  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& s : signals) {
      if (auto* v = std::get_if<T>(&s)) out.push_back(*v);
    }
    return out;
  }
};

TEST_F(EngineFixture, TransientFailuresBackOffDoublingToTheCapAndWaitForTheNetworkFromTheSecond) {
  insert("a");
  youtube->upload = [](PublishEngine& e, JobRecord job) { e.retry_backoff(job, StepError::transient()); };
  std::vector<std::int64_t> delays;
  std::vector<JobState> states;
  for (int i = 0; i < 8; ++i) {
    // Each round is a pair of passes: one that runs the failing step, and one that finds nothing
    // due and reports how long to sleep.
    auto outcome = engine->pass();
    ASSERT_EQ(outcome.kind, PassKind::Ran) << i;
    auto waiting = engine->pass();
    ASSERT_EQ(waiting.kind, PassKind::Wait);
    delays.push_back(waiting.wait.count());
    states.push_back(job("a").state);
    // Exactly at the instant the job is due again.
    mono += waiting.wait;
  }
  // The delay doubles from 1 s and stops at the 60 s cap: 32 s doubled would be 64 s, so 60 s is
  // used instead.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  EXPECT_EQ(states.front(), JobState::Queued);
  // From the second failure on, the job waits for the network instead of staying queued.
  for (std::size_t i = 1; i < states.size(); ++i) EXPECT_EQ(states[i], JobState::WaitingNetwork);
  // One step per round shows that the job ran again exactly when `mono` reached its due time.
  EXPECT_EQ(youtube->steps.size(), 8u);
}

TEST_F(EngineFixture, ProgressResetsTheBackOffAndASessionIsAskedAfterAFailure) {
  insert("a");
  int step = 0;
  youtube->upload = [&](PublishEngine& e, JobRecord job) {
    // Even-numbered steps leave a session and fail; odd-numbered steps must then be asked to query
    // that session, and they report progress.
    if (step++ % 2 == 0) {
      job.session = "https://upload/session";
      e.retry_backoff(job, StepError::transient());
    } else {
      EXPECT_TRUE(job.needs_query);
      job.needs_query = false;
      job.bytes_done += 10;
      job.state = JobState::Uploading;
      e.mark_progress(job.id);
      e.job_save(job);
    }
  };
  engine->pass();
  mono += 1s;
  engine->pass();
  // Reported progress sets the attempt count back to zero.
  EXPECT_EQ(engine->retry_entry("a").attempts, 0u);
  engine->pass();
  EXPECT_EQ(engine->pass().wait, 1000ms);  // the first failure again, not the second
}

TEST_F(EngineFixture, SecondTokenRefusalFailsWithReconnectWithoutMarkingTheAccount) {
  insert("a");
  // Each step ends with a token refusal.
  youtube->upload = [](PublishEngine& e, JobRecord job) { e.retry_backoff(job, StepError::unauthorized()); };
  ASSERT_EQ(engine->pass().kind, PassKind::Ran);
  // The first refusal neither fails the job nor delays it.
  EXPECT_EQ(job("a").state, JobState::Queued);
  // No delay: the job runs again at once with a fresh token.
  ASSERT_EQ(engine->pass().kind, PassKind::Ran);
  auto failed = job("a");
  EXPECT_EQ(failed.state, JobState::Failed);
  EXPECT_EQ(failed.error_kind, "reconnect");
  // Nothing is written to the account list: this kind of failure does not mark the account.
  EXPECT_TRUE(writes.empty());
  ASSERT_EQ(of<NoticeSignal>().size(), 1u);
  // The failure raises one alert notice and one usage event that carries the reason.
  EXPECT_TRUE(of<NoticeSignal>()[0].notice.alert);
  auto usage = of<UsageSignal>();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].name, "publish_failed");
  EXPECT_EQ(usage[0].reason, "reconnect");
}

TEST_F(EngineFixture, FailedReconnectMarksTheAccountOnceAndKeepsOtherMembers) {
  insert("a");
  insert("b", "queued", 2);
  // An explicit "reconnect" failure marks the account, unlike the token refusal above.
  youtube->upload = [](PublishEngine& e, JobRecord job) { e.retry_backoff(job, StepError::failed("reconnect")); };
  engine->pass();
  engine->pass();
  ASSERT_EQ(writes.size(), 1u);
  // needsReconnect is added to the stored entry and "zeta" is kept; the members come out in key
  // order.
  EXPECT_EQ(writes[0], R"([{"id":"youtube:acc","name":"Mine","needsReconnect":true,"zeta":1}])");
  // The second queued job ends Failed too, although the account list was written only once.
  EXPECT_EQ(job("b").state, JobState::Failed);
}

TEST_F(EngineFixture, SessionGoneStartsTheUploadOverAtOnce) {
  insert("a");
  bool first = true;
  youtube->upload = [&](PublishEngine& e, JobRecord job) {
    if (first) {
      first = false;
      job.session = "s";
      job.bytes_done = 50;
      job.needs_query = true;
      e.retry_backoff(job, StepError::session_gone());
      return;
    }
    // After session_gone the next step starts clean, with no session, no bytes and no query, and
    // it runs on the very next pass without a wait.
    EXPECT_FALSE(job.session);
    EXPECT_EQ(job.bytes_done, 0u);
    EXPECT_FALSE(job.needs_query);
  };
  engine->pass();
  engine->pass();
  EXPECT_EQ(youtube->steps.size(), 2u);
}

TEST_F(EngineFixture, UnknownTargetFailsAsRefused) {
  // No registered platform serves this target.
  insert("a", "queued", 1, "vimeo");
  ASSERT_EQ(engine->pass().kind, PassKind::Ran);
  auto failed = job("a");
  EXPECT_EQ(failed.state, JobState::Failed);
  EXPECT_EQ(failed.error_kind, "refused");
  EXPECT_EQ(failed.error_detail, "unknown platform");
}

TEST_F(EngineFixture, DueProcessingJobRunsBeforeAnEarlierUpload) {
  insert("up", "queued", 1);
  insert("proc", "processing", 2);
  // With next_poll 0 the processing job is due. Its follow-up wins over the queued upload even
  // though the upload's ordering value is lower.
  exec("UPDATE jobs SET next_poll = 0 WHERE id = 'proc'");
  engine->pass();
  EXPECT_EQ(youtube->steps, (std::vector<std::string>{"follow:proc"}));
}

TEST_F(EngineFixture, PendingThumbnailIsDueBeforeItsPollAndOnlyWaitingJobsSleepForTheShortestWait) {
  insert("p", "processing");
  // The pending thumbnail makes the job due at once, although its poll is 20 s away.
  exec("UPDATE jobs SET next_poll = " + std::to_string(*now + 20'000) + ", thumb_state = 'pending' WHERE id = 'p'");
  youtube->follow_up = [](PublishEngine& e, JobRecord job) {
    job.thumb_state = "set";
    e.job_save(job);
  };
  engine->pass();
  EXPECT_EQ(youtube->steps.size(), 1u);
  auto outcome = engine->pass();
  EXPECT_EQ(outcome.kind, PassKind::Wait);
  // Once the thumbnail is set, the sleep is the time left until that poll.
  EXPECT_EQ(outcome.wait, 20'000ms);
  exec("UPDATE jobs SET next_poll = " + std::to_string(*now + 7'200'000) + " WHERE id = 'p'");
  // A poll two hours away is cut to a one-hour sleep.
  EXPECT_EQ(engine->pass().wait, 3'600'000ms);
}

TEST_F(EngineFixture, CancelledJobIsPurgedWithItsFilesEvenWithNothingActive) {
  insert("c", "cancelled");
  stage("c.mp4");
  // The pass reports Idle, yet it still removes the cancelled job and its staged file.
  EXPECT_EQ(engine->pass().kind, PassKind::Idle);
  EXPECT_FALSE(std::filesystem::exists(staging() / "c.mp4"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
}

// The user cancels while a step is out; what the step then saves decides.
TEST_F(EngineFixture, CancelDuringAStepNeverPurgesAFinishedUpload) {
  insert("a", "uploading", 1, "youtube", "rec1");
  stage("a.mp4");
  youtube->upload = [&](PublishEngine& e, JobRecord job) {
    JobRecord seen = this->job("a");
    // The cancel is stored while the step is still running, so the step's own save then meets a
    // job that is already cancelled.
    ASSERT_TRUE(youtube->cancel_job(*db, seen));  // the cancel lands while the last chunk is out
    job.bytes_done = job.bytes_total;
    job.state = JobState::Done;
    job.video_id = "vid";
    e.job_save(job);
  };
  engine->pass();
  // The second pass is where a cancelled job would be purged. The Done state saved by the step
  // overrides the cancel, so the job and its history row stay.
  engine->pass();  // the purge
  auto done = job("a");
  EXPECT_EQ(done.state, JobState::Done);
  EXPECT_EQ(count("SELECT COUNT(*) FROM published WHERE job_id = 'a'"), 1);
  // A later cancel is refused with the platform's sentence.
  auto refused = youtube->cancel_job(*db, done);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "it is on YouTube already; remove it in YouTube Studio");
}

TEST_F(EngineFixture, CancelDuringAStepThatOnlyMadeProgressStaysCancelled) {
  insert("a", "uploading");
  stage("a.mp4");
  youtube->upload = [&](PublishEngine& e, JobRecord job) {
    JobRecord seen = this->job("a");
    ASSERT_TRUE(youtube->cancel_job(*db, seen));
    job.bytes_done = 10;
    e.job_save(job);
  };
  engine->pass();
  // A save that only reports progress does not override the cancel, so the job stays cancelled and
  // the next pass purges it.
  EXPECT_EQ(job("a").state, JobState::Cancelled);
  engine->pass();
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_FALSE(std::filesystem::exists(staging() / "a.mp4"));
}

TEST_F(EngineFixture, BroadcastSendsJobsOnlyWhenTheSummaryChangesAndHistoryOncePerChange) {
  insert("a", "uploading", 1, "youtube", "rec1");
  // The first broadcast always sends a job list; the second, with nothing changed, sends none.
  engine->jobs_broadcast();
  ASSERT_EQ(of<JobsSignal>().size(), 1u);
  engine->jobs_broadcast();
  EXPECT_EQ(of<JobsSignal>().size(), 1u);
  auto j = job("a");
  j.next_poll = 5;  // outside the summary
  engine->job_save(j);
  EXPECT_EQ(of<JobsSignal>().size(), 1u);
  j.bytes_done = 1;  // one whole percent
  // A change of one whole percent changes the summary, so a new list is sent.
  engine->job_save(j);
  EXPECT_EQ(of<JobsSignal>().size(), 2u);
  j.state = JobState::Done;
  j.video_id = "v";
  engine->job_save(j);
  EXPECT_EQ(of<HistorySignal>().size(), 1u);
  // Saving the same Done job again changes no history, so no second HistorySignal is sent and no
  // second completion event.
  engine->job_save(j);
  EXPECT_EQ(of<HistorySignal>().size(), 1u);
  auto usage = of<UsageSignal>();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].name, "publish_completed");
  EXPECT_FALSE(usage[0].reason);
}

TEST_F(EngineFixture, StillProcessingEndsDoneWithItsNote) {
  insert("a", "processing");
  auto j = job("a");
  j.next_poll = 1;
  // The job is finished as Done with a note and no further poll.
  engine->job_still_processing(j);
  auto stored = job("a");
  EXPECT_EQ(stored.state, JobState::Done);
  EXPECT_EQ(stored.note, "still_processing");
  EXPECT_FALSE(stored.next_poll);
  // Postponing is applied even from the stale copy `j`, and it sets the next poll 60 s after now.
  engine->poll_postpone(j);
  EXPECT_EQ(job("a").next_poll, *now + 60'000);
}

TEST(PublishEngine, PollIntervalsAndErrorClasses) {
  kestrovia::testing::TempDir dir;
  auto db = publish_db_open(dir.path());
  ASSERT_TRUE(db);
  // The engine is built with no platforms, no account store and no signal sink; only the pure
  // helpers are called.
  PublishEngine engine(*db, {}, nullptr, nullptr, EngineConfig{.threaded = false});
  // Elapsed time is in milliseconds. Under 2 minutes, including negative values, the interval is
  // 15 s; from 2 minutes it is 30 s, and from 10 minutes it is 60 s.
  std::vector<std::pair<std::int64_t, std::int64_t>> cases = {{-5, 15},      {0, 15},       {119'999, 15},
                                                              {120'000, 30}, {599'999, 30}, {600'000, 60}};
  for (auto [elapsed, seconds] : cases) EXPECT_EQ(engine.poll_interval(elapsed).count(), seconds * 1000) << elapsed;
  JobRecord job;
  EXPECT_EQ(error_class(job), "unknown");
  // The class is the part of the error kind before any colon when it is a known class; anything
  // else, and an empty kind, gives "unknown".
  for (auto [kind, cls] : std::vector<std::pair<std::string, std::string>>{{"quota_uploads", "quota_uploads"},
                                                                           {"rejected:duplicate", "rejected"},
                                                                           {"failed:not_found", "unknown"},
                                                                           {"schedule_passed", "unknown"}}) {
    job.error_kind = kind;
    EXPECT_EQ(error_class(job), cls) << kind;
  }
}

// The engine's own thread: it exists only while there is work and ends by itself after the last job.
TEST(PublishEngineThread, StartsOnAKickAndEndsWhenNothingIsActive) {
  DbFixture f;
  auto platform = std::make_shared<FakePlatform>();
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> seen;  // "id:state" of every list the pages were sent
  auto engine = std::make_shared<PublishEngine>(f.db, std::vector<std::shared_ptr<PublishPlatform>>{platform}, nullptr,
                                                [&](PublishSignal s) {
                                                  if (auto* jobs = std::get_if<JobsSignal>(&s)) {
                                                    std::lock_guard lock(mutex);
                                                    for (const auto& j : jobs->jobs)
                                                      seen.insert(j.id + ":" + std::string(job_state_text(j.state)));
                                                    changed.notify_all();
                                                  }
                                                });
  // There is no thread before the first kick.
  EXPECT_FALSE(engine->thread_running());
  f.insert("a");
  engine->kick();
  {
    std::unique_lock lock(mutex);
    // The sink runs on the engine's thread, so seen is read and written under the mutex, and the
    // wait gives up after 10 s.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return seen.contains("a:done"); }));
  }
  // Whether the thread has ended by now or is about to, a kick has the new job run.
  f.insert("b", "queued", 2);
  engine->kick();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return seen.contains("b:done"); }));
  }
  engine->stop();
  // After stop() no engine thread is left running.
  EXPECT_FALSE(engine->thread_running());
}

}  // namespace
}  // namespace kestrovia::publish::testing
