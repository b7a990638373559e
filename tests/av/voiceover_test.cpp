/*
 * Voice-over recording is checked at three levels. The name rule and the lead choice are tested as
 * plain functions. The M4A writer is tested directly on very loud speech. The voice_over_start and
 * voice_over_stop commands are driven through an in-process TestApp whose microphones are virtual.
 * The fixture opens two windows, "studio" and "recorder", so takes can run per window. A take
 * writes "<name>.part" in the current media folder and leaves only the final name on a kept stop,
 * and nothing on a discard. Tests steer the outcome by making the virtual microphone fail, stall,
 * unplug, change latency or play a chosen signal, and by shortening the Takes state's start_wait.
 * They then check the files, the open streams and the Takes labels.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av/audio_reader.h"
#include "av/voiceover_m4a.h"
#include "av/voiceover_takes.h"
#include "media/media_dir.h"
#include "platform/virtual/virtual_devices.h"
#include "speech_fixture.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::av {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

TEST(VoiceOverName, RuleAndLead) {
  for (const char* ok : {"clip.audio-1", "rec-12.audio-9_b"}) EXPECT_TRUE(is_voice_over_name(ok)) << ok;
  // Refused: a further extension, a doubled dot in the stem, nothing after "audio-", another file
  // type, and an empty stem.
  for (const char* bad : {"clip.audio-1.m4a", "clip..x.audio-1", "clip.audio-", "clip.mp4", ".audio-1"}) {
    EXPECT_FALSE(is_voice_over_name(bad)) << bad;
  }
  // A measured lead up to 2000 is used as is. Above 2000, or when absent, the lead is the second
  // argument minus the third (10350 - 10000 = 350). When that difference would be negative (9000 -
  // 10000), the lead is 0.
  EXPECT_EQ(choose_lead(380, 10350, 10000), 380u);
  EXPECT_EQ(choose_lead(2000, 10350, 10000), 2000u) << "2000 itself is a usable measure";
  EXPECT_EQ(choose_lead(2500, 10350, 10000), 350u);
  EXPECT_EQ(choose_lead(std::nullopt, 10350, 10000), 350u);
  EXPECT_EQ(choose_lead(std::nullopt, 9000, 10000), 0u);
}

// Speech near full scale (a microphone's gain set far too high) is what drives the AAC encoder well past
// its nominal rate; a take of it still averages about 128 kbit/s, as measured from the file.
TEST(VoiceOverFile, ALoudTakeKeepsItsAverageBitRate) {
  if (auto why = testing_speech::speech_tools_missing()) GTEST_SKIP() << *why;
  testing::TempDir dir;
  const auto wav = dir.path() / "speech.wav";
  // espeak-ng at speed 130 writes the speech to a WAV file; any nonzero exit fails the test.
  ASSERT_EQ(std::system(("espeak-ng -s 130 -w " + testing_speech::quoted(wav.string()) + " " +
                         testing_speech::quoted("The weather is nice today, we will go to the park and play "
                                                "football with our friends until the sun goes down.") +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  // The speech is read back at the voice-over rate in one channel, the same format the writer
  // below is created with.
  auto reader = AudioReader::open(wav, kVoiceOverRate, 1);
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  std::vector<float> speech;
  // next() yields nothing at the end of the file; a block that tests false also ends the read,
  // keeping what was gathered so far.
  while (auto block = (*reader)->next()) {
    if (!*block) break;
    speech.insert(speech.end(), (*block)->samples.begin(), (*block)->samples.end());
  }
  ASSERT_FALSE(speech.empty());

  const auto take = dir.path() / "loud.audio-1";
  auto writer = M4aWriter::create(take, kVoiceOverRate, 1);
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  // One hundredth of a second of samples, for example 480 at 48000 Hz.
  constexpr std::size_t kBuffer = kVoiceOverRate / 100;  // what a microphone hands over at a time
  std::vector<float> buffer(kBuffer);
  // Ten seconds of audio. The modulo index loops the speech when it is shorter than that.
  for (std::size_t at = 0; at < std::size_t{10} * kVoiceOverRate; at += kBuffer) {
    for (std::size_t i = 0; i < kBuffer; ++i) {
      // 31.6 is about +30 dB (20 log10 31.6 is close to 30). The clamp keeps samples in [-1, 1],
      // so the encoder receives clipped, full-scale speech.
      buffer[i] = std::clamp(31.6f * speech[(at + i) % speech.size()], -1.0f, 1.0f);  // +30 dB
    }
    ASSERT_TRUE((*writer)->write(buffer.data(), kBuffer));
  }
  ASSERT_TRUE((*writer)->close());

  AVFormatContext* fmt = nullptr;
  ASSERT_EQ(avformat_open_input(&fmt, take.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
  // The bit rate is read from the stream's parameters after probing the finished file, then held
  // to 100 to 140 kbit/s around the nominal 128.
  const auto bit_rate = fmt->streams[0]->codecpar->bit_rate;
  avformat_close_input(&fmt);
  EXPECT_LE(bit_rate, 140'000);
  EXPECT_GE(bit_rate, 100'000) << "held, not starved";
}

class VoiceOverTest : public ::testing::Test {
 protected:
  // Both windows are opened for every test, so two takes can record side by side under the labels
  // "studio" and "recorder".
  VoiceOverTest() {
    EXPECT_TRUE(app_.open("studio", "studio").ok);
    EXPECT_TRUE(app_.open("recorder", "recorder").ok);
  }
  host::App& app() { return app_.application().app(); }
  // This requires the app to hold a MediaDir state; the result of try_get is dereferenced as is.
  fs::path folder() { return media::media_dir_current(*app().states.try_get<media::MediaDir>()); }
  platform::VirtualMicrophones& mics() { return app_.desktop().microphones(); }
  testing::CallResult start(const std::string& label, const std::string& name) {
    return app_.call(label, "voice_over_start", Json{{"filename", name}});
  }
  testing::CallResult stop(const std::string& label, bool keep) {
    return app_.call(label, "voice_over_stop", Json{{"keep", keep}});
  }
  static void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  TestApp app_;
};

TEST_F(VoiceOverTest, KeptTakeIsAnM4aUnderItsNameAndADiscardedOneLeavesNothing) {
  using Clock = std::chrono::steady_clock;
  // Clock readings bracket the start call, and later the stop call, so the duration can be bounded
  // however slow each call is.
  const auto before_start = Clock::now();
  auto started = start("studio", "clip.audio-1");
  const auto after_start = Clock::now();
  ASSERT_TRUE(started.ok) << started.value.dump();
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // startedAtMs is wall-clock milliseconds since the epoch and must be within one second of now.
  EXPECT_NEAR(started.value["startedAtMs"].get<double>(), static_cast<double>(now_ms), 1000);
  EXPECT_TRUE(fs::exists(folder() / "clip.audio-1.part"));
  ASSERT_TRUE(start("recorder", "other.audio-2").ok) << "windows record side by side";
  sleep_ms(600);  // the take's length
  const auto before_stop = Clock::now();
  auto kept = stop("studio", true);
  const auto after_stop = Clock::now();
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  // A kept stop answers with exactly two keys, durationMs and leadMs.
  EXPECT_EQ(kept.value.size(), 2u);
  // As long as the take ran, give or take a buffer: at least from the start's answer to the stop's call,
  // at most from the start's call to the stop's answer, however long a busy machine made those calls.
  const auto ms = [](Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  EXPECT_GE(kept.value["durationMs"].get<double>(), ms(before_stop - after_start) - 250);
  EXPECT_LE(kept.value["durationMs"].get<double>(), ms(after_stop - before_start) + 250);
  EXPECT_LE(kept.value["leadMs"].get<std::uint64_t>(), 2000u);
  EXPECT_TRUE(fs::exists(folder() / "clip.audio-1"));
  EXPECT_FALSE(fs::exists(folder() / "clip.audio-1.part"));

  AVFormatContext* fmt = nullptr;
  ASSERT_EQ(avformat_open_input(&fmt, (folder() / "clip.audio-1").c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
  // avformat_open_input picks the format by probing the content, because the ".audio-1" name gives
  // no extension. The detected format's name must include m4a.
  EXPECT_NE(std::string(fmt->iformat->name).find("m4a"), std::string::npos);
  ASSERT_EQ(fmt->nb_streams, 1u);
  EXPECT_EQ(fmt->streams[0]->codecpar->codec_id, AV_CODEC_ID_AAC);
  EXPECT_EQ(fmt->streams[0]->codecpar->sample_rate, 48000);
  avformat_close_input(&fmt);

  // Discarding answers null and leaves neither the final file nor the ".part" file.
  EXPECT_TRUE(stop("recorder", false).value.is_null());
  EXPECT_FALSE(fs::exists(folder() / "other.audio-2"));
  EXPECT_FALSE(fs::exists(folder() / "other.audio-2.part"));
  // With both takes stopped, no virtual microphone stream remains open.
  EXPECT_TRUE(mics().open_streams().empty());
  // The kept stop ended the studio's take, so a second stop in that window is refused.
  EXPECT_EQ(stop("studio", true).value,
            (Json{{"kind", "invalid"}, {"message", "no voice-over is recording in this window"}}));
}

TEST_F(VoiceOverTest, RefusedStarts) {
  struct Case {
    std::string name;
    Json error;
  };
  // Names that pass the media-name check but not the voice-over rule get one message. An empty
  // stem or a space fails the broader media-name check first and gets the other.
  const Case cases[] = {
      {"clip.audio-1.m4a", {{"kind", "invalid"}, {"message", "not a voice-over file name: clip.audio-1.m4a"}}},
      {"clip.mp4", {{"kind", "invalid"}, {"message", "not a voice-over file name: clip.mp4"}}},
      {".audio-1", {{"kind", "invalid"}, {"message", "not a media file name: .audio-1"}}},
      {"a b.audio-1", {{"kind", "invalid"}, {"message", "not a media file name: a b.audio-1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(start("studio", c.name).value, c.error) << c.name;

  // An existing finished file refuses the start, and no ".part" file is created for it.
  std::ofstream(folder() / "taken.audio-1") << "x";
  EXPECT_EQ(start("studio", "taken.audio-1").value,
            (Json{{"kind", "invalid"}, {"message", "taken.audio-1 already exists"}}));
  EXPECT_FALSE(fs::exists(folder() / "taken.audio-1.part"));

  std::ofstream(folder() / "left.audio-1.part") << "left by a crash";
  ASSERT_TRUE(start("studio", "left.audio-1").ok) << "a leftover part file does not stop a start";
  // A window holds one take at a time; a second start answers busy instead of replacing the first.
  EXPECT_EQ(start("studio", "again.audio-1").value,
            (Json{{"kind", "busy"}, {"message", "a voice-over is already recording in this window"}}));
  EXPECT_TRUE(stop("studio", false).ok);

  // The device's open failure text is passed through as a capture error. No ".part" file and no
  // take remain, so the following stop finds nothing to stop.
  mics().set_open_failure(std::string(platform::VirtualDevices::kMicrophoneId), "The device is busy");
  EXPECT_EQ(start("studio", "fail.audio-1").value, (Json{{"kind", "capture"}, {"message", "The device is busy"}}));
  EXPECT_FALSE(fs::exists(folder() / "fail.audio-1.part"));
  EXPECT_EQ(stop("studio", false).value["message"], "no voice-over is recording in this window");
}

TEST_F(VoiceOverTest, MicrophoneThatNeverStartsFailsTheStartWithNothingLeft) {
  const std::string mic(platform::VirtualDevices::kMicrophoneId);
  // This is a reference into the Takes state, so assigning to it changes how long the next start
  // waits for the microphone.
  auto& start_wait = app().states.try_get<Takes>()->timings.start_wait;
  const auto usual_wait = start_wait;
  start_wait = std::chrono::milliseconds(300);
  mics().set_stalled(mic, true);
  // A microphone that never delivers audio makes the start fail once start_wait passes; its file
  // is removed and its stream closed.
  EXPECT_EQ(start("studio", "mute.audio-1").value,
            (Json{{"kind", "capture"}, {"message", "the microphone did not start"}}));
  EXPECT_FALSE(fs::exists(folder() / "mute.audio-1.part"));
  EXPECT_TRUE(mics().open_streams().empty());
  mics().set_stalled(mic, false);
  // The short wait was for the stalled microphone only: a busy machine may take longer to start a working one.
  start_wait = usual_wait;
  ASSERT_TRUE(start("studio", "mute.audio-1").ok) << "the window can start again";
  EXPECT_TRUE(stop("studio", false).ok);
}

// The take records for 300 ms, then its microphone is unplugged.
TEST_F(VoiceOverTest, LostMicrophoneEndsTheTakeAndItsAudioCanStillBeKept) {
  ASSERT_TRUE(start("studio", "lost.audio-1").ok);
  sleep_ms(300);
  mics().unplug(std::string(platform::VirtualDevices::kMicrophoneId));
  ASSERT_TRUE(app_.wait_for_event("studio", "voice-over://ended"));
  EXPECT_EQ(app_.events("studio").back().payload, (Json{{"reason", "device-lost"}}));
  auto kept = stop("studio", true);
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  EXPECT_GT(kept.value["durationMs"].get<int>(), 100);
  EXPECT_TRUE(fs::exists(folder() / "lost.audio-1"));
}

TEST_F(VoiceOverTest, ATakeWhoseWindowHasGoneIsDiscarded) {
  ASSERT_TRUE(start("recorder", "gone.audio-1").ok);
  ASSERT_TRUE(start("studio", "studio.audio-1").ok);
  // Both windows are destroyed on the main thread while their takes are recording.
  app_.on_main([&] { (void)app_.host().destroy("recorder"); });
  app_.on_main([&] { (void)app_.host().destroy("studio"); });
  // The clean-up does not finish before destroy returns, so both checks poll with eventually.
  EXPECT_TRUE(testing::eventually([&] { return mics().open_streams().empty(); }))
      << "no microphone records without a window";
  // A take's file goes once its microphone has closed.
  EXPECT_TRUE(testing::eventually([&] {
    return !fs::exists(folder() / "gone.audio-1.part") && !fs::exists(folder() / "studio.audio-1.part");
  })) << "a discarded take leaves no file";
  // No window label remains registered in Takes.
  EXPECT_TRUE(app().states.try_get<Takes>()->labels().empty());
}

TEST_F(VoiceOverTest, ATakeWhoseWindowGoesWhileItsMicrophoneOpensIsDiscardedOnceOpen) {
  const std::string mic(platform::VirtualDevices::kMicrophoneId);
  // The stalled microphone keeps the start blocked inside the open on the starter thread.
  mics().set_stalled(mic, true);
  std::promise<testing::CallResult> answer;
  std::thread starter([&] { answer.set_value(start("recorder", "late.audio-1")); });
  auto* takes = app().states.try_get<Takes>().get();
  // The take is listed in Takes while its microphone is still opening, so its label appearing
  // marks the moment the window can be destroyed mid-open.
  ASSERT_TRUE(testing::eventually([&] { return !takes->labels().empty(); }));
  app_.on_main([&] { (void)app_.host().destroy("recorder"); });
  // The microphone stays stalled briefly after the destroy, so the destroy happens before the open
  // completes.
  sleep_ms(100);
  mics().set_stalled(mic, false);
  starter.join();
  // Once the open completes, the start answers cancelled and leaves no stream, label or ".part"
  // file.
  EXPECT_EQ(answer.get_future().get().value["kind"], "cancelled");
  EXPECT_TRUE(mics().open_streams().empty());
  EXPECT_TRUE(takes->labels().empty());
  EXPECT_FALSE(fs::exists(folder() / "late.audio-1.part"));
}

// The page lines the take up with what it played by startedAtMs - leadMs: the file's sample p was heard at
// that instant plus p. A tone that starts at a known instant must sit there in the file, within a buffer.
TEST_F(VoiceOverTest, FirstSampleLinesUpWithTheStartAnswerAndLead) {
  using namespace std::chrono;
  // The onset is 0.7 s ahead, in steady-clock seconds. The signal lambda compares it against the t
  // the virtual microphone passes, so both use the same clock.
  const double onset = duration<double>(steady_clock::now().time_since_epoch()).count() + 0.7;
  // Zero latency, so the time the microphone reports is the time the tone reaches the take.
  mics().set_latency(std::string(platform::VirtualDevices::kMicrophoneId), 0.0);
  mics().set_signal([onset](const std::string&, double t) {
    // Silence before the onset, then a 1 kHz sine with amplitude 0.5.
    return t < onset ? 0.0f : 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * (t - onset)));
  });
  // The wall-minus-steady offset turns the steady-clock onset into wall-clock time, comparable
  // with startedAtMs.
  const auto wall_minus_steady = duration<double>(system_clock::now().time_since_epoch()).count() -
                                 duration<double>(steady_clock::now().time_since_epoch()).count();
  auto started = start("studio", "sync.audio-1");
  ASSERT_TRUE(started.ok);
  sleep_ms(1200);
  auto kept = stop("studio", true);
  ASSERT_TRUE(kept.ok) << kept.value.dump();

  auto reader = AudioReader::open(folder() / "sync.audio-1", 48000, 1);
  ASSERT_TRUE(reader.has_value());
  std::vector<float> pcm;
  while (auto block = (*reader)->next()) {
    if (!*block) break;
    pcm.insert(pcm.end(), (*block)->samples.begin(), (*block)->samples.end());
  }
  // The 0.5 sine passes 0.2 about 0.065 ms into its first cycle (asin(0.4) / (2π·1000)), so the
  // first loud sample marks the onset closely.
  auto loud = std::find_if(pcm.begin(), pcm.end(), [](float v) { return std::fabs(v) > 0.2f; });
  ASSERT_NE(loud, pcm.end());
  // Sample index over 48 gives milliseconds at 48 kHz; for example, sample 33600 is at 700 ms.
  const double in_file_ms = static_cast<double>(loud - pcm.begin()) / 48.0;
  const double heard_ms = started.value["startedAtMs"].get<double>() - kept.value["leadMs"].get<double>() + in_file_ms;
  const double onset_wall_ms = (onset + wall_minus_steady) * 1000.0;
  // One 10 ms buffer, plus the millisecond that startedAtMs and leadMs are rounded to.
  EXPECT_NEAR(heard_ms, onset_wall_ms, 10.0 + 2.0);
}

}  // namespace
}  // namespace kestrovia::av
