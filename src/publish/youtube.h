#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "publish/engine.h"
#include "publish/target_rules.h"
#include "publish/youtube_api.h"

namespace kestrovia::publish {

inline constexpr std::string_view kYouTubeSite = "https://www.youtube.com";
inline constexpr std::string_view kYouTubeStudioSite = "https://studio.youtube.com";
inline constexpr std::int64_t kPollWindowMs = 7'200'000;

// YouTube's resumable upload, one request per step, then the thumbnail, the playlist and the processing
// polls of the follow-up steps.
class YouTubePlatform : public PublishPlatform {
 public:
  YouTubePlatform() = default;
  explicit YouTubePlatform(YouTubeApi api) : api_(std::move(api)) {}

  std::string name() const override { return "youtube"; }
  void upload_step(PublishEngine& engine, JobRecord job) override;
  void follow_up_step(PublishEngine& engine, JobRecord job) override;
  std::string already_published_text() const override;
  core::VoidResult cancel_job(PublishDb& db, JobRecord& job) const override;
  notify::Notice done_notice(const JobRecord& job) const override;
  std::optional<notify::Notice> failure_notice(const JobRecord& job) const override;
  const YouTubeApi* youtube_api() const override { return &api_; }

 private:
  void upload_finished(PublishEngine& engine, JobRecord& job, std::string_view body);
  // A final request-state text, or a transient failure.
  ExtraOutcome extra_request(PublishEngine& engine, const JobRecord& job, const std::string& address,
                             std::string_view content_type, std::string body);
  void apply_extra(PublishEngine& engine, const JobRecord& job, bool thumbnail, const ExtraOutcome& outcome);
  void poll(PublishEngine& engine, const JobRecord& job);

  YouTubeApi api_;
};

// The byte count a 308 answer's "Range: bytes=0-N" reports (N + 1), or 0.
std::uint64_t upload_range_received(const core::http::Headers& headers);
// Resets the job's back-off after progress and makes an uploading job "uploading"; does not save.
void publish_mark_progress(PublishEngine& engine, JobRecord& job);

std::optional<std::string> youtube_start_check(const StartArgs& args, const Json& request);
std::string youtube_studio_link(std::string_view media, std::string_view id);

}  // namespace kestrovia::publish
