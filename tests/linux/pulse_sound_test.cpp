// Short sounds played through a private PulseAudio server, heard on its speakers' monitor.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "desktop_services.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/pulse_sound.h"
#include "platform/virtual/virtual_devices.h"
#include "support/eventually.h"
#include "tone.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;

class PulseSoundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse_ = new PulseServer(); }
  static void TearDownTestSuite() { delete pulse_; }
  void SetUp() override {
    if (!pulse_->ok()) GTEST_SKIP() << "no PulseAudio server for the tests: " << pulse_->why_not();
    auto sound = platform::PulseSound::connect();
    ASSERT_TRUE(sound) << sound.error().message;
    sound_ = *sound;
  }

  static PulseServer* pulse_;
  std::shared_ptr<platform::PulseSound> sound_;
};

PulseServer* PulseSoundTest::pulse_ = nullptr;

TEST_F(PulseSoundTest, TheClipSoundsAtEachOffsetOncePlayed) {
  Monitor monitor;
  ASSERT_TRUE(monitor.ok());
  auto playback = sound_->prepare(tone(0.2), {0, 44100 * 6 / 10});
  ASSERT_TRUE(playback) << playback.error().message;

  // Prepared, the stream holds the schedule but sounds nothing.
  const std::size_t prepared = monitor.size();
  ASSERT_TRUE(monitor.until(prepared + kRate / 2));
  EXPECT_TRUE(bursts(monitor.tone_in(prepared, prepared + kRate / 2)).empty()) << "a tone before play()";

  const std::size_t played = monitor.size();
  (*playback)->play();
  ASSERT_TRUE(monitor.until(played + 4 * kRate));
  const auto heard = bursts(monitor.tone_in(played, played + 4 * kRate));
  ASSERT_EQ(heard.size(), 2u) << "the tone twice";
  for (const auto& [first, length] : heard) EXPECT_NEAR(length, 20, 2) << "windows of 10 ms";
  EXPECT_NEAR(heard[1].first - heard[0].first, 60, 2) << "0.6 s apart";
}

// A clip of ten seconds is cut once stop() is called or the playback is destroyed; what the server had
// already rendered ahead for the monitor may still follow, which is never seconds of it.
TEST_F(PulseSoundTest, StopAndDestructionCutTheSound) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    Monitor monitor;
    ASSERT_TRUE(monitor.ok());
    auto playback = sound_->prepare(tone(10), {0});
    ASSERT_TRUE(playback) << playback.error().message;
    const std::size_t played = monitor.size();
    (*playback)->play();
    ASSERT_TRUE(kestrovia::testing::eventually(
        [&] {
          const auto windows = monitor.tone_in(played, monitor.size());
          return std::count(windows.begin(), windows.end(), true) >= 10;
        },
        60s))
        << "the tone never sounded";
    const std::size_t cut = monitor.size();
    if (destroy) {
      playback->reset();
    } else {
      (*playback)->stop();
      (*playback)->stop();  // a second stop changes nothing
    }
    ASSERT_TRUE(monitor.until(cut + 5 * kRate));
    EXPECT_TRUE(bursts(monitor.tone_in(cut + 3 * kRate, cut + 5 * kRate)).empty()) << "the tone went on";
    if (!destroy) (*playback)->play();  // a stopped playback stays silent
  }
}

TEST_F(PulseSoundTest, RefusalsCarryTheServersDescription) {
  auto stereo = tone(0.1);
  auto none = std::make_shared<platform::SoundClip>(*stereo);
  none->channels = 0;
  auto refused = sound_->prepare(none, {0});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Invalid argument"), std::string::npos) << refused.error().message;

  // A server that has gone: no output and no playback.
  const std::string server = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + (pulse_->folder() / "no-such-socket").string()).c_str(), 1);
  auto gone = sound_->prepare(stereo, {0});
  auto output = platform::PulseSound::connect();
  setenv("PULSE_SERVER", server.c_str(), 1);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message.find("PulseAudio"), std::string::npos) << gone.error().message;
  EXPECT_FALSE(output);
}

// The real desktop plays short sounds through PulseAudio when a server answers at the first sound, else
// through the virtual desktop's silent output; nothing is asked of the server before.
TEST_F(PulseSoundTest, TheLinuxDesktopChoosesPulseAudioWhenItAnswers) {
  Xvfb x(320, 240);
  if (!x.ok()) GTEST_SKIP() << x.why_not();
  auto chosen = [](const platform::Platform& p) {
    auto desktop = std::dynamic_pointer_cast<platform::DesktopSound>(p.sound);
    return desktop ? desktop->chosen() : nullptr;
  };
  auto with = platform::linux_platform(x.display());
  ASSERT_TRUE(with);
  EXPECT_EQ(chosen(*with), nullptr) << "chosen at start";
  ASSERT_TRUE(with->sound->prepare(tone(0.05), {0}));
  EXPECT_NE(std::dynamic_pointer_cast<platform::PulseSound>(chosen(*with)), nullptr);

  const std::string server = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + (pulse_->folder() / "no-such-socket").string()).c_str(), 1);
  auto without = platform::linux_platform(x.display());
  ASSERT_TRUE(without);
  (void)without->sound->prepare(tone(0.05), {0});
  setenv("PULSE_SERVER", server.c_str(), 1);
  EXPECT_NE(std::dynamic_pointer_cast<platform::VirtualSound>(chosen(*without)), nullptr);
}

}  // namespace
}  // namespace kestrovia::linux_test
