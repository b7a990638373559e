/*
 * Stands in for a real publish service, so the engine can be driven without a network.
 * from_environment reads one JSON script and builds one platform per target name. Each platform
 * holds its own copy of the script, so each target uses up its own failures list. Each upload_step
 * first answers the next scripted failure, if there is one, or else reads one chunk of the staged
 * file at bytes_done and saves the job. The chunk that reaches bytes_total moves the job to
 * Processing, and follow_up_step then finishes it in one step.
 */
#include "publish/scripted_platform.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"

namespace kestrovia::publish {

std::vector<std::shared_ptr<PublishPlatform>> ScriptedPlatform::from_environment() {
  const char* text = std::getenv("KESTROVIA_PUBLISH_SCRIPTED");
  if (!text || !*text) return {};
  auto value = core::parse_json(text);
  if (!value || !value->is_object()) {
    core::log_warn("kestrovia_lib::publish::engine", "publish: KESTROVIA_PUBLISH_SCRIPTED is not a JSON object");
    return {};
  }
  Script script;
  // A chunk of 0, a negative number or a non-integer keeps the 65536 default; a zero chunk would
  // make every step send nothing.
  if (auto it = value->find("chunk"); it != value->end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0) {
    script.chunk = it->get<std::uint64_t>();
  }
  if (auto it = value->find("holdAt"); it != value->end() && it->is_number_unsigned()) {
    script.hold_at = it->get<std::uint64_t>();
  }
  if (auto it = value->find("failures"); it != value->end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string()) script.failures.push_back(f.get<std::string>());
    }
  }
  // A "targets" array replaces the default pair entirely: [] yields no platforms, and non-string
  // entries are skipped, so ["youtube", 3] serves "youtube" only.
  std::vector<std::string> targets = {"youtube", "facebook"};
  if (auto it = value->find("targets"); it != value->end() && it->is_array()) {
    targets.clear();
    for (const auto& t : *it) {
      if (t.is_string()) targets.push_back(t.get<std::string>());
    }
  }
  std::vector<std::shared_ptr<PublishPlatform>> platforms;
  for (auto& t : targets) platforms.push_back(std::make_shared<ScriptedPlatform>(t, script));
  return platforms;
}

// Each call takes the front entry under mutex_; with failures ["transient", "quota"] the first
// step backs off as transient, the second gets a final failure of kind "quota", and later steps
// upload.
std::optional<StepError> ScriptedPlatform::next_failure() {
  std::lock_guard lock(mutex_);
  if (script_.failures.empty()) return std::nullopt;
  std::string f = script_.failures.front();
  script_.failures.erase(script_.failures.begin());
  if (f == "transient") return StepError::transient();
  if (f == "unauthorized") return StepError::unauthorized();
  if (f == "session_gone") return StepError::session_gone();
  return StepError::failed(f);
}

void ScriptedPlatform::upload_step(PublishEngine& engine, JobRecord job) {
  if (auto failure = next_failure()) {
    engine.retry_backoff(job, *failure);
    return;
  }
  if (!publish_file_name_check(job.file)) {
    engine.job_fail(job, "file_gone", std::nullopt);
    return;
  }
  // The "service" holds what the job says was confirmed: asking the session is taking that figure.
  job.needs_query = false;
  if (!job.session) job.session = "scripted:" + job.id;
  // The hold applies only mid-upload: with holdAt 0 and a non-empty file the first real step
  // waits, but a finished or empty job never does; the job is not saved, so its bytes stay as they
  // were.
  if (script_.hold_at && job.bytes_done >= *script_.hold_at && job.bytes_done < job.bytes_total) {
    engine.wait_until_stopping();
    return;
  }
  std::ifstream in(engine.db().staging / job.file, std::ios::binary);
  if (!in) {
    engine.job_fail(job, "file_gone", std::nullopt);
    return;
  }
  // Example: chunk 65536, bytes_total 100000 and bytes_done 65536 give want 34464; an empty file
  // gives 0, the read below takes nothing, and the job goes straight to Processing.
  std::uint64_t want = std::min(script_.chunk, job.bytes_total - std::min(job.bytes_done, job.bytes_total));
  std::string piece(want, '\0');
  in.seekg(static_cast<std::streamoff>(job.bytes_done));
  in.read(piece.data(), static_cast<std::streamsize>(want));
  // A short read means the file is smaller than the job records, and that is treated the same as a
  // missing file.
  if (static_cast<std::uint64_t>(in.gcount()) != want) {
    engine.job_fail(job, "file_gone", std::nullopt);
    return;
  }
  job.bytes_done += want;
  engine.mark_progress(job.id);
  if (job.bytes_done >= job.bytes_total) {
    job.state = JobState::Processing;
    job.video_id = "scripted-" + job.id;
    // No service reports a privacy, so the requested one is taken as granted; follow_up_step later
    // marks a pending thumbnail as set.
    job.privacy_status = job.requested_privacy;
    if (job.thumb_file) job.thumb_state = "pending";
    job.next_poll.reset();
    engine.job_save(job);
    auto notice = done_notice(job);
    notice.alert = true;
    engine.observe(NoticeSignal{std::move(notice)});
    return;
  }
  job.state = JobState::Uploading;
  engine.job_save(job);
}

void ScriptedPlatform::follow_up_step(PublishEngine& engine, JobRecord job) {
  if (job.thumb_state == "pending") job.thumb_state = "set";
  job.state = JobState::Done;
  job.processing_percent = 100;
  // The job goes from Processing to Done in a single follow-up with no polling.
  engine.retry_forget(job.id);
  // Every byte is with the service by now; the files go before the job reads done, so a page that sees
  // it done never finds them.
  staged_file_remove(engine.db(), job.file);
  staged_file_remove(engine.db(), job.thumb_file);
  engine.job_save(job);
}

std::string ScriptedPlatform::already_published_text() const {
  return fmt::format("it is on {} already; remove it there", name_);
}

notify::Notice ScriptedPlatform::done_notice(const JobRecord& job) const {
  notify::Notice n;
  n.title = "Published";
  n.body = job.title;
  n.origin = "studio";
  n.alert = false;
  n.tone = notify::Tone::Done;
  return n;
}

// Answers the same notice for every failure, whatever the job's error kind.
std::optional<notify::Notice> ScriptedPlatform::failure_notice(const JobRecord& job) const {
  notify::Notice n;
  n.title = "Publishing failed";
  n.body = job.title;
  n.origin = "studio";
  n.alert = false;
  n.tone = notify::Tone::Failed;
  return n;
}

}  // namespace kestrovia::publish
