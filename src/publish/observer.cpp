/*
 * Turns the engine's signals into what the rest of the application sees: page events, notices,
 * analytics, the menu-bar upload block and the idle-sleep hold. make_observer returns one callback
 * that dispatches on the signal kind. A jobs signal sends the job list as JSON, redraws the tray
 * through TrayUploads, and tells AwakeState whether any job is queued or uploading. AwakeState
 * combines that with the rendering flag. Titles are shortened by character count, not by bytes, so
 * valid UTF-8 is never split.
 */
#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "core/log.h"
#include "publish/publish.h"
#include "publish/target_rules.h"
#include "publish/time_text.h"
#include "services/analytics.h"

namespace kestrovia::publish {
namespace {

// The same reason goes with holding and with releasing.
constexpr const char* kReason = "Publishing a video";

// Unicode scalar values, counted by their UTF-8 lead bytes.
std::size_t char_count(std::string_view text) {
  // Every byte except a continuation byte (10xxxxxx) starts a character. "é" is C3 A9, so "né"
  // counts 2.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  // Stops at the lead byte of character n+1, so the prefix holds whole characters: n = 2 on "aéb"
  // returns "aé". Shorter text comes back whole.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// When the target's rules have scheduled_link and the publish time is still ahead, the entry opens
// the schedule instead of the post. The account id must be the target, a colon and a non-empty
// page id: target "x" with account "x:9" gives "upload-open:x:scheduled:9". An unparseable or past
// publish time falls through to the ordinary link.
std::optional<UploadItem> published_item(const JobRecord& job, const std::string& t, std::int64_t now_s) {
  const TargetRules* row = target_rules(job.target);
  if (!row || !job.video_id) return std::nullopt;
  if (row->scheduled_link && job.publish_at) {
    auto when = parse_rfc3339(*job.publish_at);
    if (when && *when > now_s) {
      std::string prefix = job.target + ":";
      if (job.account_id.size() <= prefix.size() || !job.account_id.starts_with(prefix)) return std::nullopt;
      auto time_text = format_publish_time(*job.publish_at);
      if (!time_text) return std::nullopt;
      std::string page = job.account_id.substr(prefix.size());
      return UploadItem{"upload-open:" + job.target + ":scheduled:" + page,
                        fmt::format("“{}” — Scheduled on {} · {}", t, *time_text, row->display_name)};
    }
  }
  std::string media = job.is_photo() ? "photo" : "video";
  // The target must offer a link for this media kind and id; otherwise the job gets no entry.
  if (!row->link || !row->link(media, *job.video_id)) return std::nullopt;
  // YouTube ids carry no target. Photos get a ":photo:" segment, so their ids differ from those of
  // videos on the same target.
  std::string id = job.target == "youtube" ? "upload-open:" + *job.video_id
                   : media == "photo"      ? "upload-open:" + job.target + ":photo:" + *job.video_id
                                           : "upload-open:" + job.target + ":" + *job.video_id;
  return UploadItem{id, fmt::format("“{}” — {}", t, row->action_label)};
}

}  // namespace

AwakeState::~AwakeState() {
  std::lock_guard lock(mutex_);
  // Releases a hold still in place when the state goes away.
  if (held_ && backend_) backend_->set_held(false, kReason);
}

void AwakeState::set_rendering(bool rendering) {
  std::lock_guard lock(mutex_);
  rendering_ = rendering;
  apply();
}

void AwakeState::set_jobs_active(bool active) {
  std::lock_guard lock(mutex_);
  jobs_active_ = active;
  apply();
}

bool AwakeState::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void AwakeState::apply() {
  bool want = rendering_ || jobs_active_;
  // Calls the backend only when the combined want changes, so repeated job signals do not hold
  // twice.
  if (want == held_) return;
  held_ = want;
  if (backend_) backend_->set_held(want, kReason);
}

std::int64_t publish_launch_time() {
  // A function-local static: set on the first call and returned unchanged after that.
  static const std::int64_t launch = system_now_ms();
  return launch;
}

std::string tray_short_title(std::string_view title) {
  // Up to 40 characters pass unchanged. Longer titles keep 39 and add "…", so the result is 40
  // characters.
  if (char_count(title) <= 40) return std::string(title);
  return fmt::format("{}…", first_chars(title, 39));
}

std::optional<std::string> upload_progress(const std::vector<JobRecord>& jobs) {
  for (const auto& job : jobs) {
    if (job.state == JobState::Uploading) {
      // Zero total bytes shows 0% instead of dividing by zero. 25 of 200 bytes gives "↑ 12%",
      // rounding down.
      std::uint64_t p = job.bytes_total == 0 ? 0 : job.bytes_done * 100 / job.bytes_total;
      return fmt::format("↑ {}%", p);
    }
  }
  return std::nullopt;
}

std::vector<UploadItem> upload_items(const std::vector<JobRecord>& jobs, std::int64_t launch_ms, std::int64_t now_s) {
  std::vector<UploadItem> items;
  for (const auto& job : jobs) {
    std::string t = tray_short_title(job.title);
    std::uint64_t p = job.bytes_total == 0 ? 0 : job.bytes_done * 100 / job.bytes_total;
    switch (job.state) {
      case JobState::Queued: items.push_back({std::nullopt, fmt::format("Queued: “{}”", t)}); break;
      case JobState::Uploading: items.push_back({std::nullopt, fmt::format("Uploading “{}” — {}%", t, p)}); break;
      case JobState::WaitingNetwork:
        items.push_back({std::nullopt, fmt::format("Waiting for the network: “{}”", t)});
        break;
      case JobState::Processing: items.push_back({std::nullopt, fmt::format("Processing “{}”", t)}); break;
      // Every failed job has an item of its own, and the menu holds each id once: the id carries the job's.
      case JobState::Failed: items.push_back({"uploads-show:" + job.id, fmt::format("“{}” failed — Show", t)}); break;
      // Cancelled jobs get no entry; done jobs can appear only among the recent uploads below.
      case JobState::Done:
      case JobState::Cancelled: break;
    }
  }
  // Recent uploads are done since launch, not noted as deleted, and have a video id. The newest
  // three by update time follow the active jobs, and stable_sort keeps list order between equal
  // times.
  std::vector<const JobRecord*> recent;
  for (const auto& job : jobs) {
    if (job.state == JobState::Done && job.updated_at >= launch_ms &&
        job.note != std::optional<std::string>("deleted") && job.video_id) {
      recent.push_back(&job);
    }
  }
  std::stable_sort(recent.begin(), recent.end(),
                   [](const JobRecord* a, const JobRecord* b) { return a->updated_at > b->updated_at; });
  if (recent.size() > 3) recent.resize(3);
  for (const JobRecord* job : recent) {
    if (auto item = published_item(*job, tray_short_title(job->title), now_s)) items.push_back(std::move(*item));
  }
  return items;
}

Json publish_job_json(const JobRecord& job) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["id"] = job.id;
  out["target"] = job.target;
  out["accountId"] = job.account_id;
  out["title"] = job.title;
  out["state"] = std::string(job_state_text(job.state));
  out["bytesDone"] = job.bytes_done;
  out["bytesTotal"] = job.bytes_total;
  out["processingPercent"] = job.processing_percent ? Json(*job.processing_percent) : Json(nullptr);
  out["videoId"] = opt(job.video_id);
  out["requestedPrivacy"] = job.requested_privacy;
  out["privacyStatus"] = opt(job.privacy_status);
  out["publishAt"] = opt(job.publish_at);
  out["thumbState"] = opt(job.thumb_state);
  out["playlistState"] = opt(job.playlist_state);
  out["errorKind"] = opt(job.error_kind);
  out["errorDetail"] = opt(job.error_detail);
  out["note"] = opt(job.note);
  out["createdAt"] = job.created_at;
  out["updatedAt"] = job.updated_at;
  out["media"] = job.is_photo() ? "photo" : "video";
  return out;
}

Json publish_jobs_json(const std::vector<JobRecord>& jobs) {
  Json out = Json::array();
  for (const auto& job : jobs) out.push_back(publish_job_json(job));
  return out;
}

PublishObserver make_observer(host::App& app, std::shared_ptr<AwakeState> awake, std::shared_ptr<TrayUploads> tray) {
  // Captures app by reference, so the application must outlive the observer. awake and tray are
  // shared copies and may be null.
  return [&app, awake = std::move(awake), tray = std::move(tray)](PublishSignal signal) {
    try {
      if (auto* usage = std::get_if<UsageSignal>(&signal)) {
        auto analytics = app.states.try_get<services::Analytics>();
        if (!analytics) return;
        services::Properties props{{"target", Json(usage->target)}};
        if (usage->reason) props.emplace("reason", Json(*usage->reason));
        auto queued = services::analytics_enqueue(*analytics, {services::Tracked{usage->name, std::move(props)}},
                                                  std::chrono::system_clock::now());
        if (!queued) {
          core::log_warn("kestrovia_lib::publish::commands", "publish: usage not queued: {}", queued.error().message);
        }
        // The queued event is emitted even when enqueueing failed.
        app.events().emit(services::kAnalyticsQueued, nullptr);
      } else if (std::holds_alternative<HistorySignal>(signal)) {
        app.events().emit("publish://history", nullptr);
      } else if (auto* notice = std::get_if<NoticeSignal>(&signal)) {
        notify::notify_show(app, notice->notice);
      } else if (auto* jobs = std::get_if<JobsSignal>(&signal)) {
        app.events().emit("publish://jobs", publish_jobs_json(jobs->jobs));
        if (tray) {
          // Seconds, the unit published_item compares parsed publish times in.
          auto now_s = system_now_ms() / 1000;
          tray->show(upload_progress(jobs->jobs), upload_items(jobs->jobs, publish_launch_time(), now_s));
        }
        // Only queued and uploading jobs keep the machine awake; a job waiting for the network or
        // processing does not.
        bool active = std::any_of(jobs->jobs.begin(), jobs->jobs.end(), [](const JobRecord& j) {
          return j.state == JobState::Queued || j.state == JobState::Uploading;
        });
        if (awake) awake->set_jobs_active(active);
      }
    } catch (const std::exception& e) {
      // Nothing of the observer may reach the job's code.
      core::log_warn("kestrovia_lib::publish::commands", "publish: observer failed: {}", e.what());
    }
  };
}

}  // namespace kestrovia::publish
