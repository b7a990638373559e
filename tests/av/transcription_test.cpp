/*
 * Tests the transcription pipeline from its parts up. The first tests cover the SpeechChunker that
 * cuts 16 kHz audio at pauses or by forced cuts, the reader's refusal of non-regular files, the
 * placing of recogniser segments on the file's timeline, and the checks on job ids, languages and
 * gap filling. SpeechFileTest then runs transcribe_file with the local pocketsphinx model on MP4
 * files spoken by espeak-ng, covering timing, refusals, and how quickly a cancel takes hold in a
 * long silence and inside recognition. The last tests drive the same work through a studio
 * window's transcribe_* commands, including progress events and a concurrent cancel.
 */
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "av/audio_reader.h"
#include "av/transcription_chunker.h"
#include "av/transcription_file.h"
#include "av/transcription_jobs.h"
#include "media/media_dir.h"
#include "speech_fixture.h"
#include "support/test_app.h"

namespace kestrovia::av {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;

constexpr const char* kSentence = testing_speech::kSpokenSentence;

// A sine of the given amplitude that steps 0.1 radians per sample, loud enough to count as sound.
// n is in samples.
std::vector<float> tone(std::size_t n, float level) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = level * static_cast<float>(std::sin(0.1 * static_cast<double>(i)));
  return out;
}

// The distinct lowercased words of the text, split at whitespace, so order, repeats and case do
// not count.
std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    out.insert(w);
  }
  return out;
}

// The share of the sentence's words that the transcript holds.
double overlap(const std::vector<TranscriptSegment>& segments, const std::string& sentence) {
  std::string heard;
  for (const auto& s : segments) heard += s.text + " ";
  const auto want = words_of(sentence), got = words_of(heard);
  std::size_t hit = 0;
  // Each distinct sentence word found counts once, so the share runs from 0 to 1.
  for (const auto& w : want) hit += got.contains(w);
  return static_cast<double>(hit) / static_cast<double>(want.size());
}

TEST(SpeechChunker, CutsInThePauseAfterThreeSecondsAndDropsSilence) {
  std::vector<SpeechPiece> pieces;
  SpeechChunker c;
  c.push(tone(16000 * 4, 0.3f), pieces);  // 4 s of sound
  EXPECT_TRUE(pieces.empty());
  c.push(std::vector<float>(16000 * 2, 0.0f), pieces);  // then 2 s of silence
  ASSERT_EQ(pieces.size(), 1u);
  // The pause of four quiet windows ends at 5 s; the cut is in its middle, 0.5 s before.
  EXPECT_EQ(pieces[0].start, 0u);
  EXPECT_EQ(pieces[0].count, 16000u * 4 + 8000);
  EXPECT_FALSE(pieces[0].samples.empty());
  // finish emits the rest, from 4.5 s to 6 s, as a piece without samples because it is all
  // silence.
  c.finish(pieces);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].start, pieces[0].count);
  EXPECT_TRUE(pieces[1].samples.empty()) << "a silent piece is not sent to the recogniser";
  EXPECT_EQ(pieces[1].start + pieces[1].count, 16000u * 6);
}

TEST(SpeechChunker, ForcedCutAtTheQuietestQuarterSecondOfTheLastTenSeconds) {
  std::vector<SpeechPiece> pieces;
  SpeechChunker c;
  // 95 s of unbroken sound has no pause, so every cut must be forced, at most kMaxSamples apart.
  auto sound = tone(16000 * 95, 0.3f);
  // A softer stretch 25 s in (in the last 10 s of the first 30 s), never quiet enough to be a pause.
  for (std::size_t i = 16000 * 25; i < 16000 * 25 + 4000; ++i) sound[i] *= 0.1f;
  c.push(sound, pieces);
  c.finish(pieces);
  ASSERT_GE(pieces.size(), 4u);
  // The softened quarter second at 25 s (4000 samples) is the quietest window. The cut falls at
  // its middle, 402000 samples.
  EXPECT_EQ(pieces[0].count, 16000u * 25 + 2000) << "cut in the middle of the quietest window";
  std::uint64_t covered = 0;
  // Pieces must join end to end from 0 and together cover all 95 s, 1520000 samples.
  for (const auto& p : pieces) {
    EXPECT_EQ(p.start, covered);
    EXPECT_LE(p.count, SpeechChunker::kMaxSamples);
    covered += p.count;
  }
  EXPECT_EQ(covered, 16000u * 95);
}

TEST(AudioReading, OnlyARegularFileIsHandedToTheDecoder) {
  TempDir tmp;
  const auto pipe = tmp.path() / "pipe.m4a";
  // A named pipe exists but is not a regular file, which is the case the reader must refuse.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto reader = AudioReader::open(pipe, 16000, 1);
  ASSERT_FALSE(reader);
  // The refusal carries this exact message. audio_length refuses the pipe too, and a missing file
  // fails as Io.
  EXPECT_EQ(reader.error(), core::AppError::io(pipe.string() + " is a named pipe, not a regular file"));
  EXPECT_FALSE(audio_length(pipe));
  EXPECT_EQ(AudioReader::open(tmp.path() / "none.m4a", 16000, 1).error().kind, core::ErrorKind::Io);
}

TEST(TranscriptSegments, PlacedRoundedAndFiltered) {
  std::vector<TranscriptSegment> out;
  // The piece starts at 32000 samples, 2 s at 16 kHz. Each segment is a start and a length in
  // seconds within the piece, then its text.
  place_segments({{0.5, 0.25, " hello "}, {1.0, 0.0, "world"}, {2.0, 0.1, "  "}, {NAN, 0.1, "x"}, {-1.0, 0.0004, "y"}},
                 32000, out);
  // The blank text and the NaN start are dropped, leaving hello, world and y.
  ASSERT_EQ(out.size(), 3u);
  // 0.5 s plus the 2 s offset gives 2500 ms, and 0.25 s more gives 2750 ms. The text loses its
  // surrounding spaces.
  EXPECT_EQ(out[0].start_ms, 2500u);
  EXPECT_EQ(out[0].end_ms, 2750u);
  EXPECT_EQ(out[0].text, "hello");
  EXPECT_EQ(out[1].end_ms, out[1].start_ms + 1) << "a word without length still ends after it starts";
  EXPECT_EQ(out[2].start_ms, 2000u) << "a negative time counts as the piece's start";
}

TEST(TranscriptionRules, JobIdsLanguagesAndGapCaps) {
  EXPECT_TRUE(is_job_id("job-1A"));
  // Up to 64 letters, digits and hyphens pass. 65 characters fail, as do underscores, dots, spaces
  // and non-ASCII bytes.
  EXPECT_TRUE(is_job_id(std::string(64, 'a')));
  EXPECT_FALSE(is_job_id(std::string(65, 'a')));
  for (const char* bad : {"", "a_b", "a.b", "a b", "\xC3\xA9"}) EXPECT_FALSE(is_job_id(bad)) << bad;
  EXPECT_TRUE(is_language("en_US"));
  EXPECT_TRUE(is_language("zh-Hant-TW"));
  EXPECT_FALSE(is_language("en US"));
  // A 36-character tag is too long.
  EXPECT_FALSE(is_language(std::string(36, 'a')));
  // A time stamp hours past the file's end is held at the end (plus a second) ...
  EXPECT_EQ(gap_fill_target(16000ull * 3600 * 5, 0, 60'000), 16000u * 61);
  EXPECT_EQ(gap_fill_target(32000, 0, 60'000), 32000u);
  // ... and, with no known length, at an hour past what was read.
  EXPECT_EQ(gap_fill_target(16000ull * 3600 * 5, 100, 0), 100 + 16000ull * 3600);
  EXPECT_EQ(gap_fill_target(50, 100, 60'000), 50u) << "a time that goes back is not corrected";
}

class SpeechFileTest : public ::testing::Test {
 protected:
  // The test is skipped rather than failed when espeak-ng, ffmpeg or an installed en_US model is
  // missing.
  void SetUp() override {
    if (auto why = testing_speech::speech_tools_missing()) GTEST_SKIP() << *why;
    if (!find_model(installed_models(default_model_root()), "en_US")) GTEST_SKIP() << "no en-us pocketsphinx model";
  }
  TempDir tmp_;
};

TEST_F(SpeechFileTest, SpokenSentenceIsTranscribedOnTheFilesTimeline) {
  const auto file = tmp_.path() / "speech.mp4";
  // The sound begins 2 s into the file: the words must keep that place.
  ASSERT_TRUE(testing_speech::make_speech_mp4(file, kSentence, 2.0));
  std::atomic<bool> cancel{false};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // Progress reports are kept as (done, total) pairs so their last value can be checked.
  auto segments =
      transcribe_file(file, "en_US", cancel, [&](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(segments.has_value()) << segments.error().message;
  ASSERT_FALSE(segments->empty());
  // pocketsphinx's general English model mishears some of espeak's voice: a loose bar.
  EXPECT_GE(overlap(*segments, kSentence), 0.4) << [&] {
    std::string s;
    for (const auto& seg : *segments) s += seg.text + " ";
    return s;
  }();
  // With a 2 s lead-in, the first word must start between 1.8 s and 2.8 s.
  EXPECT_GE(segments->front().start_ms, 1800u);
  EXPECT_LE(segments->front().start_ms, 2800u);
  // Every segment must have some length, and starts never go back.
  for (std::size_t i = 0; i < segments->size(); ++i) {
    EXPECT_GT((*segments)[i].end_ms, (*segments)[i].start_ms);
    if (i) {
      EXPECT_GE((*segments)[i].start_ms, (*segments)[i - 1].start_ms);
    }
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, progress.back().second) << "the last report is the whole file";
  EXPECT_GT(progress.back().second, 4000u);
}

TEST_F(SpeechFileTest, RefusedFilesAndLanguages) {
  std::atomic<bool> cancel{false};
  auto sink = [](std::uint64_t, std::uint64_t) {};
  const auto wav = tmp_.path() / "speech.wav";
  ASSERT_EQ(std::system(("espeak-ng -w " + wav.string() + " hello >/dev/null 2>&1").c_str()), 0);
  // A WAV file and a 3-byte file both fail with the same format message.
  EXPECT_EQ(transcribe_file(wav, "en_US", cancel, sink).error().message, "this video's format cannot be transcribed");
  std::ofstream(tmp_.path() / "short.mp4") << "abc";
  EXPECT_EQ(transcribe_file(tmp_.path() / "short.mp4", "en_US", cancel, sink).error().message,
            "this video's format cannot be transcribed");
  // An unknown language fails with a message naming it.
  EXPECT_EQ(transcribe_file(wav, "xx_YY", cancel, sink).error().message, "xx_YY cannot be recognised on this Mac");
  EXPECT_EQ(transcribe_file(tmp_.path() / "none.mp4", "en_US", cancel, sink).error().kind, core::ErrorKind::Io);
  // A pipe would hold the job, and its cancel, for as long as nobody writes to it: it is refused at once.
  const auto pipe = tmp_.path() / "pipe.mp4";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(transcribe_file(pipe, "en_US", cancel, sink).error(),
            core::AppError::io(pipe.string() + " is a named pipe, not a regular file"));

  // A video without sound answers nothing and reports no progress.
  const auto silent = tmp_.path() / "video.mp4";
  // One second of black video with no audio track.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -y -loglevel error -f lavfi -i color=c=black:s=64x64:d=1 -c:v mpeg4 " +
                         silent.string() + " >/dev/null 2>&1")
                            .c_str()),
            0);
  int reports = 0;
  auto none = transcribe_file(silent, "en_US", cancel, [&](std::uint64_t, std::uint64_t) { ++reports; });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Such a file succeeds with no segments, and the callback is never called.
  EXPECT_EQ(reports, 0);
}

TEST_F(SpeechFileTest, CancelLandsAtTheNextPieceEvenInAnHourLongGap) {
  // The sound starts three hours in: the silence before it is filled piece by piece, each a place to stop.
  const auto file = tmp_.path() / "late.mp4";
  // The file runs over three hours, nearly all of it silence before the speech.
  ASSERT_TRUE(testing_speech::make_speech_mp4(file, kSentence, 3 * 3600.0));
  std::atomic<bool> cancel{false};
  int reports_after_cancel = 0;
  std::uint64_t done_at_cancel = 0, total = 0;
  // The callback raises the cancel once done passes 600000 and counts any report that still
  // arrives afterwards.
  auto result = transcribe_file(file, "en_US", cancel, [&](std::uint64_t done, std::uint64_t of) {
    total = of;
    if (cancel.load()) {
      ++reports_after_cancel;
    } else if (done > 600'000) {
      done_at_cancel = done;
      cancel.store(true);
    }
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, core::ErrorKind::Cancelled);
  EXPECT_EQ(result.error().message, "transcription cancelled");
  // Not one more piece after the cancel (a piece is a fifth of a second of sound), hours before the end.
  EXPECT_EQ(reports_after_cancel, 0);
  // The cancel must land more than 3600000 before the total, so the work did not run on to the
  // end.
  EXPECT_LT(done_at_cancel + 3'600'000, total);
}

TEST_F(SpeechFileTest, CancelDuringRecognitionOfAPiece) {
  const auto file = tmp_.path() / "long.mp4";
  std::string text;
  // Six sentences joined make one long stretch of speech, so recognising the first piece takes
  // long enough to cancel inside it.
  for (int i = 0; i < 6; ++i) text += std::string(kSentence) + " and ";
  ASSERT_TRUE(testing_speech::make_speech_mp4(file, text));
  std::atomic<bool> cancel{false};
  TranscribeOptions options;
  auto real = options.open_engine;
  // The recognising thread's own CPU time, read from the canceller: a busy machine stretches the wall time
  // from the cancel to the end, but not the work done in between.
  clockid_t recogniser_clock{};
  // The clock belongs to this thread, the one that calls transcribe_file below.
  ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &recogniser_clock), 0);
  auto cpu_now = [&] {
    timespec t{};
    clock_gettime(recogniser_clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  std::chrono::nanoseconds cpu_at_cancel{};
  std::thread canceller;
  // The flag goes up once the recogniser has worked a while inside its first piece.
  options.open_engine = [&](const SpeechModel& m) {
    auto engine = real(m);
    const auto opened = cpu_now();
    canceller = std::thread([&, opened] {
      while (cpu_now() - opened < std::chrono::milliseconds(300)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cpu_at_cancel = cpu_now();
      cancel.store(true);
    });
    return engine;
  };
  auto result = transcribe_file(
      file, "en_US", cancel, [](std::uint64_t, std::uint64_t) {}, options);
  // Read before the join, so the measured span ends when transcribe_file returns.
  const auto cpu_at_end = cpu_now();
  // The canceller refers to locals by reference, so it must be joined before they go out of scope.
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "transcription cancelled");
  // Recognising the whole piece takes seconds of work; a cancel lands at the next fifth-of-a-second slice.
  EXPECT_LT(cpu_at_end - cpu_at_cancel, std::chrono::seconds(1));
}

class TranscribeCommandsTest : public ::testing::Test {
 protected:
  // Each test opens a window labelled studio, the label every call below uses.
  void SetUp() override { EXPECT_TRUE(app_.open("studio", "studio").ok); }
  fs::path folder() { return media::media_dir_current(*app_.application().app().states.try_get<media::MediaDir>()); }
  // Starts a job through the command. The answer comes back only when the job has ended.
  testing::CallResult start(const std::string& job, const std::string& file, const std::string& language = "en_US") {
    return app_.call("studio", "transcribe_start", Json{{"job", job}, {"file", file}, {"language", language}});
  }
  TestApp app_;
};

TEST_F(TranscribeCommandsTest, RefusalsBeforeAnyWork) {
  // Checks run in the order job id, language, file name, file existence, and each answers invalid
  // with its own message.
  EXPECT_EQ(start("a_b", "x.mp4").value, (Json{{"kind", "invalid"}, {"message", "not a job id: a_b"}}));
  EXPECT_EQ(start("a", "x.mp4", "en US").value, (Json{{"kind", "invalid"}, {"message", "not a language: en US"}}));
  EXPECT_EQ(start("a", "../x.mp4").value["message"], "not a media file name: ../x.mp4");
  EXPECT_EQ(start("a", "x.mp4").value, (Json{{"kind", "invalid"}, {"message", "no such file: x.mp4"}}));
  // Cancelling a job that is not running answers false.
  EXPECT_EQ(app_.call("studio", "transcribe_cancel", Json{{"job", "a"}}).value, Json(false));
  EXPECT_EQ(app_.call("studio", "transcribe_authorize").value, Json("authorized"));
  auto support = app_.call("studio", "transcribe_support").value;
  EXPECT_EQ(support["permission"], "authorized");
  ASSERT_TRUE(support.contains("defaultLanguage"));
  for (const auto& lang : support["languages"]) {
    // Each language entry has exactly three fields and is recognised on the device.
    EXPECT_EQ(lang.size(), 3u);
    EXPECT_TRUE(lang["onDevice"].get<bool>());
  }
}

TEST_F(TranscribeCommandsTest, JobAnswersSegmentsWithProgressAndCanBeCancelled) {
  if (auto why = testing_speech::speech_tools_missing()) GTEST_SKIP() << *why;
  if (!find_model(installed_models(default_model_root()), "en_US")) GTEST_SKIP() << "no en-us pocketsphinx model";
  ASSERT_TRUE(testing_speech::make_speech_mp4(folder() / "talk.mp4", kSentence));
  auto support = app_.call("studio", "transcribe_support").value;
  // en_US must be among the supported languages once its model is installed.
  EXPECT_NE(std::find_if(support["languages"].begin(), support["languages"].end(),
                         [](const Json& l) { return l["id"] == "en_US"; }),
            support["languages"].end());

  // The answer is the segments, as an array of three-field objects holding startMs and endMs.
  auto answer = start("job-1", "talk.mp4");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  ASSERT_TRUE(answer.value.is_array());
  ASSERT_FALSE(answer.value.empty());
  EXPECT_EQ(answer.value[0].size(), 3u);
  EXPECT_TRUE(answer.value[0].contains("startMs") && answer.value[0].contains("endMs"));
  auto events = app_.events("studio");
  auto last =
      std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.name == "transcribe://progress"; });
  ASSERT_NE(last, events.rend());
  EXPECT_EQ(last->payload["job"], "job-1");
  // The job's last progress event reports the whole file done.
  EXPECT_EQ(last->payload["doneMs"], last->payload["totalMs"]);
  EXPECT_EQ(start("job-1", "talk.mp4").ok, true) << "the id is free again once answered";

  // A running job is refused a second start and answers Cancelled once cancelled.
  std::string text;
  for (int i = 0; i < 8; ++i) text += std::string(kSentence) + " and ";
  ASSERT_TRUE(testing_speech::make_speech_mp4(folder() / "long.mp4", text));
  // job-2 runs on its own thread because its start does not return until the job ends, here by
  // cancel.
  std::thread first([&] {
    auto r = start("job-2", "long.mp4");
    EXPECT_EQ(r.value, (Json{{"kind", "cancelled"}, {"message", "transcription cancelled"}}));
  });
  bool running = false;
  // Polls up to 500 times, 10 ms apart, until a second start of job-2 is refused as already
  // running, which shows the first has begun.
  for (int i = 0; i < 500 && !running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    running = app_.call("studio", "transcribe_cancel", Json{{"job", "nope"}}).ok &&
              start("job-2", "long.mp4").value.value("message", "") == "transcription job-2 is already running";
  }
  EXPECT_TRUE(running);
  // Cancelling the running job answers true, and the first start then returns the cancelled error.
  EXPECT_EQ(app_.call("studio", "transcribe_cancel", Json{{"job", "job-2"}}).value, Json(true));
  first.join();
}

}  // namespace
}  // namespace kestrovia::av
