#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/json_decode.h"
#include "host/app.h"

// The usage-analytics queue: at most 200 events, oldest first, kept in "analytics.json" with the
// bookkeeping from which the application adds events of its own (activity per day, ISO week and month,
// first-use milestones, features used per ISO week). The pages drain it; nothing here sends anything.
namespace kestrovia::services {

class Store;

inline constexpr std::string_view kAnalyticsTarget = "kestrovia_lib::analytics";
inline constexpr std::string_view kAnalyticsQueued = "analytics://queued";
inline constexpr std::size_t kAnalyticsCap = 200;
inline constexpr std::size_t kAnalyticsBatch = 25;

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using Properties = std::map<std::string, Json>;  // ordered by key bytes

struct QueuedEvent {
  std::string event;
  std::string at;
  std::optional<Properties> properties;

  Json to_json() const;
  bool operator==(const QueuedEvent&) const = default;
};

// One event as a caller hands it in.
struct Tracked {
  std::string event;
  std::optional<Properties> properties;
};

struct Activity {
  std::optional<std::string> day, week, month, installed_week;
  bool activation = false;
  std::vector<std::string> milestones;
  std::map<std::string, std::string> features;
};

class Analytics {
 public:
  Analytics(std::filesystem::path path, WallClock clock);

  const std::filesystem::path& path() const { return path_; }
  std::chrono::system_clock::time_point now() const;
  // Tests replace the clock that the commands read.
  void set_clock(WallClock clock);

  // Under the state lock.
  template <class F>
  auto with_state(F&& fn) {
    std::lock_guard lock(state_mutex_);
    return fn(queue_, activity_, last_version_);
  }

 private:
  friend void analytics_save(Analytics& analytics);

  std::filesystem::path path_;
  mutable std::mutex clock_mutex_;
  WallClock clock_;
  std::mutex state_mutex_;
  std::deque<QueuedEvent> queue_;
  Activity activity_;
  std::optional<std::string> last_version_;
  std::mutex save_mutex_;
};

// "2026-03-09T14:05:07Z"; a time before 1970 gives the first second of 1970.
std::string analytics_timestamp(std::chrono::system_clock::time_point time);
// The day key (2026-03-09), the ISO week key (2026-W11) and the month key (2026-03), in UTC.
std::array<std::string, 3> analytics_period_keys(std::chrono::system_clock::time_point time);

// Reads "analytics.json" (defaults when it is missing or unreadable) and records a fresh installation
// or a new version as usage events. Never fails.
std::shared_ptr<Analytics> analytics_open(const std::filesystem::path& file, const std::string& version,
                                          std::chrono::system_clock::time_point now, bool store_has_keys,
                                          WallClock clock = {});
// analytics_open on the data folder's "analytics.json", asking the store whether it holds any key.
std::shared_ptr<Analytics> analytics_load(const std::filesystem::path& data_dir, const std::string& version,
                                          Store& store, WallClock clock = {});

// Validates every event first (the first refusal refuses the whole list) and queues them with the
// events the application adds by itself; saves when anything was queued.
core::VoidResult analytics_enqueue(Analytics& analytics, const std::vector<Tracked>& events,
                                   std::chrono::system_clock::time_point now);
// Removes and answers up to `max` of the oldest events (at least 1, at most 25).
std::vector<QueuedEvent> analytics_take(Analytics& analytics, std::uint64_t max);
// Puts taken events back at the front (the first 25 of them).
void analytics_restore(Analytics& analytics, std::vector<QueuedEvent> events);
// Writes the file; failures are logged.
void analytics_save(Analytics& analytics);

// For the application's own code: queues one event and announces it; refusals are dropped silently.
void analytics_track_event(host::App& app, const std::string& event, const Json& properties);

}  // namespace kestrovia::services

namespace kestrovia::core {

template <>
struct JsonDecode<services::Tracked> {
  static std::expected<services::Tracked, std::string> decode(const Json& v);
};

template <>
struct JsonDecode<services::QueuedEvent> {
  static std::expected<services::QueuedEvent, std::string> decode(const Json& v);
};

}  // namespace kestrovia::core
