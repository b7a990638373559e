/*
 * Keeps the application's analytics queue and activity record in a JSON file and rewrites the
 * whole file after every change. analytics_open loads the file, starting empty when it is missing
 * or malformed, and queues an install or update event when the stored version differs.
 * analytics_enqueue validates the caller's events; before each one it may add "desktop_active" for
 * a new day, week or month, one-time milestones and weekly "feature_used" events. analytics_take
 * removes a batch for sending, and analytics_restore puts unsent events back at the front. State
 * changes go through with_state under the state mutex, and saves are serialised by a separate save
 * mutex. The queue never grows past kAnalyticsCap; the front is dropped first.
 */
#include "services/analytics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "common/text.h"
#include "core/fs.h"
#include "core/json_raw.h"
#include "core/log.h"
#include "services/store.h"

namespace kestrovia::services {

namespace {

// Limits a caller's event must meet: name bytes, number of properties, property key bytes and
// string value characters.
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxProperties = 12;
constexpr std::size_t kMaxPropertyKeyBytes = 40;
constexpr std::size_t kMaxPropertyChars = 64;

// Events only the application itself emits; validate rejects any caller event with one of these
// names.
constexpr std::array<std::string_view, 7> kOwnEvents = {
    "desktop_active",   "desktop_installed", "desktop_updated", "feature_used",
    "first_screenshot", "first_recording",   "first_export",
};

struct Milestone {
  std::string_view event;
  std::string_view milestone;
};
// A caller event name and the milestone its first occurrence after a fresh install produces.
constexpr std::array<Milestone, 3> kMilestones = {{
    {"screenshot_captured", "first_screenshot"},
    {"recording_completed", "first_recording"},
    {"export_completed", "first_export"},
}};

// ---- dates ------------------------------------------------------------------------------------------

std::int64_t seconds_of(std::chrono::system_clock::time_point time) {
  // Times before 1970 clamp to zero, so the date arithmetic below only ever sees non-negative day
  // counts.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to the proleptic Gregorian date, and back.
Civil civil_from_days(std::int64_t z) {
  // The count is shifted so that years begin on 1 March, which puts the leap day last in the year,
  // and split into 400-year eras of 146097 days. Day 0 gives era 4, doe 135080, yoe 369, doy 306,
  // mp 10 and d 1. Month 10 maps to January of year 1969 + 1, so the result is 1970-01-01.
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// The inverse of civil_from_days; 1970-01-01 gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// ---- validation -------------------------------------------------------------------------------------

bool plain_name(std::string_view name, std::size_t max_bytes) {
  // Only lowercase ASCII letters, digits and underscores; empty names and names longer than
  // max_bytes fail.
  if (name.empty() || name.size() > max_bytes) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts once.
std::size_t scalar_values(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// Booleans, integers, finite floats and strings of at most kMaxPropertyChars characters count.
// Null, arrays, objects, NaN and infinities do not.
bool countable_value(const Json& v) {
  if (v.is_boolean()) return true;
  if (v.is_number()) return !v.is_number_float() || std::isfinite(v.get<double>());
  if (v.is_string()) return scalar_values(v.get_ref<const std::string&>()) <= kMaxPropertyChars;
  return false;
}

// The event name, the reserved names, the property count and each key and value are all checked.
// An empty properties map is stored as none.
core::Result<QueuedEvent> validate(const Tracked& t, const std::string& at) {
  if (!plain_name(t.event, kMaxNameBytes)) {
    return core::fail(core::AppError::invalid(fmt::format("not an event name: {}", common::quoted(t.event))));
  }
  if (std::find(kOwnEvents.begin(), kOwnEvents.end(), t.event) != kOwnEvents.end()) {
    return core::fail(core::AppError::invalid(fmt::format("{} is counted by the app itself", t.event)));
  }
  if (t.properties) {
    if (t.properties->size() > kMaxProperties) return core::fail(core::AppError::invalid("too many properties"));
    for (const auto& [key, value] : *t.properties) {
      if (!plain_name(key, kMaxPropertyKeyBytes) || !countable_value(value)) {
        return core::fail(core::AppError::invalid(fmt::format("not a property the app counts: {}", key)));
      }
    }
  }
  QueuedEvent e{t.event, at, std::nullopt};
  if (t.properties && !t.properties->empty()) e.properties = t.properties;
  return e;
}

// ---- the application's own events -------------------------------------------------------------------

const Json* property(const QueuedEvent& e, std::string_view key) {
  if (!e.properties) return nullptr;
  auto it = e.properties->find(std::string(key));
  return it == e.properties->end() ? nullptr : &it->second;
}

bool property_is(const QueuedEvent& e, std::string_view key, std::string_view text) {
  const Json* v = property(e, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

// At most one "feature_used" per feature and ISO week.
std::vector<std::string_view> features_of(const QueuedEvent& e) {
  static const std::map<std::string_view, std::string_view> kSimple = {
      {"screenshot_captured", "screenshot"},
      {"recording_completed", "recording"},
      {"screenshot_copied", "copy"},
      {"publish_completed", "publish"},
      {"studio_opened", "editor"},
      {"share_link_created", "share_link"},
      {"transcript_completed", "transcript"},
      {"subtitles_downloaded", "subtitles"},
  };
  if (auto it = kSimple.find(e.event); it != kSimple.end()) return {it->second};
  if (e.event == "ai_tool_called") {
    if (property_is(e, "outcome", "ok")) return {"ai_assistant"};
    return {};
  }
  if (e.event == "export_completed") {
    std::vector<std::string_view> out = {"export"};
    if (property_is(e, "destination", "dropbox") || property_is(e, "destination", "onedrive") ||
        property_is(e, "destination", "google_drive")) {
      out.push_back("cloud_upload");
    } else if (property_is(e, "destination", "share_link")) {
      out.push_back("share_link");
    }
    const Json* captions = property(e, "captions");
    if (captions && captions->is_boolean() && captions->get<bool>()) out.push_back("captions");
    return out;
  }
  return {};
}

// Appends, then drops from the front until the cap holds, so the oldest events are lost first.
void capped_append(std::deque<QueuedEvent>& queue, QueuedEvent e) {
  queue.push_back(std::move(e));
  while (queue.size() > kAnalyticsCap) queue.pop_front();
}

QueuedEvent own_event(std::string_view name, const std::string& at, Properties properties = {}) {
  QueuedEvent e{std::string(name), at, std::nullopt};
  if (!properties.empty()) e.properties = std::move(properties);
  return e;
}

// ---- the file ---------------------------------------------------------------------------------------

struct Saved {
  std::deque<QueuedEvent> queue;
  Activity activity;
  std::optional<std::string> last_version;
};

using ReadError = std::string;

// A missing or null key reads as none; any other non-string fails the whole file.
std::expected<std::optional<std::string>, ReadError> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(fmt::format("`{}` is not a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

// Properties are copied as they are, with no limits checked; the file is trusted to hold only what
// validate already let through.
std::expected<std::optional<Properties>, ReadError> read_properties(const Json& v) {
  if (v.is_null()) return std::optional<Properties>();
  if (!v.is_object()) return std::unexpected(ReadError("`properties` is not an object"));
  Properties p;
  for (auto it = v.begin(); it != v.end(); ++it) p[it.key()] = it.value();
  return std::optional<Properties>(std::move(p));
}

// Name and time are required strings; properties are optional.
std::expected<QueuedEvent, ReadError> read_queued(const Json& v) {
  if (!v.is_object()) return std::unexpected(ReadError("a queued event is not an object"));
  auto event = v.find("event");
  auto at = v.find("at");
  if (event == v.end() || !event->is_string()) return std::unexpected(ReadError("a queued event has no name"));
  if (at == v.end() || !at->is_string()) return std::unexpected(ReadError("a queued event has no time"));
  QueuedEvent e{event->get<std::string>(), at->get<std::string>(), std::nullopt};
  if (auto p = v.find("properties"); p != v.end()) {
    auto props = read_properties(*p);
    if (!props) return std::unexpected(props.error());
    e.properties = std::move(*props);
  }
  return e;
}

// Missing keys keep Activity's defaults. A wrongly typed key fails the whole activity, and so the
// whole file.
std::expected<Activity, ReadError> read_activity(const Json& v) {
  if (!v.is_object()) return std::unexpected(ReadError("`activity` is not an object"));
  Activity a;
  std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"day", &a.day}, {"week", &a.week}, {"month", &a.month}, {"installedWeek", &a.installed_week}};
  for (auto& [key, field] : texts) {
    auto t = optional_text(v, key);
    if (!t) return std::unexpected(t.error());
    *field = std::move(*t);
  }
  if (auto it = v.find("activation"); it != v.end()) {
    if (!it->is_boolean()) return std::unexpected(ReadError("`activation` is not a boolean"));
    a.activation = it->get<bool>();
  }
  if (auto it = v.find("milestones"); it != v.end()) {
    if (!it->is_array()) return std::unexpected(ReadError("`milestones` is not a list"));
    for (const auto& m : *it) {
      if (!m.is_string()) return std::unexpected(ReadError("a milestone is not a string"));
      a.milestones.push_back(m.get<std::string>());
    }
  }
  if (auto it = v.find("features"); it != v.end()) {
    if (!it->is_object()) return std::unexpected(ReadError("`features` is not an object"));
    for (auto f = it->begin(); f != it->end(); ++f) {
      if (!f.value().is_string()) return std::unexpected(ReadError("a feature's week is not a string"));
      a.features[f.key()] = f.value().get<std::string>();
    }
  }
  return a;
}

// Any error anywhere rejects the file as a whole; analytics_open then starts from an empty state.
std::expected<Saved, ReadError> read_saved(std::string_view text) {
  auto json = core::parse_json_strict(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(ReadError("not an object"));
  Saved saved;
  if (auto it = json->find("queue"); it != json->end()) {
    if (!it->is_array()) return std::unexpected(ReadError("`queue` is not a list"));
    for (const auto& item : *it) {
      auto e = read_queued(item);
      if (!e) return std::unexpected(e.error());
      saved.queue.push_back(std::move(*e));
    }
  }
  if (auto it = json->find("activity"); it != json->end()) {
    auto a = read_activity(*it);
    if (!a) return std::unexpected(a.error());
    saved.activity = std::move(*a);
  }
  auto version = optional_text(*json, "lastVersion");
  if (!version) return std::unexpected(version.error());
  saved.last_version = std::move(*version);
  return saved;
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Fields that are none are written as JSON null, which optional_text reads back as none.
std::string write_saved(const std::deque<QueuedEvent>& queue, const Activity& a,
                        const std::optional<std::string>& last_version) {
  Json q = Json::array();
  for (const auto& e : queue) q.push_back(e.to_json());
  Json features = Json::object();
  for (const auto& [name, week] : a.features) features[name] = week;
  Json activity = Json::object();
  activity["day"] = optional_json(a.day);
  activity["week"] = optional_json(a.week);
  activity["month"] = optional_json(a.month);
  activity["installedWeek"] = optional_json(a.installed_week);
  activity["activation"] = a.activation;
  activity["milestones"] = a.milestones;
  activity["features"] = std::move(features);
  Json saved = Json::object();
  saved["queue"] = std::move(q);
  saved["activity"] = std::move(activity);
  saved["lastVersion"] = optional_json(last_version);
  return core::dump_json(saved);
}

}  // namespace

// The "properties" key is left out entirely when there are none.
Json QueuedEvent::to_json() const {
  Json out = Json::object();
  out["event"] = event;
  out["at"] = at;
  if (properties) {
    Json p = Json::object();
    for (const auto& [key, value] : *properties) p[key] = value;
    out["properties"] = std::move(p);
  }
  return out;
}

// A null clock falls back to the system clock.
Analytics::Analytics(std::filesystem::path path, WallClock clock) : path_(std::move(path)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// Locked because set_clock may swap the clock from another thread.
std::chrono::system_clock::time_point Analytics::now() const {
  std::lock_guard lock(clock_mutex_);
  return clock_();
}

void Analytics::set_clock(WallClock clock) {
  std::lock_guard lock(clock_mutex_);
  clock_ = clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); });
}

// 90061 seconds is day 1 plus 3661 seconds, giving "1970-01-02T01:01:01Z".
std::string analytics_timestamp(std::chrono::system_clock::time_point time) {
  std::int64_t s = seconds_of(time);
  auto c = civil_from_days(s / 86400);
  std::int64_t rest = s % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, rest / 3600, rest % 3600 / 60,
                     rest % 60);
}

// Answers the day, ISO week and month keys in UTC. The ISO week belongs to the year of its
// Thursday. 2021-01-01 is day 18628; its weekday is (18628 + 3) % 7 = 4, a Friday. Its Thursday is
// day 18627, 2020-12-31. 2020-01-01 is day 18262, so the week is 1 + 365 / 7 = 53, giving
// "2020-W53".
std::array<std::string, 3> analytics_period_keys(std::chrono::system_clock::time_point time) {
  std::int64_t d = seconds_of(time) / 86400;
  auto c = civil_from_days(d);
  std::int64_t weekday = (d + 3) % 7;  // Monday 0; 1970-01-01 was a Thursday
  std::int64_t thursday = d - weekday + 3;
  std::int64_t iso_year = civil_from_days(thursday).year;
  std::int64_t week = 1 + (thursday - days_from_civil(iso_year, 1, 1)) / 7;
  return {fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day), fmt::format("{:04}-W{:02}", iso_year, week),
          fmt::format("{:04}-{:02}", c.year, c.month)};
}

namespace {

// The whole file under a temporary name, then renamed over the old one, so a reader never sees half of
// it. It is not flushed to the disk first: the queue is rewritten after every change, and waiting for the
// disk each time (the first start's save among them) would cost far more than the events are worth.
core::VoidResult write_replacing(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // Events are the user's own data: readable by the user alone.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::AppError::io_errno(errno));
  // The open mode applies only to a newly created file, so a temporary file left over from earlier
  // gets its mode forced here.
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;  // a leftover temporary file keeps its old mode
  while (error == 0 && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Loops over short writes and retries writes interrupted by a signal.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // A failing close also counts as a failed write.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  // On any failure the temporary file is removed and the old file stays as it was.
  if (error != 0) {
    ::unlink(tmp.c_str());
    return core::fail(core::AppError::io_errno(error));
  }
  return {};
}

}  // namespace

// The text is built under the state lock, and the file is written outside it under the save lock.
// Other threads can keep changing state during the disk write, and two saves never share the
// temporary file. A failed save is only logged.
void analytics_save(Analytics& a) {
  std::lock_guard save_lock(a.save_mutex_);
  std::string text;
  {
    std::lock_guard lock(a.state_mutex_);
    text = write_saved(a.queue_, a.activity_, a.last_version_);
  }
  if (auto written = write_replacing(a.path_, text); !written) {
    core::log_warn(kAnalyticsTarget, "analytics: not saved: {}", written.error().message);
  }
}

// No saved version means a first run with this file. If the store already has keys, this is an
// existing installation, counted as updated; otherwise it is an install, which records the install
// week and turns on activation, the gate for milestones. A changed version queues an update event
// with the previous version. The file is saved only when something changed.
std::shared_ptr<Analytics> analytics_open(const std::filesystem::path& file, const std::string& version,
                                          std::chrono::system_clock::time_point now, bool store_has_keys,
                                          WallClock clock) {
  Saved saved;
  if (auto text = core::read_file(file)) {
    if (auto read = read_saved(*text)) saved = std::move(*read);
  }
  auto analytics = std::make_shared<Analytics>(file, std::move(clock));
  std::string at = analytics_timestamp(now);
  bool changed = analytics->with_state(
      [&](std::deque<QueuedEvent>& queue, Activity& activity, std::optional<std::string>& last_version) {
        queue = std::move(saved.queue);
        activity = std::move(saved.activity);
        last_version = std::move(saved.last_version);
        if (!last_version) {
          if (store_has_keys) {
            // An installation from before the analytics file, or one whose file was lost.
            capped_append(queue, own_event("desktop_updated", at));
          } else {
            // An install week already in the file is kept.
            if (!activity.installed_week) activity.installed_week = analytics_period_keys(now)[1];
            activity.activation = true;
            capped_append(queue, own_event("desktop_installed", at));
          }
          last_version = version;
          return true;
        }
        if (*last_version != version) {
          capped_append(queue, own_event("desktop_updated", at, {{"previous_version", Json(*last_version)}}));
          last_version = version;
          return true;
        }
        return false;
      });
  if (changed) analytics_save(*analytics);
  return analytics;
}

// The clock, when given, also sets the time used for the opening events.
std::shared_ptr<Analytics> analytics_load(const std::filesystem::path& data_dir, const std::string& version,
                                          Store& store, WallClock clock) {
  auto now = clock ? clock() : std::chrono::system_clock::now();
  bool has_keys = store_has_keys(store);
  return analytics_open(data_dir / "analytics.json", version, now, has_keys, std::move(clock));
}

// Every event is validated before anything changes, so one bad event rejects the whole list and
// leaves the queue untouched. An empty list changes nothing and saves nothing.
core::VoidResult analytics_enqueue(Analytics& analytics, const std::vector<Tracked>& events,
                                   std::chrono::system_clock::time_point now) {
  std::string at = analytics_timestamp(now);
  std::vector<QueuedEvent> valid;
  valid.reserve(events.size());
  for (const auto& t : events) {
    auto e = validate(t, at);
    if (!e) return core::fail(e.error());
    valid.push_back(std::move(*e));
  }
  if (valid.empty()) return {};
  auto keys = analytics_period_keys(now);
  analytics.with_state([&](std::deque<QueuedEvent>& queue, Activity& activity, std::optional<std::string>&) {
    static constexpr std::array<std::string_view, 3> kPeriods = {"day", "week", "month"};
    std::array<std::optional<std::string>*, 3> stored = {&activity.day, &activity.week, &activity.month};
    // One "desktop_active" is queued for each period whose key moved; the very first batch, with
    // no keys stored, queues all three.
    for (size_t i = 0; i < 3; ++i) {
      if (*stored[i] == keys[i]) continue;
      Properties p = {{"period", Json(kPeriods[i])}};
      if (activity.installed_week) p["installed_week"] = *activity.installed_week;
      capped_append(queue, own_event("desktop_active", at, std::move(p)));
    }
    for (size_t i = 0; i < 3; ++i) *stored[i] = keys[i];

    for (auto& e : valid) {
      std::vector<QueuedEvent> prepared;
      for (const auto& m : kMilestones) {
        // A milestone is queued only after a fresh install (activation and an install week) and
        // only once, because it is recorded in `milestones`.
        if (e.event != m.event || !activity.activation || !activity.installed_week) continue;
        if (std::find(activity.milestones.begin(), activity.milestones.end(), m.milestone) !=
            activity.milestones.end()) {
          continue;
        }
        prepared.push_back(own_event(m.milestone, at, {{"installed_week", Json(*activity.installed_week)}}));
        activity.milestones.emplace_back(m.milestone);
      }
      // A feature is counted once per ISO week: two screenshots in 2020-W53 give one
      // "feature_used".
      for (auto feature : features_of(e)) {
        auto it = activity.features.find(std::string(feature));
        if (it != activity.features.end() && it->second == keys[1]) continue;
        activity.features[std::string(feature)] = keys[1];
        prepared.push_back(own_event("feature_used", at, {{"feature", Json(feature)}}));
      }
      // The derived events go into the queue just before the event that caused them.
      for (auto& p : prepared) capped_append(queue, std::move(p));
      capped_append(queue, std::move(e));
    }
  });
  analytics_save(analytics);
  return {};
}

// A max of 0 takes one event; anything above kAnalyticsBatch is capped. Taken events leave the
// file at once, so a caller whose send fails has to hand them back through analytics_restore.
std::vector<QueuedEvent> analytics_take(Analytics& analytics, std::uint64_t max) {
  std::uint64_t limit = max == 0 ? 1 : std::min<std::uint64_t>(max, kAnalyticsBatch);
  auto taken = analytics.with_state([&](std::deque<QueuedEvent>& queue, Activity&, std::optional<std::string>&) {
    auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(limit, queue.size()));
    std::vector<QueuedEvent> out(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.begin() + n));
    queue.erase(queue.begin(), queue.begin() + n);
    return out;
  });
  if (!taken.empty()) analytics_save(analytics);
  return taken;
}

void analytics_restore(Analytics& analytics, std::vector<QueuedEvent> events) {
  if (events.empty()) return;
  // At most one batch goes back, and it goes back in front of newer events. If the queue then
  // exceeds the cap, trimming from the front drops the restored events first.
  if (events.size() > kAnalyticsBatch) events.resize(kAnalyticsBatch);
  analytics.with_state([&](std::deque<QueuedEvent>& queue, Activity&, std::optional<std::string>&) {
    queue.insert(queue.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    while (queue.size() > kAnalyticsCap) queue.pop_front();
  });
  analytics_save(analytics);
}

// Does nothing when no Analytics state is registered. Properties that are not an object are
// ignored. A rejected event is dropped without an error. kAnalyticsQueued is emitted only after a
// successful enqueue.
void analytics_track_event(host::App& app, const std::string& event, const Json& properties) {
  auto analytics = app.states.try_get<Analytics>();
  if (!analytics) return;
  Tracked t{event, std::nullopt};
  if (properties.is_object()) {
    Properties p;
    for (auto it = properties.begin(); it != properties.end(); ++it) p[it.key()] = it.value();
    t.properties = std::move(p);
  }
  if (!analytics_enqueue(*analytics, {t}, analytics->now())) return;
  app.events().emit(kAnalyticsQueued, nullptr);
}

}  // namespace kestrovia::services

namespace kestrovia::core {

namespace {

// A missing or null "properties" reads as none; anything but an object is an error.
std::expected<std::optional<services::Properties>, std::string> decode_properties(const Json& v) {
  auto it = v.find("properties");
  if (it == v.end() || it->is_null()) return std::optional<services::Properties>();
  if (!it->is_object()) return std::unexpected(invalid_type(*it, "a map"));
  services::Properties p;
  for (auto m = it->begin(); m != it->end(); ++m) p[m.key()] = m.value();
  return std::optional<services::Properties>(std::move(p));
}

}  // namespace

// "event" is required; properties go through decode_properties, and the limits are left to
// validate.
std::expected<services::Tracked, std::string> JsonDecode<services::Tracked>::decode(const Json& v) {
  JsonObjectReader r(v, "Tracked");
  services::Tracked t;
  t.event = r.required<std::string>("event");
  if (!r.ok()) return std::unexpected(r.error());
  auto p = decode_properties(v);
  if (!p) return std::unexpected(p.error());
  t.properties = std::move(*p);
  return t;
}

// Both "event" and "at" are required; properties are optional, as in the saved file.
std::expected<services::QueuedEvent, std::string> JsonDecode<services::QueuedEvent>::decode(const Json& v) {
  JsonObjectReader r(v, "QueuedEvent");
  services::QueuedEvent e;
  e.event = r.required<std::string>("event");
  e.at = r.required<std::string>("at");
  if (!r.ok()) return std::unexpected(r.error());
  auto p = decode_properties(v);
  if (!p) return std::unexpected(p.error());
  e.properties = std::move(*p);
  return e;
}

}  // namespace kestrovia::core
