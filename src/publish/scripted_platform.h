#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "publish/engine.h"

namespace kestrovia::publish {

// A publish target that talks to no service: it "uploads" a job by reading its staged file a chunk per
// step and publishes it as "scripted-" and the job id. Chosen with KESTROVIA_PUBLISH_SCRIPTED (a JSON
// object) so scripts and tests can drive the whole engine without a network:
//   "targets"  the target names it serves (default both, "youtube" and "facebook");
//   "chunk"    bytes a step sends (default 65536);
//   "holdAt"   once this many bytes are sent, the upload step waits until the application quits;
//   "failures" step errors answered before any real step, in order: "transient", "unauthorized",
//              "session_gone" or any other text as a final failure of that kind.
class ScriptedPlatform : public PublishPlatform {
 public:
  struct Script {
    std::uint64_t chunk = 65536;
    std::optional<std::uint64_t> hold_at;
    std::vector<std::string> failures;
  };

  ScriptedPlatform(std::string name, Script script) : name_(std::move(name)), script_(std::move(script)) {}
  // The platforms KESTROVIA_PUBLISH_SCRIPTED asks for; none when it is unset or unreadable.
  static std::vector<std::shared_ptr<PublishPlatform>> from_environment();

  std::string name() const override { return name_; }
  void upload_step(PublishEngine& engine, JobRecord job) override;
  void follow_up_step(PublishEngine& engine, JobRecord job) override;
  std::string already_published_text() const override;
  notify::Notice done_notice(const JobRecord& job) const override;
  std::optional<notify::Notice> failure_notice(const JobRecord& job) const override;

 private:
  std::optional<StepError> next_failure();

  std::string name_;
  Script script_;
  std::mutex mutex_;
};

}  // namespace kestrovia::publish
