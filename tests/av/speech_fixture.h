#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_app.h"

// Spoken test files made at test time: espeak-ng reads a text into a WAV file, and ffmpeg puts it into an
// MP4 file as AAC, optionally starting later on the file's timeline. pocketsphinx's general English model
// hears espeak's synthetic voice poorly: kSpokenSentence is one of which it gets most words (about 8 of
// its 11), where many other sentences come out as a third or less.
namespace kestrovia::av::testing_speech {

inline constexpr const char* kSpokenSentence = "the weather is nice today and we will go to the park";

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Whether espeak-ng and ffmpeg can be run; the reason when not.
inline std::optional<std::string> speech_tools_missing() {
  if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) return "espeak-ng is not installed";
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return "ffmpeg is not installed";
  return std::nullopt;
}

// `text` spoken into `mp4`; its sound begins `offset_s` seconds into the file. False when a tool failed.
inline bool make_speech_mp4(const std::filesystem::path& mp4, const std::string& text, double offset_s = 0,
                            const std::string& extra_input = "") {
  auto wav = mp4;
  wav += ".wav";
  const std::string speak = "espeak-ng -s 130 -w " + quoted(wav.string()) + " " + quoted(text) + " >/dev/null 2>&1";
  if (std::system(speak.c_str()) != 0) return false;
  std::string mux = "ffmpeg -nostdin -y -loglevel error " + extra_input;
  if (offset_s > 0) mux += " -itsoffset " + std::to_string(offset_s);
  mux += " -i " + quoted(wav.string()) + " -c:a aac -b:a 96k " + quoted(mp4.string()) + " >/dev/null 2>&1";
  const bool ok = std::system(mux.c_str()) == 0;
  std::filesystem::remove(wav);
  return ok;
}

}  // namespace kestrovia::av::testing_speech
