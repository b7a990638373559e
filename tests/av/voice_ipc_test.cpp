// A voice-over take, a meter and a transcription driven through the real program's IPC socket, as a
// page does, with the virtual microphone of a machine without a sound server of its own.

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "av/transcription_engine.h"
#include "host/app_process.h"
#include "speech_fixture.h"

namespace kestrovia::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own instance of this fixture, so each launches its own application process in
// the background and talks to it only through its IPC socket, the way a page would.
class VoiceIpc : public ::testing::Test {
 protected:
  // The client connects only after wait_ready succeeds, so a launch that fails stops the test with
  // the process's own error. The studio window must be open before any "studio" call, because the
  // media folder is asked of that window.
  void SetUp() override {
    ASSERT_TRUE(app_.wait_ready()) << app_.error();
    client_ = std::make_unique<IpcClient>(app_.socket());
    ASSERT_TRUE(client_->connected());
    ASSERT_TRUE(call("home", "window_open", {{"kind", "studio"}}).contains("ok"));
    folder_ = call("studio", "media_dir")["ok"].get<std::string>();
  }
  // Every request carries the label of the window it acts for, as a page in that window would send
  // it, and waits up to 60 s for the answer.
  Json call(const std::string& label, const std::string& cmd, Json args = Json::object()) {
    return client_->request({{"label", label}, {"cmd", cmd}, {"args", std::move(args)}}, 60s);
  }

  AppProcess app_{std::vector<std::string>{"--background"}};
  std::unique_ptr<IpcClient> client_;
  fs::path folder_;
};

TEST_F(VoiceIpc, TakeMeterAndTranscriptionEndToEnd) {
  auto started = call("studio", "voice_over_start", {{"filename", "clip.audio-1"}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_TRUE(started["ok"]["startedAtMs"].is_number_unsigned());
  ASSERT_TRUE(call("studio", "mic_meter_start").contains("ok"));
  EXPECT_TRUE(call("studio", "mic_meter_level")["ok"]["level"].is_number());
  ASSERT_TRUE(call("studio", "mic_meter_stop").contains("ok"));
  std::this_thread::sleep_for(500ms);  // the take's length: a busy machine only makes it longer
  auto kept = call("studio", "voice_over_stop", {{"keep", true}});
  ASSERT_TRUE(kept.contains("ok")) << kept.dump();
  // The 300 ms floor sits below the 500 ms sleep. It tolerates a take that began capturing late,
  // yet still fails a take that recorded nearly nothing.
  EXPECT_GT(kept["ok"]["durationMs"].get<int>(), 300);
  // After a kept stop, the finished file is under the requested name and the ".part" file used
  // while recording is gone.
  EXPECT_TRUE(fs::exists(folder_ / "clip.audio-1"));
  EXPECT_FALSE(fs::exists(folder_ / "clip.audio-1.part"));

  // The transcription half needs external speech tools and an installed en_US model. Without them
  // the test is skipped, after the take has already been checked.
  if (auto why = av::testing_speech::speech_tools_missing()) GTEST_SKIP() << *why;
  if (!av::find_model(av::installed_models(av::default_model_root()), "en_US")) GTEST_SKIP() << "no en-us model";
  ASSERT_TRUE(av::testing_speech::make_speech_mp4(folder_ / "talk.mp4", av::testing_speech::kSpokenSentence));
  auto segments = call("studio", "transcribe_start", {{"job", "talk-1"}, {"file", "talk.mp4"}, {"language", "en_US"}});
  ASSERT_TRUE(segments.contains("ok")) << segments.dump();
  ASSERT_FALSE(segments["ok"].empty());
  // Only the shape of the first segment is checked (three members), not the words it holds.
  EXPECT_EQ(segments["ok"][0].size(), 3u);
  bool progress = false;
  for (const auto& e : client_->take_events(1, 2s))
    progress |= e.dump().find("transcribe://progress") != std::string::npos;
  EXPECT_TRUE(progress) << "the progress reaches the calling window";
}

// SIGTERM must remove a take that is still recording: neither its ".part" file nor a finished file
// under its name may remain.
TEST_F(VoiceIpc, ExitDiscardsTheTakesStillRecording) {
  const Json started = call("studio", "voice_over_start", {{"filename", "left.audio-1"}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_TRUE(fs::exists(folder_ / "left.audio-1.part"));
  app_.signal(SIGTERM);
  auto status = app_.wait_exit();
  // Only that wait_exit returned a status is asserted; the exit code itself is not checked.
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(fs::exists(folder_ / "left.audio-1.part"));
  EXPECT_FALSE(fs::exists(folder_ / "left.audio-1"));
}

}  // namespace
}  // namespace kestrovia::testing
