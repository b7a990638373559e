// The microphone's volume, a meter, a voice-over take and its transcription against a private PulseAudio
// server whose microphone hears what its speakers play.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>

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

  // Speaks the text into the server's speakers from a client of its own. The whole utterance, with
  // `silence_after` of silence behind it, is in the server before it starts to play (the player's buffer is
  // longer than the file, and playback starts when the player drains it): a player starved of time leaves
  // no gap in the speech. The player ends once the server has played all of it.
  std::unique_ptr<Child> speak(const std::string& text, double silence_after = 0) {
    const auto dir = pulse_->folder();
    const auto wav = dir / "speech.wav";
    std::string make = "espeak-ng -s 130 -w " + (dir / "voice.wav").string() + " " + av::testing_speech::quoted(text) +
                       " >/dev/null 2>&1 && ffmpeg -nostdin -y -loglevel error -i " + (dir / "voice.wav").string() +
                       " -af apad=pad_dur=" + std::to_string(silence_after) + " " + wav.string();
    EXPECT_EQ(std::system(make.c_str()), 0);
    auto child = std::make_unique<Child>();
    EXPECT_TRUE(child->spawn({"paplay", "--latency-msec=60000", wav.string()}, {"PULSE_SERVER=" + pulse_->server()},
                             dir / "paplay.log"));
    return child;
  }

  // A real microphone always hears some noise; this one hears the speakers, whose silence is exact zeros.
  // The recogniser adapts to what precedes the speech, and digital silence throws it: the longer the
  // take ran before the speech began (longer on a busy machine, where the speech tools start late), the
  // more of the first words it mishears. Quiet noise played throughout gives the microphone a floor as a
  // real one has. Returns once the microphone hears it.
  std::unique_ptr<Child> noise_floor() {
    const auto dir = pulse_->folder();
    const auto wav = dir / "noise.wav";
    const std::string make =
        "ffmpeg -nostdin -y -loglevel error -f lavfi -i "
        "anoisesrc=color=white:amplitude=0.002:duration=300:sample_rate=16000:seed=1 " +
        wav.string();
    EXPECT_EQ(std::system(make.c_str()), 0);
    auto child = std::make_unique<Child>();
    EXPECT_TRUE(child->spawn({"paplay", "--latency-msec=2000", wav.string()}, {"PULSE_SERVER=" + pulse_->server()},
                             dir / "noise.log"));
    EXPECT_TRUE(app_->call("studio", "mic_meter_start", Json{{"deviceId", "mic"}}).ok);
    EXPECT_TRUE(kestrovia::testing::eventually(
        [&] {
          auto level = app_->call("studio", "mic_meter_level").value;
          return level.is_object() && level["level"].get<double>() > 0.0002;
        },
        120s))
        << "the microphone never heard the noise";
    EXPECT_TRUE(app_->call("studio", "mic_meter_stop").ok);
    return child;
  }

  // The file's transcription. Recognising a take is the heaviest work here: on a machine whose cores are
  // all busy it may take longer than an ordinary call is given, so it has a bound of its own.
  testing::CallResult transcribe(const std::string& file) {
    auto promise = std::make_shared<std::promise<host::Answer>>();
    host::PageCall c;
    c.command = "transcribe_start";
    c.payload = Json{{"job", "take"}, {"file", file}, {"language", "en_US"}};
    c.responder = host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); });
    auto future = promise->get_future();
    app_->host().page_call("studio", std::move(c));
    testing::CallResult r;
    if (future.wait_for(300s) != std::future_status::ready) {
      ADD_FAILURE() << "the transcription never answered";
      return r;
    }
    auto answer = future.get();
    if (!answer) {
      r.value = answer.error();
      return r;
    }
    r.ok = true;
    r.value = std::get<Json>(answer->value);
    return r;
  }

  // How much of what the microphone heard still waits in the server for the application's microphone
  // streams, the largest backlog of them; none when the server lists no such stream.
  static std::optional<long> microphone_backlog_usec() {
    std::string listing;
    if (FILE* out = popen("pactl list source-outputs 2>/dev/null", "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, out)) listing += line;
      pclose(out);
    }
    std::optional<long> largest;
    for (std::size_t at = listing.find("Source Output #"); at != std::string::npos;) {
      const std::size_t next = listing.find("Source Output #", at + 1);
      const std::string block = listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
      at = next;
      const auto latency = block.find("Buffer Latency: ");
      if (block.find("media.name = \"Microphone\"") == std::string::npos || latency == std::string::npos) continue;
      const long usec = std::strtol(block.c_str() + latency + 16, nullptr, 10);
      largest = std::max(largest.value_or(0), usec);
    }
    return largest;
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
  auto noise = noise_floor();
  // The take answers once the microphone's first samples have reached it: it records before the speech
  // starts.
  auto started = app_->call("studio", "voice_over_start", Json{{"filename", "narration.audio-1"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string sentence = av::testing_speech::kSpokenSentence;
  // Two seconds of silence after the words. Once the player has ended, the server has played all of it; the
  // take stops once less than that silence still waits in the server for it, so every word has reached it.
  auto player = speak(sentence, 2.0);
  ASSERT_TRUE(kestrovia::testing::eventually([&] { return !player->running(); }, 120s)) << "the sentence never ended";
  ASSERT_TRUE(kestrovia::testing::eventually(
      [&] {
        const auto backlog = microphone_backlog_usec();
        return backlog && *backlog < 1'000'000;
      },
      120s))
      << "the take did not read what the microphone heard";
  auto kept = app_->call("studio", "voice_over_stop", Json{{"keep", true}});
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  EXPECT_GT(kept.value["durationMs"].get<int>(), 2000);
  ASSERT_TRUE(fs::exists(folder() / "narration.audio-1"));

  auto segments = transcribe("narration.audio-1");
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
