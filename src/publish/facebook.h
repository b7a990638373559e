#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"
#include "publish/engine.h"
#include "publish/target_rules.h"

// The Facebook Page target: videos through Graph upload sessions, photos as Page photos or scheduled
// feed posts.
namespace kestrovia::publish {

struct FacebookConfig {
  // Scheme and host, no trailing "/".
  std::string graph_base = "https://graph.facebook.com";
  std::string video_base = "https://graph-video.facebook.com";
  // Between two progress checks of a request that sends a file.
  std::chrono::milliseconds pause{500};
};

inline constexpr std::string_view kFacebookSite = "https://www.facebook.com";
inline constexpr std::string_view kFacebookBusinessSite = "https://business.facebook.com";

// The endpoint-mapped bases of the real service.
FacebookConfig facebook_config_default();

class FacebookPlatform : public PublishPlatform {
 public:
  explicit FacebookPlatform(FacebookConfig config = facebook_config_default()) : config_(std::move(config)) {}

  const FacebookConfig& config() const { return config_; }

  std::string name() const override { return "facebook"; }
  void upload_step(PublishEngine& engine, JobRecord job) override;
  void follow_up_step(PublishEngine& engine, JobRecord job) override;
  std::optional<std::string> cancel_refusal(const JobRecord& job) const override;
  std::string already_published_text() const override;
  core::VoidResult cancel_job(PublishDb& db, JobRecord& job) const override;
  std::optional<std::string> retry_refusal(const JobRecord& job) const override;
  notify::Notice done_notice(const JobRecord& job) const override;
  std::optional<notify::Notice> failure_notice(const JobRecord& job) const override;

 private:
  FacebookConfig config_;
};

// The Facebook row's operations of the target rules.
std::optional<std::string> facebook_start_check(const StartArgs& args, const Json& request);
std::optional<std::string> facebook_post_link(std::string_view media, std::string_view id);
std::optional<std::string> facebook_scheduled_posts_link(std::string_view page_id);
std::optional<std::string> facebook_publish_at(const Json& request);

}  // namespace kestrovia::publish
