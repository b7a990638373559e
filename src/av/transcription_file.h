#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "av/transcription_engine.h"
#include "core/app_error.h"

// The speech of one capture file as timed text: its sound read as 16 kHz mono, cut into pieces at pauses,
// each piece recognised by itself, every word placed on the file's timeline.
namespace kestrovia::av {

struct TranscriptSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // always greater than start_ms
  std::string text;          // trimmed, never empty
};

using ProgressSink = std::function<void(std::uint64_t done_ms, std::uint64_t total_ms)>;

struct TranscribeOptions {
  std::filesystem::path model_root = default_model_root();
  // Makes the recogniser for a model (tests put one of their own here).
  std::function<core::Result<std::unique_ptr<SpeechEngine>>(const SpeechModel&)> open_engine = open_pocketsphinx;
};

// Unsupported "{} cannot be recognised on this Mac" for a language without a model; Unsupported "this
// video's format cannot be transcribed" for a file that is not MP4 or QuickTime; Io when it cannot be
// read; Cancelled "transcription cancelled" once the flag is seen.
core::Result<std::vector<TranscriptSegment>> transcribe_file(const std::filesystem::path& path,
                                                             const std::string& language,
                                                             const std::atomic<bool>& cancel, const ProgressSink& sink,
                                                             const TranscribeOptions& options = {});

// Where silence filled in for a jump forward in the file's times ends: the expected sample index, but
// never past the file's own length (and a second more), nor, when the length is unknown, more than an hour
// past the samples read so far, so that a wild time stamp costs seconds, not hours.
std::uint64_t gap_fill_target(std::uint64_t expected, std::uint64_t have, std::uint64_t total_ms);

// The recognised words of one piece on the file's timeline, appended to `out`: only words with a finite
// time and a text left after trimming; ends at least 1 ms after their start.
void place_segments(const std::vector<RawSegment>& raw, std::uint64_t piece_start, std::vector<TranscriptSegment>& out);

}  // namespace kestrovia::av
