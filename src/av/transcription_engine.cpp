/*
 * Finds the pocketsphinx models installed under a folder and runs one over stretches of audio.
 * installed_models turns each usable folder into a SpeechModel with a locale id and an English
 * name, and find_model picks one by language key. open_pocketsphinx loads it into a Pocketsphinx
 * engine, whose recognise feeds the audio in slices and answers words timed from the start of that
 * audio.
 */
#include "av/transcription_engine.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace kestrovia::av {

namespace {

// 0.2 s of audio a slice: the cancel flag and the deadline are looked at five times a second.
constexpr std::size_t kSlice = 3200;
// pocketsphinx frame numbers are turned into seconds at this rate.
constexpr double kFramesPerSecond = 100.0;

const std::map<std::string, std::string, std::less<>>& language_names() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"de", "German"}, {"en", "English"},    {"es", "Spanish"}, {"fr", "French"},  {"it", "Italian"},
      {"nl", "Dutch"},  {"pt", "Portuguese"}, {"ru", "Russian"}, {"zh", "Chinese"}, {"ja", "Japanese"}};
  return names;
}

const std::map<std::string, std::string, std::less<>>& region_names() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"US", "United States"}, {"GB", "United Kingdom"}, {"DE", "Germany"}, {"FR", "France"},    {"ES", "Spain"},
      {"IT", "Italy"},         {"NL", "Netherlands"},    {"BR", "Brazil"},  {"PT", "Portugal"},  {"RU", "Russia"},
      {"CN", "China"},         {"JP", "Japan"},          {"IN", "India"},   {"AU", "Australia"}, {"CA", "Canada"}};
  return names;
}

// "en-us" as a locale identifier: "en_US".
std::string locale_id(std::string_view folder) {
  // Lower-cases the part before the first dash and upper-cases the rest; a name without a dash is
  // only lower-cased, so "EN" gives "en".
  std::string out;
  const auto dash = folder.find('-');
  for (char c : folder.substr(0, dash)) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (dash != std::string_view::npos) {
    out.push_back('_');
    for (char c : folder.substr(dash + 1))
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// An unknown language leaves the id as it is ("xx_YY"), and a known language with an unknown
// region keeps the region's code ("fr_XX" as "French (XX)").
std::string display_name(const std::string& id) {
  const auto under = id.find('_');
  const std::string lang = id.substr(0, under);
  auto l = language_names().find(lang);
  if (l == language_names().end()) return id;
  if (under == std::string::npos) return l->second;
  const std::string region = id.substr(under + 1);
  auto r = region_names().find(region);
  return fmt::format("{} ({})", l->second, r == region_names().end() ? region : r->second);
}

// What pocketsphinx reports besides words: silence, sentence marks, noises.
bool is_filler(std::string_view word) {
  // An empty word counts as filler too.
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+';
}

// "read(2)" is the second pronunciation of "read".
std::string plain_word(std::string_view word) {
  // Only a trailing parenthesis is cut: "read(2)" gives "read", while "a(b" stays whole.
  if (auto paren = word.find('('); paren != std::string_view::npos && word.back() == ')') word = word.substr(0, paren);
  return std::string(word);
}

void quiet_pocketsphinx_log() {
  static std::once_flag once;
  // The log stream is set once per process, however many models are opened.
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

class Pocketsphinx : public SpeechEngine {
 public:
  Pocketsphinx(cmd_ln_t* config, ps_decoder_t* decoder) : config_(config), decoder_(decoder) {}
  // The decoder is freed before the configuration it was made from; the engine owns both from
  // construction.
  ~Pocketsphinx() override {
    ps_free(decoder_);
    cmd_ln_free_r(config_);
  }

  core::Result<std::vector<RawSegment>> recognise(std::span<const float> samples, const std::atomic<bool>& cancel,
                                                  std::chrono::steady_clock::time_point deadline) override {
    if (ps_start_utt(decoder_) < 0) return core::fail(core::AppError::capture("speech recognition could not start"));
    std::vector<std::int16_t> pcm(kSlice);
    // Cancel and deadline are checked before each slice, the first included, and every early
    // return ends the utterance so the decoder is not left inside one.
    for (std::size_t at = 0; at < samples.size(); at += kSlice) {
      if (cancel.load()) {
        ps_end_utt(decoder_);
        return core::fail(core::AppError::cancelled("transcription cancelled"));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ps_end_utt(decoder_);
        return core::fail(core::AppError::capture("speech recognition stopped answering"));
      }
      const std::size_t n = std::min(kSlice, samples.size() - at);
      for (std::size_t i = 0; i < n; ++i) {
        // Floats are clamped to [-1, 1] and scaled to 16 bits: 0.5 becomes lround(16383.5) =
        // 16384, and 2.0 becomes 32767.
        pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(samples[at + i], -1.0f, 1.0f) * 32767.0f));
      }
      if (ps_process_raw(decoder_, pcm.data(), n, FALSE, FALSE) < 0) {
        ps_end_utt(decoder_);
        return core::fail(
            core::AppError::capture("speech recognition failed: the audio was refused (pocketsphinx -1)"));
      }
    }
    if (ps_end_utt(decoder_) < 0) return core::fail(core::AppError::capture("speech recognition stopped answering"));
    std::vector<RawSegment> out;
    // Frames count on from one utterance to the next: the utterance's own first segment (its "<s>", which
    // covers any leading silence since silence is not removed) marks where this one began.
    std::optional<int> base;
    for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
      int first = 0, last = 0;
      ps_seg_frames(seg, &first, &last);
      if (!base) base = first;
      const char* word = ps_seg_word(seg);
      if (!word || is_filler(word)) continue;
      // With base 500, a word over frames 620 to 669 is placed at 1.2 s and lasts 0.5 s.
      out.push_back({(first - *base) / kFramesPerSecond, (last - first + 1) / kFramesPerSecond, plain_word(word)});
    }
    return out;
  }

 private:
  cmd_ln_t* config_;
  ps_decoder_t* decoder_;
};

}  // namespace

std::filesystem::path default_model_root() {
  return "/usr/share/pocketsphinx/model";
}

std::vector<SpeechModel> installed_models(const std::filesystem::path& root) {
  std::vector<SpeechModel> out;
  std::error_code ec;
  std::vector<std::filesystem::path> folders;
  // A missing or unreadable root sets ec and yields no entries, so the answer is an empty list
  // rather than an error.
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    if (entry.is_directory(ec)) folders.push_back(entry.path());
  }
  // Sorting the paths gives find_model its folder-order preference.
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    const std::string name = folder.filename().string();
    SpeechModel model;
    // For a folder N, the acoustic model is N/N, the language model N/N.lm.bin, and the dictionary
    // cmudict-N.dict, else N.dict.
    model.acoustic = folder / name;
    model.language_model = folder / (name + ".lm.bin");
    model.dictionary = folder / ("cmudict-" + name + ".dict");
    if (!std::filesystem::exists(model.dictionary, ec)) model.dictionary = folder / (name + ".dict");
    // A folder lacking the acoustic model's mdef, the language model or a dictionary is skipped.
    if (!std::filesystem::exists(model.acoustic / "mdef", ec) || !std::filesystem::exists(model.language_model, ec) ||
        !std::filesystem::exists(model.dictionary, ec)) {
      continue;
    }
    model.id = locale_id(name);
    model.name = display_name(model.id);
    out.push_back(std::move(model));
  }
  return out;
}

std::string language_key(std::string_view id) {
  std::string out;
  // "en_US" becomes "en-us".
  for (char c : id) out.push_back(c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

std::optional<SpeechModel> find_model(const std::vector<SpeechModel>& models, std::string_view language) {
  const std::string key = language_key(language);
  for (const auto& m : models) {
    if (language_key(m.id) == key) return m;
  }
  // Only a bare language falls back to a prefix match, so "en" can take "en-us", while "en-xx"
  // without a model of its own finds nothing.
  if (key.find('-') == std::string::npos) {
    for (const auto& m : models) {
      if (language_key(m.id).starts_with(key + "-")) return m;
    }
  }
  return std::nullopt;
}

core::Result<std::unique_ptr<SpeechEngine>> open_pocketsphinx(const SpeechModel& model) {
  quiet_pocketsphinx_log();
  // Silence stays in: with it removed, frame numbers would skip the pauses and words would lose their
  // place on the file's timeline.
  cmd_ln_t* config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic.c_str(), "-lm", model.language_model.c_str(),
                  "-dict", model.dictionary.c_str(), "-remove_silence", "no", nullptr);
  if (!config) return core::fail(core::AppError::capture("speech recognition could not start: the model was refused"));
  ps_decoder_t* decoder = ps_init(config);
  // The configuration is freed here because no engine has taken it yet.
  if (!decoder) {
    cmd_ln_free_r(config);
    return core::fail(core::AppError::capture("speech recognition could not start: the model could not be loaded"));
  }
  return std::unique_ptr<SpeechEngine>(new Pocketsphinx(config, decoder));
}

}  // namespace kestrovia::av
