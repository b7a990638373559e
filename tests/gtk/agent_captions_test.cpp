// A recording's captions and voice-overs as assistants reach them through the assistant socket, the way
// kestrovia-mcp forwards their calls, on the application under the window host: an espeak-ng sentence in the
// recording's sound transcribed on this computer (the recognition's accuracy printed), a caption corrected,
// subtitles imported with a cue past the video's end, the transcript moved to the Trash, subtitles saved as srt,
// vtt and txt with times that follow the trim and the project's speed; refusals by their sentences with no file
// changed; a correction kept across a restart; captions burnt into an exported video, read back from its frames;
// a voice-over take recorded at 2 s on a private PulseAudio and taken back with undo_edit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "av/speech_fixture.h"
#include "av/transcription_engine.h"
#include "core/base64.h"
#include "gtk/assistant_app.h"
#include "gtk/gtk_desktop.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using av::testing_speech::quoted;

constexpr const char* kClip = "Talk.mp4";
constexpr const char* kTranscript = "Talk.transcript.json";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      word.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// A JSON value whose objects compare by their members, whatever their order.
nlohmann::json unordered(const Json& value) {
  return nlohmann::json::parse(value.dump());
}

// The share of the sentence's words recognised, in order: the longest common run of words over the sentence's.
double accuracy(const std::string& said, const std::string& heard) {
  const auto a = words_of(said), b = words_of(heard);
  std::vector<std::vector<int>> l(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      l[i][j] = a[i - 1] == b[j - 1] ? l[i - 1][j - 1] + 1 : std::max(l[i - 1][j], l[i][j - 1]);
  return a.empty() ? 0 : double(l[a.size()][b.size()]) / double(a.size());
}

class AgentCaptions : public GtkDesktopTest {
 protected:
  DesktopSpec desktop_spec() const override { return {.start_app = false}; }

  void SetUp() override {
    GtkDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  }

  void TearDown() override {
    assistant_.reset();
    GtkDesktopTest::TearDown();
  }

  // The application on the test's own home, kept across starts; with the sound server when one was started.
  void start() {
    assistant_.reset();
    std::vector<std::string> env;
    if (pulse_) env.push_back("PULSE_SERVER=" + pulse_->server());
    assistant_ = std::make_unique<AssistantApp>(desktop_, std::vector<std::string>{"--background"}, env, home_.path());
    ASSERT_EQ(assistant_->error(), "");
    captures_ = assistant_->captures();
  }

  AppProcess& app() { return assistant_->app(); }

  // A recording of 320 x 240 pixels, 8 s long unless said; with `speech`, the sentence spoken from 1 s on, else a
  // quiet tone.
  void make_recording(bool speech, int seconds = 8) {
    std::string sound = "-f lavfi -i sine=frequency=220";
    if (speech) {
      const auto wav = home_.path() / "sentence.wav";
      ASSERT_EQ(std::system(("espeak-ng -s 130 -w " + quoted(wav.string()) + " " +
                             quoted(av::testing_speech::kSpokenSentence) + " >/dev/null 2>&1")
                                .c_str()),
                0);
      sound = "-itsoffset 1 -i " + quoted(wav.string());
    }
    std::string why;
    ASSERT_TRUE(kestrovia::testing::make_recording(captures_ / kClip, "testsrc=size=320x240:rate=30", seconds, &why, "", sound))
        << why;
  }

  Json run(const std::string& tool, const Json& args, std::vector<Json>* progress = nullptr) {
    return assistant_->tool(tool, args, "captions-1", 180s, progress);
  }

  Json result(const std::string& tool, const Json& args) {
    Json answer = run(tool, args);
    EXPECT_TRUE(answer.contains("result")) << tool << " " << args.dump() << " answered " << answer.dump()
                                           << app().output().substr(0, 6000);
    return answer.value("result", Json());
  }

  std::string refusal(const std::string& tool, const Json& args) {
    Json answer = run(tool, args);
    if (!answer.contains("error")) return "answered " + answer.dump();
    return answer["error"].value("message", "");
  }

  // Every file of the captures folder with its bytes, and the recording's kept edits.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(captures_))
      if (entry.is_regular_file()) out[entry.path().filename().string()] = read_file(entry.path());
    Json r = assistant_->call("edits_get", {{"kind", "recording"}, {"ids", {kClip}}});
    out["(edits)"] = core::base64_decode(r.value("bytes", "")).value_or(r.dump());
    return out;
  }

  std::vector<fs::path> trashed_transcripts() {
    std::vector<fs::path> out;
    const auto trash = home_.path() / ".local/share/Trash/files";
    if (!fs::exists(trash)) return out;
    for (const auto& entry : fs::directory_iterator(trash))
      if (entry.path().filename().string().starts_with("Talk.transcript")) out.push_back(entry.path());
    return out;
  }

  // The newest file of the export folder with this extension.
  fs::path exported(const std::string& extension) {
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(home_.path() / "Downloads"))
      if (entry.path().extension() == extension && (newest.empty() || entry.last_write_time() > fs::last_write_time(newest)))
        newest = entry.path();
    return newest;
  }

  TempDir home_;
  std::unique_ptr<AssistantApp> assistant_;
  fs::path captures_;
};

const Json kImport = {
    {"format", "srt"},
    {"text",
     "1\n00:00:02,500 --> 00:00:03,500\nFirst imported line\n\n"
     "2\n00:00:04,000 --> 00:00:05,000\n<i>Second</i> line\n\n"
     "3\n00:01:00,000 --> 00:01:02,000\nAfter the end\n"}};

TEST_F(AgentCaptions, TranscribesCorrectsImportsExportsAndDeletes) {
  if (auto why = av::testing_speech::speech_tools_missing()) GTEST_SKIP() << *why;
  start();
  ASSERT_NO_FATAL_FAILURE(make_recording(true));

  // Refused before there is a transcript, each by its sentence, and no file changes.
  auto before = files();
  struct Case {
    std::string tool;
    Json args;
    std::string sentence;
  };
  const Case refused[] = {
      {"export_subtitles", {{"id", kClip}}, "This recording has no transcript yet. transcribe_recording makes one."},
      {"transcribe_recording", {{"id", kClip}, {"corrections", {{{"at_ms", 1500}, {"text", "x"}}}}},
       "This recording has no transcript yet. Transcribe it first with transcribe: missing, or give subtitles with import."},
      {"transcribe_recording", {{"id", kClip}, {"delete_transcript", true}},
       "This recording has no transcript yet. Transcribe it first with transcribe: missing, or give subtitles with import."},
      {"transcribe_recording", {{"id", kClip}, {"import", {{"format", "vtt"}, {"text", "no cues here"}}}},
       "That text has no subtitles Kestrovia can read. Give the whole text of an SRT or WebVTT file."},
      {"transcribe_recording",
       {{"id", kClip}, {"import", {{"format", "srt"}, {"text", "1\n00:01:00,000 --> 00:01:01,000\nLate\n"}}}},
       "Every caption in that text starts after the clip's video ends. Times count from the start of the original video."},
      {"transcribe_recording", {{"id", kClip}, {"import", {{"format", "srt"}, {"text", "1\n00:00:01,000 --> 00:00:02,000\nx\n"}, {"clip", "c404"}}}},
       "That clip is not footage in this recording. describe_recording's timeline lists each clip's id and kind."},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(refusal(c.tool, c.args), c.sentence) << c.tool << " " << c.args.dump();
    EXPECT_EQ(files(), before) << c.tool << " " << c.args.dump() << " changed a file";
  }

  if (!av::find_model(av::installed_models(av::default_model_root()), "en_US")) GTEST_SKIP() << "no en-us model";
  EXPECT_EQ(refusal("transcribe_recording", {{"id", kClip}, {"transcribe", "missing"}, {"language", "xx-YY"}}),
            "That language is not one this computer recognises speech in. Leave language out to use the computer's own.");
  EXPECT_EQ(files(), before);
  // Transcribed on this computer: the transcript is a file beside the recording.
  std::vector<Json> progress;
  Json answer = run("transcribe_recording", {{"id", kClip}, {"transcribe", "missing"}}, &progress);
  ASSERT_TRUE(answer.contains("result")) << answer.dump() << app().output().substr(0, 6000);
  EXPECT_FALSE(progress.empty()) << "no progress while it transcribed";
  Json made = answer["result"];
  EXPECT_EQ(made["transcribed"], 1) << made.dump();
  EXPECT_EQ(made["applied"], Json::array({"transcribe"}));
  EXPECT_EQ(made["language"], "en_US");
  ASSERT_FALSE(made["captions"].empty()) << made.dump();
  std::string heard;
  for (const auto& c : made["captions"]) heard += c["text"].get<std::string>() + " ";
  const double share = accuracy(av::testing_speech::kSpokenSentence, heard);
  RecordProperty("recognition_accuracy", std::to_string(share));
  std::printf("recognition accuracy on the fixture: %.0f%% (heard \"%s\")\n", share * 100, heard.c_str());
  EXPECT_GE(share, 0.4) << heard;
  EXPECT_GE(made["captions"][0]["start_ms"].get<int>(), 700) << "the speech begins 1 s in";
  ASSERT_TRUE(fs::exists(captures_ / kTranscript));
  EXPECT_EQ(refusal("transcribe_recording", {{"id", kClip}, {"transcribe", "missing"}}),
            "Every clip already has a transcript. transcribe: all makes them again, replacing corrections.");

  // A caption's words corrected at a time it is on screen; the file holds them.
  const Json first = made["captions"][0];
  const int middle = (first["start_ms"].get<int>() + first["end_ms"].get<int>()) / 2;
  Json corrected = result("transcribe_recording", {{"id", kClip}, {"corrections", {{{"at_ms", middle}, {"text", "Fixed words here"}}}}});
  EXPECT_EQ(corrected["applied"], Json::array({"corrections"}));
  EXPECT_EQ(corrected["transcribed"], 0);
  EXPECT_EQ(corrected["captions"][0]["text"], "Fixed words here") << corrected.dump();
  EXPECT_NE(read_file(captures_ / kTranscript).find("Fixed words here"), std::string::npos);
  EXPECT_EQ(refusal("transcribe_recording", {{"id", kClip}, {"corrections", {{{"at_ms", 7900}, {"text", "x"}}}}}),
            "There is no caption at that time. transcribe_recording's answer lists each caption's start_ms and end_ms.");

  // Imported subtitles replace it only when asked; the old one goes to the Trash.
  before = files();
  EXPECT_EQ(refusal("transcribe_recording", {{"id", kClip}, {"import", kImport}}),
            "That clip already has a transcript. Ask the person, then call again with replace: true to replace it, "
            "corrections included.");
  EXPECT_EQ(files(), before);
  Json imported = result("transcribe_recording", {{"id", kClip}, {"import", kImport}, {"replace", true}});
  EXPECT_EQ(unordered(imported["imported"]), unordered(Json{{"captions", 2}, {"past_end", 1}})) << imported.dump();
  EXPECT_EQ(unordered(imported["captions"]),
            unordered(Json::array({{{"start_ms", 2500}, {"end_ms", 3500}, {"text", "First imported line"}},
                          {{"start_ms", 4000}, {"end_ms", 5000}, {"text", "Second line"}}})));
  EXPECT_EQ(trashed_transcripts().size(), 1u);

  // Subtitles follow the trim and the project's speed: a cue at t is at (t - 2000) / 2.
  result("edit_recording", {{"id", kClip}, {"trim", {{"start_ms", 2000}}}});
  result("edit_timeline", {{"id", kClip}, {"project_speed", 2}});
  Json srt = result("export_subtitles", {{"id", kClip}});
  EXPECT_EQ(srt["to"], "file");
  EXPECT_EQ(srt["captions"], 2);
  EXPECT_EQ(read_file(srt["path"].get<std::string>()),
            "1\n00:00:00,250 --> 00:00:00,750\nFirst imported line\n\n2\n00:00:01,000 --> 00:00:01,500\nSecond line\n");
  EXPECT_EQ(srt["bytes"], fs::file_size(srt["path"].get<std::string>()));
  EXPECT_EQ(fs::path(srt["path"].get<std::string>()).filename(), "Talk.srt");
  Json vtt = result("export_subtitles", {{"id", kClip}, {"format", "vtt"}});
  EXPECT_EQ(read_file(vtt["path"].get<std::string>()),
            "WEBVTT\n\n00:00:00.250 --> 00:00:00.750\nFirst imported line\n\n00:00:01.000 --> 00:00:01.500\nSecond line\n");
  EXPECT_EQ(refusal("export_subtitles", {{"id", kClip}, {"to", "clipboard"}}),
            "The clipboard takes the plain text: use format txt with to clipboard.");
  Json copied = result("export_subtitles", {{"id", kClip}, {"format", "txt"}, {"to", "clipboard"}});
  EXPECT_EQ(unordered(copied), unordered(Json{{"id", kClip}, {"to", "clipboard"}, {"captions", 2}}));
  EXPECT_TRUE(eventually([&] { return clipboard() == "First imported line\nSecond line\n"; })) << clipboard();

  // The captions' switch and style are one step the studio's Undo takes back; the transcript stays.
  Json styled = result("transcribe_recording", {{"id", kClip}, {"captions", {{"on", true}, {"position", "top"}}}});
  EXPECT_EQ(styled["applied"], Json::array({"captions"}));
  Json shown;
  ASSERT_TRUE(eventually([&] { return (shown = result("describe_recording", {{"id", kClip}}))["captions"]["on"] == true; }));
  EXPECT_EQ(shown["captions"]["position"], "top");
  EXPECT_EQ(shown["captions"]["transcribed"], true);
  Json pressed;
  ASSERT_TRUE(eventually([&] { return (pressed = run("undo_edit", {{"id", kClip}})).contains("result"); }, 60s)) << pressed.dump();
  shown = result("describe_recording", {{"id", kClip}});
  EXPECT_EQ(shown["captions"]["on"], false);
  EXPECT_TRUE(fs::exists(captures_ / kTranscript));

  // Deleted to the Trash, and then there is nothing to export.
  Json deleted = result("transcribe_recording", {{"id", kClip}, {"delete_transcript", true}});
  EXPECT_EQ(deleted["applied"], Json::array({"delete_transcript"}));
  EXPECT_EQ(deleted["captions"], Json::array());
  EXPECT_FALSE(fs::exists(captures_ / kTranscript));
  EXPECT_EQ(trashed_transcripts().size(), 2u);
  EXPECT_EQ(refusal("export_subtitles", {{"id", kClip}, {"format", "vtt"}}),
            "This recording has no transcript yet. transcribe_recording makes one.");
}

// A correction is a file: it is there after the application starts again.
TEST_F(AgentCaptions, ACorrectionSurvivesARestart) {
  start();
  ASSERT_NO_FATAL_FAILURE(make_recording(false));
  result("transcribe_recording", {{"id", kClip}, {"import", kImport}});
  Json fixed = result("transcribe_recording", {{"id", kClip}, {"corrections", {{{"at_ms", 4500}, {"text", "Kept after a restart"}}}}});
  EXPECT_EQ(fixed["captions"][1]["text"], "Kept after a restart") << fixed.dump();
  start();
  Json listed = result("transcribe_recording", {{"id", kClip}, {"captions", {{"size", "l"}}}});
  ASSERT_EQ(listed["captions"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["captions"][1]["text"], "Kept after a restart");
  Json txt = result("export_subtitles", {{"id", kClip}, {"format", "txt"}});
  EXPECT_EQ(read_file(txt["path"].get<std::string>()), "First imported line\nKept after a restart\n");
}

// Captions burnt into an exported video follow what is said: the word lit moves along its caption, and the next
// caption shows its own words. Read back from frames of the file, a recording of one plain blue.
TEST_F(AgentCaptions, TheExportBurnsInEachCaptionWithTheWordBeingSaid) {
  start();
  std::string why;
  ASSERT_TRUE(kestrovia::testing::make_recording(captures_ / kClip, "color=c=0x2878e6:size=640x480:rate=30", 3, &why, "",
                                                 "-f lavfi -i sine=frequency=220"))
      << why;
  // Three words of 400 ms from the start, then after a pause a longer caption.
  result("transcribe_recording",
         {{"id", kClip},
          {"import",
           {{"format", "srt"},
            {"text", "1\n00:00:00,000 --> 00:00:01,200\nwide mid end\n\n2\n00:00:02,100 --> 00:00:03,000\nlonger second caption\n"}}}});
  result("transcribe_recording",
         {{"id", kClip}, {"captions", {{"on", true}, {"size", "l"}, {"highlight", "word"}, {"highlight_color", "#ffff00"}}}});
  Json saved = result("export_recording", {{"id", kClip}});
  const fs::path file = saved.value("path", "");
  ASSERT_TRUE(fs::exists(file)) << saved.dump();

  // What a frame of the file shows besides the blue: how many yellow pixels (the word lit) and their mean x, and
  // the columns the caption spans.
  struct Look {
    int yellow = 0;
    double yellow_x = 0;
    int left = 640, right = -1;
  };
  TempDir frames;
  auto look_at = [&](double seconds) {
    Look look;
    const fs::path png = frames.path() / ("at" + std::to_string(int(seconds * 1000)) + ".png");
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -ss " + std::to_string(seconds) + " -i " +
                            quoted(file.string()) + " -frames:v 1 " + quoted(png.string()) + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto picture = read_png(png);
    EXPECT_TRUE(picture && picture->width == 640 && picture->height == 480) << cmd;
    if (!picture || picture->width != 640 || picture->height != 480) return look;
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) {
        const auto c = picture->at(x, y);
        if (near(c, {0x28, 0x78, 0xe6}, 40)) continue;
        look.left = std::min(look.left, x);
        look.right = std::max(look.right, x);
        if (c[0] > 150 && c[1] > 150 && c[2] < 110) {
          ++look.yellow;
          look.yellow_x += x;
        }
      }
    if (look.yellow) look.yellow_x /= look.yellow;
    return look;
  };
  const Look first_word = look_at(0.2), last_word = look_at(1.0), pause = look_at(1.6), next = look_at(2.25);
  EXPECT_GT(first_word.yellow, 30) << "no word lit in the first caption";
  EXPECT_GT(last_word.yellow, 30) << "no word lit at the first caption's end";
  EXPECT_GT(last_word.yellow_x, first_word.yellow_x + 40) << "the word lit did not move on along the caption";
  EXPECT_LT(std::abs(last_word.right - last_word.left - (first_word.right - first_word.left)), 4)
      << "one caption's plate changed its width";
  EXPECT_EQ(pause.right, -1) << "a caption between captions, from " << pause.left;
  EXPECT_GT(next.yellow, 30) << "no word lit in the next caption";
  EXPECT_GT(next.right - next.left, first_word.right - first_word.left + 60)
      << "the next caption's longer words are not shown: " << next.left << ".." << next.right << " after "
      << first_word.left << ".." << first_word.right;
}

// A take recorded at 2 s through the studio's bar on the private sound server: kept as "Voice-over 1" on the
// timeline, listed as a voice-over, and taken back by one undo_edit.
TEST_F(AgentCaptions, AVoiceOverTakeAtTwoSecondsIsOneUndoStep) {
  if (!start_sound()) GTEST_SKIP() << "no PulseAudio server: " << sound_error();
  start();
  // Long enough that the take does not reach the end before it is stopped.
  ASSERT_NO_FATAL_FAILURE(make_recording(false, 60));
  EXPECT_EQ(refusal("start_voice_over", {{"id", kClip}, {"at_ms", 65000}}),
            "at_ms is at or past the end of the project. A voice-over starts before its end; describe_recording gives "
            "its length.");
  EXPECT_EQ(refusal("start_voice_over", {{"id", kClip}, {"replaces_id", "s404"}}),
            "replaces_id is a voice-over sound of this recording. describe_recording lists its sounds; a voice-over is "
            "marked voice_over.");
  auto tone = play_tone(30);
  Json started = result("start_voice_over", {{"id", kClip}, {"at_ms", 2000}, {"count_in", false}, {"hear_video", false}});
  EXPECT_EQ(unordered(started),
            unordered(Json{{"id", kClip}, {"at_ms", 2000}, {"count_in", false}, {"hear_video", false}}));
  EXPECT_EQ(refusal("start_voice_over", {{"id", kClip}, {"at_ms", 1000}}),
            "A voice-over is already being recorded in this recording. stop_voice_over ends it.");
  // The take's file grows while the microphone records.
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(captures_))
      if (entry.path().extension() == ".part" && entry.file_size() > 8000) return true;
    return false;
  }, 30s)) << app().output();
  Json kept = result("stop_voice_over", {{"id", kClip}});
  ASSERT_EQ(kept["kept"], true) << kept.dump();
  EXPECT_EQ(kept["sound"]["name"], "Voice-over 1");
  EXPECT_EQ(kept["sound"]["start_ms"], 2000);
  EXPECT_GT(kept["sound"]["end_ms"].get<int>(), 2000);
  EXPECT_EQ(refusal("stop_voice_over", {{"id", kClip}}),
            "No voice-over is being recorded in this recording. A take stopped by the person or by the project's end "
            "is already kept; describe_recording lists it.");
  Json sounds = result("describe_recording", {{"id", kClip}})["sounds"];
  ASSERT_EQ(sounds.size(), 1u) << sounds.dump();
  EXPECT_EQ(sounds[0]["id"], kept["sound"]["id"]);
  EXPECT_EQ(sounds[0]["voice_over"], true);
  EXPECT_EQ(sounds[0]["volume"], 1);
  EXPECT_EQ(result("undo_edit", {{"id", kClip}})["pressed"], "undo");
  EXPECT_EQ(result("describe_recording", {{"id", kClip}})["sounds"], Json::array());
}

}  // namespace
}  // namespace kestrovia::testing
