// PulseAudio against a private server with a null sink: the microphones and the default one, the
// permission answer, and a recording that hears a known tone played into the server, through the system
// sound and through a microphone.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <numbers>

#include "capture_calls.h"
#include "desktop_services.h"
#include "platform/audio.h"
#include "platform/decode_media.h"
#include "platform/linux/linux_permissions.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/v4l2_devices.h"
#include "platform/linux/x11_capture.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;

constexpr int kToneHz = 440;

// The strength of one frequency in the samples (Goertzel), relative to the samples' own energy.
double tone_share(const std::vector<float>& samples, double hz, int rate) {
  if (samples.empty()) return 0;
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (float x : samples) {
    const double s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += static_cast<double>(x) * x;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return energy > 0 ? power / (energy * samples.size() / 2) : 0;
}

class PulseAudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pulse_ = new PulseServer();
    x_ = new Xvfb(320, 240);
  }
  static void TearDownTestSuite() {
    delete pulse_;
    delete x_;
  }
  void SetUp() override {
    if (!pulse_->ok()) GTEST_SKIP() << "no PulseAudio server for the tests: " << pulse_->why_not();
  }

  // Plays `seconds` of the tone into the speakers, from a client of its own (paplay).
  std::unique_ptr<Child> play_tone(double seconds) {
    platform::SoundClip clip;
    clip.sample_rate = 48000;
    clip.channels = 1;
    for (int i = 0; i < static_cast<int>(seconds * clip.sample_rate); ++i) {
      clip.samples.push_back(0.5f *
                             static_cast<float>(std::sin(2 * std::numbers::pi * kToneHz * i / clip.sample_rate)));
    }
    const auto wav = pulse_->folder() / "tone.wav";
    std::ofstream(wav, std::ios::binary) << platform::wav_encode(clip);
    auto child = std::make_unique<Child>();
    EXPECT_TRUE(
        child->spawn({"paplay", wav.string()}, {"PULSE_SERVER=" + pulse_->server()}, pulse_->folder() / "paplay.log"));
    return child;
  }

  static PulseServer* pulse_;
  static Xvfb* x_;
};

PulseServer* PulseAudio::pulse_ = nullptr;
Xvfb* PulseAudio::x_ = nullptr;

TEST_F(PulseAudio, MicrophonesAreSourcesButNotMonitors) {
  platform::LinuxDevices devices;
  auto microphones = devices.devices(platform::DeviceKind::Microphone);
  ASSERT_EQ(microphones.size(), 1u);
  EXPECT_EQ(microphones[0].unique_id, "mic");
  EXPECT_EQ(microphones[0].localized_name, "Test_Microphone");
  EXPECT_EQ(devices.default_device(platform::DeviceKind::Microphone), "mic");

  platform::LinuxPermissions permissions;
  EXPECT_EQ(permissions.capture_authorization(platform::MediaType::Audio),
            static_cast<int>(platform::CaptureAuthorization::Authorized));
}

class Delegate : public platform::StreamDelegate {
 public:
  void stream_stopped(const platform::CaptureFailure&) override {}
  void output_started(platform::RecordingOutput&) override {}
  void output_failed(platform::RecordingOutput&, const platform::CaptureFailure& f) override {
    done_.set_value("failed: " + f.description);
  }
  void output_finished(platform::RecordingOutput&) override { done_.set_value("finished"); }
  std::string wait() {
    auto f = done_.get_future();
    return f.wait_for(20s) == std::future_status::ready ? f.get() : "no answer";
  }

 private:
  std::promise<std::string> done_;
};

TEST_F(PulseAudio, RecordingHearsTheToneThroughSystemSoundAndMicrophone) {
  if (!x_->ok()) GTEST_SKIP() << "no X server for the tests: " << x_->why_not();
  auto opened = platform::X11Capture::open(x_->display(), std::make_shared<platform::LinuxDevices>());
  ASSERT_TRUE(opened) << opened.error().message;
  auto capture = *opened;
  const auto display = capture->monitors().at(0).id;

  struct Case {
    const char* name;
    bool system;
    std::optional<std::string> microphone;
  };
  for (const Case& c : {Case{"system", true, std::nullopt}, Case{"microphone", false, "mic"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "sound.mp4";
    platform::ContentFilter filter;
    filter.display_id = display;
    platform::StreamConfig config;
    config.minimum_frame_interval = 1.0 / 30;
    config.captures_audio = c.system;
    config.captures_microphone = c.microphone.has_value();
    config.microphone_id = c.microphone;
    auto delegate = std::make_shared<Delegate>();
    auto stream = capture->create_stream(filter, config, delegate);
    ASSERT_FALSE(stream->add_recording_output(capture->create_recording_output(path, delegate)));
    ASSERT_EQ(run([&](auto done) { stream->start(std::move(done)); }), std::nullopt);
    // A source is heard once the server has settled its latency for us: with a null sink that takes up
    // to two seconds (its idle block length).
    auto player = play_tone(5);
    std::this_thread::sleep_for(3500ms);
    ASSERT_EQ(run([&](auto done) { stream->stop(std::move(done)); }), std::nullopt);
    ASSERT_EQ(delegate->wait(), "finished");

    auto decoded = platform::media::test::decode(path);
    ASSERT_GT(decoded.left.size(), 36000u) << "at least the last 0.75 seconds";
    // The last half second, clear of the very end: the tone plays by then.
    std::vector<float> middle(decoded.left.end() - 28800, decoded.left.end() - 4800);
    EXPECT_GT(tone_share(middle, kToneHz, 48000), 0.5);
    EXPECT_LT(tone_share(middle, 1000, 48000), 0.01);
  }
}

TEST_F(PulseAudio, UnknownMicrophoneIsRefused) {
  if (!x_->ok()) GTEST_SKIP() << "no X server for the tests: " << x_->why_not();
  auto capture = platform::X11Capture::open(x_->display(), std::make_shared<platform::LinuxDevices>());
  ASSERT_TRUE(capture);
  platform::ContentFilter filter;
  filter.display_id = (*capture)->monitors().at(0).id;
  platform::StreamConfig config;
  config.captures_microphone = true;
  config.microphone_id = "nope";
  auto stream = (*capture)->create_stream(filter, config, nullptr);
  EXPECT_EQ(run([&](auto done) { stream->start(std::move(done)); }), "The microphone nope is not available.");
}

TEST(V4l2, NoVideoNodesNoCameras) {
  testing::TempDir dev;
  EXPECT_TRUE(platform::v4l2_cameras(dev.path()).empty());
  EXPECT_EQ(platform::v4l2_access(dev.path()), platform::DeviceAccess::NoDevice);
  // A node whose number no int holds is no camera.
  std::ofstream(dev.path() / "video99999999999") << "";
  EXPECT_TRUE(platform::v4l2_cameras(dev.path()).empty());
  EXPECT_EQ(platform::v4l2_access(dev.path()), platform::DeviceAccess::NoDevice);
  std::filesystem::remove(dev.path() / "video99999999999");
  // A node we may not open refuses us (as root every node opens, so only where the test is not root).
  if (geteuid() != 0) {
    std::ofstream(dev.path() / "video0") << "";
    std::filesystem::permissions(dev.path() / "video0", std::filesystem::perms::none);
    EXPECT_EQ(platform::v4l2_access(dev.path()), platform::DeviceAccess::Refused);
    EXPECT_EQ(platform::LinuxPermissions(dev.path()).capture_authorization(platform::MediaType::Video),
              static_cast<int>(platform::CaptureAuthorization::Denied));
  }
}

}  // namespace
}  // namespace kestrovia::linux_test
