// The real program killed while it records: at its next start, what reached the recording's files is
// saved as the one recording a stop would have made, and it plays back about as long as it was recorded.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capture_support.h"
#include "host/app_process.h"
#include "platform/decode_media.h"
#include "platform/media/mp4_fragments.h"
#include "support/test_app.h"

namespace kestrovia::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppProcess;
using testing::IpcClient;

constexpr std::string_view kRecovered = "capture: the recording crash was cut short";

Json call(IpcClient& client, const std::string& cmd, Json args = Json::object()) {
  // The countdown alone takes three seconds.
  return client.request({{"label", "home"}, {"cmd", cmd}, {"args", std::move(args)}}, 30s);
}

std::uint64_t elapsed_ms(IpcClient& client) {
  return call(client, "recording_status")["ok"].value("elapsedMs", std::uint64_t{0});
}

struct Crash {
  std::uint64_t recorded_ms = 0;  // what the status said just before the kill
  std::vector<std::string> files_left;
};

// Records a small area at 30 frames a second for the given spans of real time, paused in between, and
// kills the program while the last span is being recorded.
Crash record_then_kill(AppProcess& app, const std::vector<std::chrono::milliseconds>& spans) {
  Crash crash;
  IpcClient client(app.socket());
  EXPECT_TRUE(client.connected());
  Json request = {{"id", "crash"},
                  {"target", {{"kind", "display"}, {"id", 1}}},
                  {"region", {{"x", 0}, {"y", 0}, {"width", 640}, {"height", 360}}},
                  {"fps", 30},
                  {"telemetry", false}};
  Json started = call(client, "recording_start", {{"request", request}});
  EXPECT_TRUE(started.contains("ok")) << started.dump();
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(call(client, "recording_pause")["ok"]["state"], "paused");
      std::this_thread::sleep_for(500ms);  // a pause that the recording must leave out
      EXPECT_EQ(call(client, "recording_resume")["ok"]["state"], "recording");
    }
    std::this_thread::sleep_for(spans[i]);
  }
  crash.recorded_ms = elapsed_ms(client);
  app.signal(SIGKILL);
  app.wait_exit();
  return crash;
}

void expect_recovered(const std::vector<std::chrono::milliseconds>& spans) {
  fs::path home;
  std::uint64_t recorded_ms = 0;
  std::unique_ptr<AppProcess> first = std::make_unique<AppProcess>(std::vector<std::string>{"--background"});
  ASSERT_TRUE(first->wait_ready()) << first->error();
  home = first->home();
  const fs::path folder = home / ".local/share/com.kestrovia.desktop/media";
  recorded_ms = record_then_kill(*first, spans).recorded_ms;
  ASSERT_GT(recorded_ms, 1000u);
  // What the crash left: segments whose last fragment has no end.
  auto left = test::folder_names(folder);
  ASSERT_FALSE(left.empty());

  // The second run finds it. The first run's home stays until the second has ended.
  AppProcess second({"--background"}, std::nullopt, {}, home);
  ASSERT_TRUE(second.wait_ready()) << second.error();
  ASSERT_TRUE(second.wait_output(std::string(kRecovered), 60s))
      << "files before: " << ::testing::PrintToString(left) << "\noutput:\n"
      << second.output();
  EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{"crash.mp4"});

  const fs::path path = folder / "crash.mp4";
  auto layout = platform::media::mp4_fragments(path);
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_FALSE(layout->fragmented) << "the saved recording is a plain MP4";
  auto decoded = platform::media::test::decode(path);
  ASSERT_TRUE(decoded.first_picture);
  // All but less than the last second survives, also when the kill comes soon after a resume: fragments
  // end at least every half second, the first one of each segment too, and shorter ones make up for the
  // frames the encoder holds back. "Recorded" is the status clock's, which counts from the resume call,
  // a little before the new segment's first frame.
  const double recorded = static_cast<double>(recorded_ms) / 1000;
  EXPECT_GT(decoded.video_end, recorded - 1.3) << "recorded " << recorded << " s";
  EXPECT_LT(decoded.video_end, recorded + 0.5) << "recorded " << recorded << " s";
  EXPECT_GT(decoded.pictures, 15);
  first.reset();
}

TEST(RecordingCrash, ARecordingKilledWhileRunningIsSavedAtTheNextStart) {
  expect_recovered({3500ms});
}

TEST(RecordingCrash, ARecordingKilledAfterAPauseIsJoinedAtTheNextStart) {
  expect_recovered({2000ms, 2000ms});
}

// The segment after the resume is 1.4 seconds old at the kill: its first fragment must be on disk by then.
TEST(RecordingCrash, ARecordingKilledSoonAfterAResumeKeepsTheNewSegment) {
  expect_recovered({1600ms, 1400ms});
}

}  // namespace
}  // namespace kestrovia::capture
