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
#include "support/eventually.h"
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
  double on_disk = 0;             // seconds of video in the complete fragments the kill left
};

// The recording's files in `folder`, newest segment last ("crash.mp4", then "crash.part2.mp4", ...).
std::vector<fs::path> segments(const fs::path& folder) {
  std::vector<fs::path> out;
  if (fs::exists(folder / "crash.mp4")) out.push_back(folder / "crash.mp4");
  for (int k = 2; fs::exists(folder / ("crash.part" + std::to_string(k) + ".mp4")); ++k)
    out.push_back(folder / ("crash.part" + std::to_string(k) + ".mp4"));
  return out;
}

std::uint64_t complete_fragments(const fs::path& path) {
  auto layout = platform::media::mp4_fragments(path);
  return layout ? layout->fragments : 0;
}

// Seconds of video that a player finds in copies of the segments cut after their last complete fragment:
// what the kill left on disk for the next start to keep.
double video_on_disk(const std::vector<fs::path>& files) {
  testing::TempDir copies;
  double total = 0;
  for (const auto& file : files) {
    const fs::path copy = copies.path() / file.filename();
    fs::copy_file(file, copy);
    auto cut = platform::media::mp4_cut_unfinished_tail(copy);
    EXPECT_TRUE(cut) << cut.error().message;
    if (cut && cut->fragments > 0) total += platform::media::test::decode(copy).video_end;
  }
  return total;
}

// Records a small area at 30 frames a second for the given spans of the recording's own clock, paused in
// between, and kills the program while the last span is being recorded, once its segment holds `fragments`
// complete fragments on disk. Each span is waited for by the status, never by the test's clock, so a busy
// machine only makes the test slower.
Crash record_then_kill(AppProcess& app, const fs::path& folder, const std::vector<std::chrono::milliseconds>& spans,
                       std::uint64_t fragments) {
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
  std::uint64_t until_ms = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(call(client, "recording_pause")["ok"]["state"], "paused");
      // Time that passes while paused is what the recording must leave out: the sleep is the thing tested.
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(call(client, "recording_resume")["ok"]["state"], "recording");
    }
    until_ms += static_cast<std::uint64_t>(spans[i].count());
    EXPECT_TRUE(testing::eventually([&] { return elapsed_ms(client) >= until_ms; }, 120s));
  }
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto files = segments(folder);
        return files.size() == spans.size() && complete_fragments(files.back()) >= fragments;
      },
      60s))
      << "the last segment's fragments did not reach the disk: "
      << ::testing::PrintToString(test::folder_names(folder));
  crash.recorded_ms = elapsed_ms(client);
  app.signal(SIGKILL);
  app.wait_exit();
  crash.on_disk = video_on_disk(segments(folder));
  return crash;
}

void expect_recovered(const std::vector<std::chrono::milliseconds>& spans, std::uint64_t fragments) {
  fs::path home;
  std::unique_ptr<AppProcess> first = std::make_unique<AppProcess>(std::vector<std::string>{"--background"});
  ASSERT_TRUE(first->wait_ready()) << first->error();
  home = first->home();
  const fs::path folder = home / ".local/share/com.kestrovia.desktop/media";
  const Crash crash = record_then_kill(*first, folder, spans, fragments);
  ASSERT_GT(crash.recorded_ms, 1000u);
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
  // Every complete fragment that reached the disk survives, the new segment's after a resume too, and
  // the pause is left out. "Recorded" is the status clock's, which counts from the resume call, a little
  // before the new segment's first frame. A busy machine captures fewer frames, each shown for longer,
  // so the bounds leave room for a frame's length.
  const double recorded = static_cast<double>(crash.recorded_ms) / 1000;
  EXPECT_GT(decoded.video_end, crash.on_disk - 0.1) << "on disk " << crash.on_disk << " s";
  EXPECT_LT(decoded.video_end, recorded + 0.5) << "recorded " << recorded << " s";
  EXPECT_GT(decoded.pictures, 1);
  first.reset();
}

TEST(RecordingCrash, ARecordingKilledWhileRunningIsSavedAtTheNextStart) {
  expect_recovered({3500ms}, 3);
}

TEST(RecordingCrash, ARecordingKilledAfterAPauseIsJoinedAtTheNextStart) {
  expect_recovered({2000ms, 2000ms}, 2);
}

// Killed once the segment after the resume holds its first fragment: that fragment is kept with the rest.
TEST(RecordingCrash, ARecordingKilledSoonAfterAResumeKeepsTheNewSegment) {
  expect_recovered({1600ms, 1400ms}, 1);
}

}  // namespace
}  // namespace kestrovia::capture
