// The microphone's volume, a meter, a voice-over take and its transcription against a private PulseAudio
// server whose microphone hears what its speakers play.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "av/audio_reader.h"
#include "av/speech_fixture.h"
#include "av/transcription_engine.h"
#include "desktop_services.h"
#include "media/media_dir.h"
#include "platform/linux/pulse_microphones.h"
#include "platform/linux/v4l2_devices.h"
#include "support/eventually.h"

namespace kestrovia::linux_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VoicePulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse_ = new PulseServer(); }
  static void TearDownTestSuite() { delete pulse_; }
  void SetUp() override {
    if (!pulse_->ok()) GTEST_SKIP() << "no PulseAudio server for the tests: " << pulse_->why_not();
    testing::TestApp::Options o;
    o.platform_setup = [](platform::Platform& p) {
      p.devices = std::make_shared<platform::LinuxDevices>();
      p.microphones = std::make_shared<platform::PulseMicrophones>();
    };
    app_ = std::make_unique<testing::TestApp>(o);
    ASSERT_TRUE(app_->open("studio", "studio").ok);
  }
  fs::path folder() { return media::media_dir_current(*app_->application().app().states.try_get<media::MediaDir>()); }

  // Speaks the text into the server's speakers from a client of its own.
  std::unique_ptr<Child> speak(const std::string& text) {
    const auto wav = pulse_->folder() / "speech.wav";
    EXPECT_EQ(std::system(
                  ("espeak-ng -s 130 -w " + wav.string() + " " + av::testing_speech::quoted(text) + " >/dev/null 2>&1")
                      .c_str()),
              0);
    auto child = std::make_unique<Child>();
    EXPECT_TRUE(
        child->spawn({"paplay", wav.string()}, {"PULSE_SERVER=" + pulse_->server()}, pulse_->folder() / "paplay.log"));
    return child;
  }

  // Loads a module into the server (as plugging in a device does); the module's index, or empty when the
  // server refused.
  static std::string load_module(const std::string& args) {
    std::string index;
    if (FILE* out = popen(("pactl load-module " + args + " 2>/dev/null").c_str(), "r")) {
      char line[64] = {};
      if (std::fgets(line, sizeof line, out)) index = line;
      pclose(out);
    }
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    return index;
  }
  static bool unload_module(const std::string& index) {
    return std::system(("pactl unload-module " + index + " >/dev/null 2>&1").c_str()) == 0;
  }

  static PulseServer* pulse_;
  std::unique_ptr<testing::TestApp> app_;
};

PulseServer* VoicePulse::pulse_ = nullptr;

TEST_F(VoicePulse, VolumeAndMeterOfTheServersMicrophone) {
  auto volume = app_->call("studio", "mic_input_volume", Json{{"deviceId", "mic"}});
  ASSERT_TRUE(volume.value.is_number()) << volume.value.dump();
  ASSERT_TRUE(app_->call("studio", "mic_input_volume_set", Json{{"deviceId", "mic"}, {"volume", 0.5}}).ok);
  EXPECT_NEAR(app_->call("studio", "mic_input_volume").value.get<double>(), 0.5, 0.01);
  ASSERT_TRUE(app_->call("studio", "mic_input_volume_set", Json{{"volume", 1.0}}).ok);
  EXPECT_TRUE(app_->call("studio", "mic_input_volume", Json{{"deviceId", "nothing"}}).value.is_null());

  if (av::testing_speech::speech_tools_missing()) GTEST_SKIP() << "espeak-ng is needed for a sound to meter";
  ASSERT_TRUE(app_->call("studio", "mic_meter_start", Json{{"deviceId", "mic"}}).ok);
  auto player = speak("one two three four five six seven eight nine ten");
  double loudest = 0;
  kestrovia::testing::eventually([&] {
    auto level = app_->call("studio", "mic_meter_level").value;
    if (level.is_object()) loudest = std::max(loudest, level["level"].get<double>());
    return loudest >= 0.01;
  });
  EXPECT_GE(loudest, 0.01) << "the meter hears what the speakers play";
  EXPECT_TRUE(app_->call("studio", "mic_meter_stop").ok);
  EXPECT_TRUE(app_->call("studio", "mic_meter_level").value.is_null());
}

// Unplugging a microphone removes its source, and the server moves every stream on it that may be moved
// to another source (here the default one, which hears the speakers): a take would go on recording that.
TEST_F(VoicePulse, AnUnpluggedMicrophoneEndsItsTakeAndItsMeter) {
  const auto module = load_module("module-null-source source_name=usbmic description=USB");
  ASSERT_FALSE(module.empty()) << "pactl could not load a source";
  auto started = app_->call("studio", "voice_over_start", Json{{"filename", "gone.audio-1"}, {"deviceId", "usbmic"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  ASSERT_TRUE(app_->call("studio", "mic_meter_start", Json{{"deviceId", "usbmic"}}).ok);
  EXPECT_TRUE(app_->call("studio", "mic_meter_level").value.is_object());

  ASSERT_TRUE(unload_module(module));
  ASSERT_TRUE(app_->wait_for_event("studio", "voice-over://ended", 1, 30s));
  for (const auto& e : app_->events("studio")) {
    if (e.name == "voice-over://ended") {
      EXPECT_EQ(e.payload, (Json{{"reason", "device-lost"}}));
    }
  }
  // The take's file is finished at its end and does not grow after it.
  const auto part = folder() / "gone.audio-1.part";
  const auto size = fs::file_size(part);
  // A take that went on writing would have grown by now. Nothing announces that it did not: on a busy
  // machine the check may come early, which lets a fault pass, never fails a working program.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fs::file_size(part), size);
  auto kept = app_->call("studio", "voice_over_stop", Json{{"keep", true}});
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  EXPECT_TRUE(fs::exists(folder() / "gone.audio-1"));

  // The meter has nothing left to measure: its level turns null rather than showing another source's.
  Json level = app_->call("studio", "mic_meter_level").value;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !level.is_null() && std::chrono::steady_clock::now() < until;
       level = app_->call("studio", "mic_meter_level").value) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(level.is_null()) << level.dump();
  EXPECT_TRUE(app_->call("studio", "mic_meter_stop").ok);
}

TEST_F(VoicePulse, TakeRecordsTheMicrophoneAndIsTranscribed) {
  if (auto why = av::testing_speech::speech_tools_missing()) GTEST_SKIP() << *why;
  if (!av::find_model(av::installed_models(av::default_model_root()), "en_US")) GTEST_SKIP() << "no en-us model";
  auto started = app_->call("studio", "voice_over_start", Json{{"filename", "narration.audio-1"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string sentence = av::testing_speech::kSpokenSentence;
  auto player = speak(sentence);
  ASSERT_TRUE(kestrovia::testing::eventually([&] { return !player->running(); }, 120s)) << "the sentence never ended";
  // The last words still pass through the server's buffers after the player has ended; the model only
  // needs a few of the words, so a busy machine that holds back the very last ones fails nothing.
  std::this_thread::sleep_for(300ms);
  auto kept = app_->call("studio", "voice_over_stop", Json{{"keep", true}});
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  EXPECT_GT(kept.value["durationMs"].get<int>(), 2000);
  ASSERT_TRUE(fs::exists(folder() / "narration.audio-1"));

  auto segments = app_->call("studio", "transcribe_start",
                             Json{{"job", "take"}, {"file", "narration.audio-1"}, {"language", "en_US"}});
  ASSERT_TRUE(segments.ok) << segments.value.dump();
  std::string heard;
  for (const auto& s : segments.value) heard += s["text"].get<std::string>() + " ";
  int hits = 0;
  for (const char* w : {"weather", "nice", "today", "will", "go", "park"}) {
    hits += heard.find(w) != std::string::npos;
  }
  // The general English model on a synthetic voice, recorded through the server: a loose bar.
  EXPECT_GE(hits, 2) << heard;
}

}  // namespace
}  // namespace kestrovia::linux_test
