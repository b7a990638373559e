#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app_error.h"

// On-device speech recognition with pocketsphinx and the acoustic models installed on the system.
namespace kestrovia::av {

// A word as the recogniser heard it: seconds from the start of the audio it was given.
struct RawSegment {
  double timestamp = 0;
  double duration = 0;
  std::string text;
};

// An installed model: its locale identifier ("en_US") and where its files are.
struct SpeechModel {
  std::string id;
  std::string name;  // in English, "English (United States)"
  std::filesystem::path acoustic;
  std::filesystem::path language_model;
  std::filesystem::path dictionary;
};

// The folder the system's pocketsphinx models are installed in.
std::filesystem::path default_model_root();
// Every usable model under the root, in folder-name order.
std::vector<SpeechModel> installed_models(const std::filesystem::path& root);
// The key a locale identifier is compared by: "_" as "-", lower case ("en_US" and "en-us" match).
std::string language_key(std::string_view id);
// The model for a language: the same key, else, for a bare language ("en"), the first model of it.
std::optional<SpeechModel> find_model(const std::vector<SpeechModel>& models, std::string_view language);

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Recognises one stretch of 16 kHz mono audio. The audio is fed in slices, and between slices the
  // cancel flag (Cancelled "transcription cancelled") and the deadline (Capture "speech recognition
  // stopped answering") are looked at, so either ends the work within about 200 ms.
  virtual core::Result<std::vector<RawSegment>> recognise(std::span<const float> samples,
                                                          const std::atomic<bool>& cancel,
                                                          std::chrono::steady_clock::time_point deadline) = 0;
};

// Loads the model; Capture "speech recognition could not start: {}" when pocketsphinx refuses it.
core::Result<std::unique_ptr<SpeechEngine>> open_pocketsphinx(const SpeechModel& model);

}  // namespace kestrovia::av
