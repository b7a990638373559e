/*
 * Answers the pages' transcription commands. Jobs keeps each running job's id with a shared cancel
 * flag. transcribe_start checks its arguments, begins the job and runs transcribe_file on the
 * blocking pool, sending progress to the calling window, while transcribe_cancel sets the flag the
 * work reads. transcribe_support reports the installed models, computed once and then cached.
 */
#include "av/transcription_jobs.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/log.h"
#include "media/media_dir.h"
#include "page_api/blocking.h"
#include "page_api/command.h"

namespace kestrovia::av {

namespace {

// The permission that every support answer and every authorize answer gives.
constexpr const char* kAuthorized = "authorized";

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The user's language as a locale identifier, from the environment the desktop session set ("en_US.UTF-8").
std::optional<std::string> user_locale() {
  // The first variable that is set and not empty decides: "en_US.UTF-8" and "de_DE@euro" give
  // "en_US" and "de_DE", while "C" or "POSIX" give none without looking further.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string_view v(value);
    v = v.substr(0, v.find_first_of(".@"));
    if (v.empty() || v == "C" || v == "POSIX") return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

Json segments_json(const std::vector<TranscriptSegment>& segments) {
  Json out = Json::array();
  for (const auto& s : segments) {
    Json item = Json::object();
    item["startMs"] = s.start_ms;
    item["endMs"] = s.end_ms;
    item["text"] = s.text;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

bool is_job_id(std::string_view job) {
  // 1 to 64 ASCII letters, digits and dashes.
  return !job.empty() && job.size() <= 64 &&
         std::all_of(job.begin(), job.end(), [](char c) { return ascii_alnum(c) || c == '-'; });
}

bool is_language(std::string_view language) {
  // 1 to 35 ASCII letters, digits, dashes and underscores.
  return !language.empty() && language.size() <= 35 &&
         std::all_of(language.begin(), language.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
}

core::Result<std::shared_ptr<std::atomic<bool>>> Jobs::begin(const std::string& job) {
  std::lock_guard lock(mutex_);
  // One run per id at a time; a second start with the same id is refused while the first is
  // registered.
  if (running_.contains(job)) {
    return core::fail(core::AppError::invalid(fmt::format("transcription {} is already running", job)));
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  running_.emplace(job, flag);
  return flag;
}

void Jobs::end(const std::string& job, const std::shared_ptr<std::atomic<bool>>& flag) {
  std::lock_guard lock(mutex_);
  // Only the job's own flag is removed, so a late end from an earlier run leaves a newer run of
  // the same id registered.
  if (auto it = running_.find(job); it != running_.end() && it->second == flag) running_.erase(it);
}

bool Jobs::cancel(const std::string& job) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(job);
  if (it == running_.end()) return false;
  // The work sees the flag at its next check, and the entry stays until the job ends.
  it->second->store(true);
  return true;
}

Json Jobs::support() {
  std::lock_guard lock(cache_mutex_);
  // The model list and default language are computed on the first call only, under cache_mutex_,
  // which is separate from the jobs' mutex.
  if (!cache_) {
    auto models = installed_models(options.model_root);
    Json default_language = nullptr;
    if (auto locale = user_locale()) {
      // The default is matched before sorting, so a bare-language locale takes the first such
      // model in folder order.
      if (auto model = find_model(models, *locale)) default_language = model->id;
    }
    // Sorted by lower-cased English name; the sort is stable, so equal names keep folder order.
    std::stable_sort(models.begin(), models.end(),
                     [](const SpeechModel& a, const SpeechModel& b) { return lower(a.name) < lower(b.name); });
    Json languages = Json::array();
    for (const auto& m : models) {
      Json item = Json::object();
      item["id"] = m.id;
      item["name"] = m.name;
      item["onDevice"] = true;
      languages.push_back(std::move(item));
    }
    Json cached = Json::object();
    cached["defaultLanguage"] = default_language;
    cached["languages"] = languages;
    cache_ = std::move(cached);
  }
  Json out = Json::object();
  out["permission"] = kAuthorized;
  out["defaultLanguage"] = (*cache_)["defaultLanguage"];
  out["languages"] = (*cache_)["languages"];
  return out;
}

void register_transcription_commands(page_api::CommandTable& table) {
  using page_api::AppHandle;
  using page_api::Deferred;
  using page_api::Respond;

  table.add(page_api::async_command(
      "transcribe_start",
      [](host::App& app, page_api::CallingWindow window, std::string job, std::string file, std::string language,
         media::MediaDir& dir, Jobs& jobs, host::Responder& respond) -> Deferred {
        auto refuse = [&](core::AppError e) -> Deferred {
          respond.err(e.to_json());
          return {};
        };
        // Each refusal answers the error at once and returns an empty Deferred, before any job is
        // begun.
        if (!is_job_id(job)) return refuse(core::AppError::invalid(fmt::format("not a job id: {}", job)));
        if (!is_language(language)) return refuse(core::AppError::invalid(fmt::format("not a language: {}", language)));
        auto path = media::media_resolve(dir, file);
        if (!path) return refuse(path.error());
        std::error_code ec;
        // A file that cannot be checked counts as missing, since exists sets ec and answers false.
        if (!std::filesystem::exists(*path, ec)) {
          return refuse(core::AppError::invalid(fmt::format("no such file: {}", file)));
        }
        auto flag = jobs.begin(job);
        if (!flag) return refuse(flag.error());
        // The job is ended whatever becomes of the work, also when it never runs.
        auto ender = std::shared_ptr<void>(nullptr, [&jobs, job, flag = *flag](void*) { jobs.end(job, flag); });
        return page_api::on_blocking_pool(app, respond, "{}",
                                       [&app, &jobs, ender, label = window.label, job, path = *path, language,
                                        flag = *flag]() -> core::Result<Json> {
                                         ProgressSink sink = [&app, &label, &job](std::uint64_t done,
                                                                                  std::uint64_t total) {
                                           Json payload = Json::object();
                                           payload["job"] = job;
                                           payload["doneMs"] = done;
                                           payload["totalMs"] = total;
                                           app.events().emit_to(label, "transcribe://progress", payload);
                                         };
                                         auto segments = transcribe_file(path, language, *flag, sink, jobs.options);
                                         // The job ends as soon as the work is done, before the
                                         // answer goes out; the later end from ender then finds
                                         // nothing, or another flag if the id was begun again.
                                         jobs.end(job, flag);
                                         if (!segments) return core::fail(segments.error());
                                         return segments_json(*segments);
                                       });
      },
      AppHandle{}, page_api::Window{}, page_api::Arg<std::string>{"job"}, page_api::Arg<std::string>{"file"},
      page_api::Arg<std::string>{"language"}, page_api::State<media::MediaDir>{}, page_api::State<Jobs>{}, Respond{}));

  // Answers true when a running job was flagged, and false when no job has that id.
  table.add(page_api::sync_command(
      "transcribe_cancel", [](std::string job, Jobs& jobs) -> Json { return jobs.cancel(job); },
      page_api::Arg<std::string>{"job"}, page_api::State<Jobs>{}));

  table.add(page_api::async_command(
      "transcribe_authorize",
      [](host::App& app, host::Responder& respond) -> Deferred {
        // Recognition runs on the device: there is no permission to ask for.
        return page_api::on_blocking_pool(app, respond, "{}", []() -> Json { return kAuthorized; });
      },
      AppHandle{}, Respond{}));

  table.add(page_api::async_command(
      "transcribe_support",
      [](host::App& app, Jobs& jobs, host::Responder& respond) -> Deferred {
        // Runs on the blocking pool, since the first call scans the model folders.
        return page_api::on_blocking_pool(app, respond, "{}", [&jobs]() -> Json { return jobs.support(); });
      },
      AppHandle{}, page_api::State<Jobs>{}, Respond{}));
}

}  // namespace kestrovia::av
