#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "host/app.h"
#include "platform/idle_sleep.h"
#include "publish/engine.h"

// Publishing: the managed state, start-up, and what the rest of the application sees of it.
namespace kestrovia::publish {

// Idle sleep is held off while an export for publishing renders or a job is queued or uploading.
class AwakeState {
 public:
  explicit AwakeState(std::shared_ptr<platform::IdleSleep> backend) : backend_(std::move(backend)) {}
  ~AwakeState();
  void set_rendering(bool rendering);
  void set_jobs_active(bool active);
  bool held() const;

 private:
  void apply();  // under mutex_

  std::shared_ptr<platform::IdleSleep> backend_;
  mutable std::mutex mutex_;
  bool rendering_ = false;
  bool jobs_active_ = false;
  bool held_ = false;
};

// One entry of the menu-bar upload block: an item with an id is clickable.
struct UploadItem {
  std::optional<std::string> id;
  std::string title;
  bool operator==(const UploadItem&) const = default;
};

// What the menu-bar item shows of publishing: the progress text beside the icon (none: no text) and the
// upload block above "Open Kestrovia". Filled by the menu-bar item at start-up; until then nothing shows.
class TrayUploads {
 public:
  using Show = std::function<void(std::optional<std::string> progress, std::vector<UploadItem> items)>;
  void set(Show show) {
    std::lock_guard lock(mutex_);
    show_ = std::move(show);
  }
  void show(std::optional<std::string> progress, std::vector<UploadItem> items) const {
    Show show;
    {
      std::lock_guard lock(mutex_);
      show = show_;
    }
    if (show) show(std::move(progress), std::move(items));
  }

 private:
  mutable std::mutex mutex_;
  Show show_;
};

struct PublishState {
  std::shared_ptr<PublishEngine> engine;
  std::shared_ptr<AwakeState> awake;
  bool rendering = false;  // main thread only
  std::shared_ptr<TrayUploads> tray = std::make_shared<TrayUploads>();
};

// Milliseconds since the epoch at the first call in the process.
std::int64_t publish_launch_time();

// The menu-bar title of a job: at most 40 characters.
std::string tray_short_title(std::string_view title);
// The upload block for a job list, and the progress text of its first uploading job.
std::vector<UploadItem> upload_items(const std::vector<JobRecord>& jobs, std::int64_t launch_ms, std::int64_t now_s);
std::optional<std::string> upload_progress(const std::vector<JobRecord>& jobs);

// The JSON form of a job for the pages.
Json publish_job_json(const JobRecord& job);
Json publish_jobs_json(const std::vector<JobRecord>& jobs);

PublishObserver make_observer(host::App& app, std::shared_ptr<AwakeState> awake, std::shared_ptr<TrayUploads> tray);

// Opens the database, builds the engine and starts it when jobs are waiting.
core::Result<std::shared_ptr<PublishState>> publish_init(host::App& app);
void publish_stop(host::App& app);

}  // namespace kestrovia::publish
