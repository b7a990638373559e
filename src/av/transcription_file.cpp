/*
 * Turns one capture file into timed words. transcribe_file finds the model, checks the file's head
 * and opens its audio at 16 kHz mono. It then reads blocks into a SpeechChunker, filling jumps in
 * block times with zeros. After each block, Work recognises the pieces that became due, places
 * their words at each piece's start and reports progress.
 */
#include "av/transcription_file.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "av/audio_reader.h"
#include "av/transcription_chunker.h"
#include "core/fs.h"
#include "platform/desktop_words.h"

namespace kestrovia::av {

namespace {

// Depths 0 to 5 may recurse into a head, so one piece costs at most seven recognitions.
constexpr int kMaxDepth = 5;
// A head window at or above this RMS counts as speech worth a second pass.
constexpr float kHeadSpeechRms = 0.01f;
// Silence filled in for a jump in the file's times never runs past the file's own length by more than
// this, nor, when the length is unknown, more than an hour past the audio read so far.
constexpr std::uint64_t kGapSlackSamples = kSpeechRate;
constexpr std::uint64_t kUnknownGapLimit = static_cast<std::uint64_t>(kSpeechRate) * 3600;

core::AppError cancelled() {
  return core::AppError::cancelled("transcription cancelled");
}

std::uint64_t ms_of(std::uint64_t samples) {
  // Floor division: 16000 samples are 1000 ms, and 24 samples are 1 ms.
  return samples * 1000 / kSpeechRate;
}

std::uint64_t round_ms(double seconds) {
  // Negative times count as 0, and the rest round to the nearest millisecond, so 1.25 s gives
  // 1250.
  return static_cast<std::uint64_t>(std::llround(std::max(seconds, 0.0) * 1000.0));
}

bool is_white(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string trimmed(const std::string& text) {
  std::size_t a = 0, b = text.size();
  while (a < b && is_white(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && is_white(static_cast<unsigned char>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

// "ftyp" at bytes 4 to 7: an ISO base media file (MP4, QuickTime).
// Only a regular file is looked at: a pipe at the name would hold the job, and its cancel, for ever.
core::VoidResult check_container(const std::filesystem::path& path) {
  auto in = core::open_regular_file(path);
  if (!in) return core::fail(in.error().error(path));
  char head[12] = {};
  ssize_t got;
  while ((got = ::pread(in->get(), head, sizeof head, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) return core::fail(core::AppError::io_errno(errno));
  // Fewer than 8 bytes cannot hold the type, and are refused like any other head.
  if (got < 8 || std::string_view(head + 4, 4) != "ftyp") {
    return core::fail(core::AppError::unsupported("this video's format cannot be transcribed"));
  }
  return {};
}

// State shared by one transcription's rounds; it holds references to the engine, flag and sink, so
// it lives only within transcribe_file's call.
struct Work {
  SpeechEngine& engine;
  const std::atomic<bool>& cancel;
  const ProgressSink& sink;
  std::uint64_t total_ms = 0;
  std::vector<TranscriptSegment> segments;

  core::Result<std::vector<RawSegment>> recognise_piece(std::span<const float> samples, int depth) {
    if (cancel.load()) return core::fail(cancelled());
    // Thirty seconds plus 2 ms for each millisecond of audio: a 30 s piece of 480000 samples gets
    // 90 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30) +
                          std::chrono::milliseconds(2 * (samples.size() / 16));
    auto raw = engine.recognise(samples, cancel, deadline);
    if (!raw) return raw;
    // A piece whose words start late may hold speech the recogniser passed over at its head.
    if (!raw->empty() && depth <= kMaxDepth && std::isfinite(raw->front().timestamp) && raw->front().timestamp >= 1.0) {
      // The head stops 0.1 s before the first word: a first word at 2.1 s leaves about 32000
      // samples, or eight windows, to scan.
      const std::size_t head =
          std::min(samples.size(), static_cast<std::size_t>((raw->front().timestamp - 0.1) * kSpeechRate));
      bool speech = false;
      for (std::size_t at = 0; at < head && !speech; at += SpeechChunker::kWindow) {
        const std::size_t n = std::min(SpeechChunker::kWindow, head - at);
        speech = speech_rms(samples.subspan(at, n)) >= kHeadSpeechRms;
      }
      if (speech) {
        // The head is a prefix of the piece, so its words share the piece's time origin and are
        // simply put before the rest.
        auto head_words = recognise_piece(samples.first(head), depth + 1);
        if (!head_words) return head_words;
        head_words->insert(head_words->end(), raw->begin(), raw->end());
        return head_words;
      }
    }
    return raw;
  }

  core::VoidResult recognise_pieces(std::vector<SpeechPiece>& pieces) {
    for (auto& piece : pieces) {
      if (cancel.load()) return core::fail(cancelled());
      // A silent piece is not recognised, yet it still advances the progress.
      if (!piece.samples.empty()) {
        auto raw = recognise_piece(piece.samples, 0);
        if (!raw) return core::fail(raw.error());
        place_segments(*raw, piece.start, segments);
      }
      // Progress is the piece's end, held to the total; when the total is 0, it is held to 1.
      sink(std::min(std::max<std::uint64_t>(total_ms, 1), ms_of(piece.start + piece.count)), total_ms);
    }
    pieces.clear();
    return {};
  }
};

}  // namespace

std::uint64_t gap_fill_target(std::uint64_t expected, std::uint64_t have, std::uint64_t total_ms) {
  // A 60000 ms file caps the fill at 976000 samples; with the length unknown and 32000 samples
  // read, the cap is 57632000.
  const std::uint64_t limit =
      total_ms > 0 ? std::max(total_ms * kSpeechRate / 1000 + kGapSlackSamples, have) : have + kUnknownGapLimit;
  return std::min(expected, limit);
}

void place_segments(const std::vector<RawSegment>& raw, std::uint64_t piece_start,
                    std::vector<TranscriptSegment>& out) {
  const std::uint64_t offset = ms_of(piece_start);
  for (const auto& r : raw) {
    if (!std::isfinite(r.timestamp) || !std::isfinite(r.duration)) continue;
    auto text = trimmed(r.text);
    if (text.empty()) continue;
    TranscriptSegment s;
    // A piece starting at sample 480000 puts a word at 1.25 s at 31250 ms, and a duration that
    // rounds to 0 ends it at 31251.
    s.start_ms = offset + round_ms(r.timestamp);
    s.end_ms = s.start_ms + round_ms(r.duration);
    if (s.end_ms <= s.start_ms) s.end_ms = s.start_ms + 1;
    s.text = std::move(text);
    out.push_back(std::move(s));
  }
}

core::Result<std::vector<TranscriptSegment>> transcribe_file(const std::filesystem::path& path,
                                                             const std::string& language,
                                                             const std::atomic<bool>& cancel, const ProgressSink& sink,
                                                             const TranscribeOptions& options) {
  // The model is looked up before the file is touched, so an unsupported language fails without
  // reading it.
  auto model = find_model(installed_models(options.model_root), language);
  if (!model) {
    return core::fail(core::AppError::unsupported(
        fmt::format("{} cannot be recognised on {}", language, platform::desktop_words().this_computer)));
  }
  if (auto ok = check_container(path); !ok) return core::fail(ok.error());
  auto reader = AudioReader::open(path, kSpeechRate, 1);
  if (!reader) return core::fail(reader.error());
  if (!(*reader)->has_audio()) return std::vector<TranscriptSegment>{};
  auto engine = options.open_engine(*model);
  if (!engine) return core::fail(engine.error());

  Work work{**engine, cancel, sink, 0, {}};
  work.total_ms = (*reader)->duration_ms();
  SpeechChunker chunker;
  std::vector<SpeechPiece> pieces;
  while (true) {
    if (cancel.load()) return core::fail(cancelled());
    auto block = (*reader)->next();
    if (!block) return core::fail(block.error());
    if (!*block) break;
    auto& b = **block;
    // Only a positive block time can move the position; a time at or behind it fills nothing, and
    // the samples follow on where the stream is.
    if (b.time && *b.time > 0) {
      // Audio that starts later in the file, or jumps forward, keeps its place on the file's timeline.
      const auto expected = gap_fill_target(static_cast<std::uint64_t>(std::min(*b.time * kSpeechRate, 1e18)),
                                            chunker.position(), work.total_ms);
      // Zeros go in runs of at most 30 s, each followed by recognition, so pieces do not pile up
      // and cancel is seen between runs.
      while (expected > chunker.position()) {
        if (cancel.load()) return core::fail(cancelled());
        const auto run = std::min<std::uint64_t>(expected - chunker.position(), SpeechChunker::kMaxSamples);
        chunker.push_zeros(static_cast<std::size_t>(run), pieces);
        if (auto r = work.recognise_pieces(pieces); !r) return core::fail(r.error());
      }
    }
    chunker.push(b.samples, pieces);
    if (auto r = work.recognise_pieces(pieces); !r) return core::fail(r.error());
  }
  chunker.finish(pieces);
  if (auto r = work.recognise_pieces(pieces); !r) return core::fail(r.error());
  // A final report of the full total, also when the last piece ended short of it.
  sink(work.total_ms, work.total_ms);
  return std::move(work.segments);
}

}  // namespace kestrovia::av
