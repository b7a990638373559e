#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "av/transcription_file.h"
#include "core/app_error.h"
#include "core/json.h"

namespace kestrovia::page_api {
class CommandTable;
}

// Transcription jobs: each running transcription under the page's job id, with its cancel flag.
namespace kestrovia::av {

// 1 to 64 bytes of ASCII letters, digits and "-".
bool is_job_id(std::string_view job);
// 1 to 35 bytes of ASCII letters, digits, "_" and "-".
bool is_language(std::string_view language);

class Jobs {
 public:
  // A new flag for the id; Invalid "transcription {} is already running" while it runs.
  core::Result<std::shared_ptr<std::atomic<bool>>> begin(const std::string& job);
  // Removes the job's entry when it is still the one holding `flag` (a later start of the id keeps its own).
  void end(const std::string& job, const std::shared_ptr<std::atomic<bool>>& flag);
  // Sets the running job's flag; false when no such job runs.
  bool cancel(const std::string& job);

  // {permission, defaultLanguage, languages}: recognition runs on the device and needs no permission,
  // so the permission is "authorized"; the languages are the installed models, read once and kept.
  Json support();

  // Where the models are and how a recogniser is made (tests put their own here).
  TranscribeOptions options;

 private:
  std::mutex cache_mutex_;
  std::optional<Json> cache_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> running_;
};

void register_transcription_commands(page_api::CommandTable& table);

}  // namespace kestrovia::av
