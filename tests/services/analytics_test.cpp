/*
 * Tests the analytics queue: UTC timestamps and day, ISO-week and month keys, validation of caller
 * events, the activity, feature and milestone events queued ahead of them, the 200-event cap, the
 * file format, and what opening does with a new version or an unreadable file. Each fixture test
 * opens a queue file in its own temporary folder at a fixed time, feeds event lists through
 * analytics_enqueue at chosen times, and reads the queue back through with_state as compact
 * strings. Opening with fresh=false queues desktop_updated instead of desktop_installed.
 */
#include "services/analytics.h"

#include <gtest/gtest.h>

#include "support.h"
#include "support/test_app.h"

namespace kestrovia::services {
namespace {

using std::chrono::system_clock;
using testing::read_text;
using testing::write_text;

// A UTC time from its text, "2024-12-31T10:00:00Z".
system_clock::time_point at(const std::string& text) {
  // Zero-initialising tm leaves tm_isdst at 0, the Z is matched as a literal, and timegm reads the
  // fields as UTC, so the result does not depend on the machine's time zone.
  std::tm tm{};
  strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return system_clock::from_time_t(timegm(&tm));
}

// Only a JSON object becomes properties; the default null or any other value leaves them unset. An
// empty object gives an empty set, which still lists as a bare name, as the activity test shows
// for opened.
Tracked tracked(std::string event, Json properties = nullptr) {
  Tracked t{std::move(event), std::nullopt};
  if (properties.is_object()) {
    Properties p;
    for (auto it = properties.begin(); it != properties.end(); ++it) p[it.key()] = it.value();
    t.properties = std::move(p);
  }
  return t;
}

// "name" or "name{property=value,...}" for each queued event, for compact comparisons.
std::vector<std::string> names(Analytics& a) {
  // Only the queue is read. String values print without quotes and others through dump, so true
  // and "true" would print alike; the expectations below show properties in key order.
  return a.with_state([](std::deque<QueuedEvent>& q, Activity&, std::optional<std::string>&) {
    std::vector<std::string> out;
    for (const auto& e : q) {
      std::string s = e.event;
      if (e.properties) {
        s += "{";
        bool first = true;
        for (const auto& [k, v] : *e.properties) {
          s += (first ? "" : ",") + k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
          first = false;
        }
        s += "}";
      }
      out.push_back(s);
    }
    return out;
  });
}

// Fractions of a second are truncated, not rounded. The week key uses the ISO week-numbering year
// (2024-12-31 is 2025-W01, 2021-01-03 is 2020-W53) while the month keeps the calendar year, and a
// time before 1970 is clamped to the epoch in all four outputs.
TEST(AnalyticsTime, TimestampsAndPeriodKeysInUtc) {
  struct Case {
    std::string time, timestamp, day, week, month;
  };
  const std::vector<Case> cases = {
      {"2026-03-09T14:05:07Z", "2026-03-09T14:05:07Z", "2026-03-09", "2026-W11", "2026-03"},
      {"2024-12-31T23:59:59Z", "2024-12-31T23:59:59Z", "2024-12-31", "2025-W01", "2024-12"},
      {"2021-01-03T00:00:00Z", "2021-01-03T00:00:00Z", "2021-01-03", "2020-W53", "2021-01"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z", "2024-02-29", "2024-W09", "2024-02"},
      {"1969-07-20T20:17:40Z", "1970-01-01T00:00:00Z", "1970-01-01", "1970-W01", "1970-01"},
  };
  for (const auto& c : cases) {
    auto t = at(c.time) + std::chrono::milliseconds(999);  // the fraction is dropped
    EXPECT_EQ(analytics_timestamp(t), c.timestamp) << c.time;
    EXPECT_EQ(analytics_period_keys(t), (std::array<std::string, 3>{c.day, c.week, c.month})) << c.time;
  }
}

class AnalyticsQueue : public ::testing::Test {
 protected:
  // An installation that existed before analytics (the store held keys): no milestones.
  std::shared_ptr<Analytics> open(bool fresh = true, const std::string& version = "1.0.0") {
    // The fixed open time is stamped on the install or update event, as the file test shows with
    // desktop_installed at 08:00.
    return analytics_open(file_, version, at("2024-12-31T08:00:00Z"), !fresh);
  }
  std::string file_text() { return read_text(file_); }

  ::kestrovia::testing::TempDir dir_;
  // Declared after dir_ because members initialise in declaration order and this initializer reads
  // dir_.path().
  std::filesystem::path file_ = dir_.path() / "analytics.json";
};

// A list of one valid and one invalid event is refused whole with an Invalid error naming only the
// bad event; the queue keeps just the install event and the file stays byte-for-byte the same.
TEST_F(AnalyticsQueue, ValidationRefusesTheWholeListWithOneSentence) {
  auto a = open();
  std::string before = file_text();
  struct Case {
    Tracked event;
    std::string error;
  };
  Json twelve = Json::object(), thirteen;
  for (int i = 0; i < 12; ++i) twelve[fmt::format("p{}", i)] = i;
  thirteen = twelve;
  thirteen["p12"] = 12;
  const std::vector<Case> cases = {
      {tracked("Screenshot"), "not an event name: \"Screenshot\""},
      {tracked(""), "not an event name: \"\""},
      {tracked("tab\there"), "not an event name: \"tab\\there\""},
      {tracked(std::string(65, 'a')), "not an event name: \"" + std::string(65, 'a') + "\""},
      {tracked("feature_used"), "feature_used is counted by the app itself"},
      {tracked("desktop_active"), "desktop_active is counted by the app itself"},
      {tracked("x", thirteen), "too many properties"},
      {tracked("x", {{std::string(41, 'k'), 1}}), "not a property the app counts: " + std::string(41, 'k')},
      {tracked("x", {{"Upper", 1}}), "not a property the app counts: Upper"},
      {tracked("x", {{"n", nullptr}}), "not a property the app counts: n"},
      {tracked("x", {{"a", Json::array()}}), "not a property the app counts: a"},
      {tracked("x", {{"o", Json::object()}}), "not a property the app counts: o"},
      {tracked("x", {{"s", std::string(65, 's')}}), "not a property the app counts: s"},
  };
  for (const auto& c : cases) {
    auto r = analytics_enqueue(*a, {tracked("fine"), c.event}, at("2024-12-31T09:00:00Z"));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind, core::ErrorKind::Invalid);
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(names(*a), (std::vector<std::string>{"desktop_installed"}));
  EXPECT_EQ(file_text(), before);

  // The limits themselves pass: 12 properties, a 64-character string of multi-byte characters.
  std::string wide;
  // Each é is two bytes in UTF-8, so this 64-character string is 128 bytes; it passes while 65
  // single-byte characters fail, so the limit counts characters.
  for (int i = 0; i < 64; ++i) wide += "é";
  EXPECT_TRUE(analytics_enqueue(*a, {tracked("x", twelve), tracked("y", {{"s", wide}})}, at("2024-12-31T09:00:00Z")));
}

TEST_F(AnalyticsQueue, AnEmptyListChangesNothing) {
  auto a = open();
  std::filesystem::remove(file_);
  // The file was deleted after open, so its absence shows the empty list caused no write; the
  // single entry shows no activity events were added either.
  ASSERT_TRUE(analytics_enqueue(*a, {}, at("2024-12-31T09:00:00Z")));
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_EQ(names(*a).size(), 1u);
}

// Each enqueue queues a desktop_active, ahead of the caller's events, for each of its day, week
// and month keys that differs from the stored one. The 23:00 call adds none, 2025-01-01 changes
// day and month but not week, and the clock set back differs again in day and month from the
// 2025-01-01 keys. An empty properties object lists as plain opened.
TEST_F(AnalyticsQueue, ActivityIsCountedPerDayWeekAndMonth) {
  auto a = open(/*fresh=*/false);
  ASSERT_TRUE(analytics_enqueue(*a, {tracked("opened", Json::object())}, at("2024-12-31T09:00:00Z")));
  ASSERT_TRUE(analytics_enqueue(*a, {tracked("opened")}, at("2024-12-31T23:00:00Z")));
  // 2025-01-01 lies in the same ISO week as 2024-12-31.
  ASSERT_TRUE(analytics_enqueue(*a, {tracked("opened")}, at("2025-01-01T01:00:00Z")));
  // A clock set back: keys are compared for equality only.
  ASSERT_TRUE(analytics_enqueue(*a, {tracked("opened")}, at("2024-12-31T10:00:00Z")));
  EXPECT_EQ(names(*a), (std::vector<std::string>{
                           "desktop_updated",
                           "desktop_active{period=day}",
                           "desktop_active{period=week}",
                           "desktop_active{period=month}",
                           "opened",
                           "opened",
                           "desktop_active{period=day}",
                           "desktop_active{period=month}",
                           "opened",
                           "desktop_active{period=day}",
                           "desktop_active{period=month}",
                           "opened",
                       }));
}

// installed_week comes from the open time and is added to activity and milestone events. The first
// export queues first_export and feature_used for export, cloud_upload (from the dropbox
// destination) and captions, all before the export itself. The identical export an hour later adds
// nothing; in the third call only share_link is new, so its feature_used sits just before that
// export.
TEST_F(AnalyticsQueue, AFreshInstallationReportsMilestonesOnceAndFeaturesOncePerWeek) {
  auto a = open(/*fresh=*/true);
  auto export_event = tracked("export_completed", {{"destination", "dropbox"}, {"captions", true}});
  ASSERT_TRUE(analytics_enqueue(*a, {export_event}, at("2024-12-31T09:00:00Z")));
  ASSERT_TRUE(analytics_enqueue(*a, {export_event}, at("2024-12-31T10:00:00Z")));
  ASSERT_TRUE(analytics_enqueue(*a,
                                {tracked("ai_tool_called", {{"outcome", "error"}}),
                                 tracked("export_completed", {{"destination", "share_link"}, {"captions", "yes"}})},
                                at("2024-12-31T11:00:00Z")));
  const std::string w = "installed_week=2025-W01";
  EXPECT_EQ(names(*a), (std::vector<std::string>{
                           "desktop_installed",
                           "desktop_active{" + w + ",period=day}",
                           "desktop_active{" + w + ",period=week}",
                           "desktop_active{" + w + ",period=month}",
                           "first_export{" + w + "}",
                           "feature_used{feature=export}",
                           "feature_used{feature=cloud_upload}",
                           "feature_used{feature=captions}",
                           "export_completed{captions=true,destination=dropbox}",
                           "export_completed{captions=true,destination=dropbox}",
                           "ai_tool_called{outcome=error}",
                           "feature_used{feature=share_link}",
                           "export_completed{captions=yes,destination=share_link}",
                       }));
  // The next ISO week counts the features again, never the milestone.
  ASSERT_TRUE(analytics_enqueue(*a, {export_event}, at("2025-01-06T09:00:00Z")));
  // 2025-01-06 is the Monday that opens 2025-W02. Only the last four entries are compared, so
  // events queued earlier in this call are not checked.
  auto last = names(*a);
  EXPECT_EQ(std::vector<std::string>(last.end() - 4, last.end()),
            (std::vector<std::string>{"feature_used{feature=export}", "feature_used{feature=cloud_upload}",
                                      "feature_used{feature=captions}",
                                      "export_completed{captions=true,destination=dropbox}"}));
}

// The screenshot still yields its feature_used, but no first_screenshot milestone as in the file
// test's fresh installation.
TEST_F(AnalyticsQueue, AnOlderInstallationNeverReachesMilestones) {
  auto a = open(/*fresh=*/false);
  ASSERT_TRUE(analytics_enqueue(*a, {tracked("screenshot_captured")}, at("2024-12-31T09:00:00Z")));
  EXPECT_EQ(names(*a), (std::vector<std::string>{"desktop_updated", "desktop_active{period=day}",
                                                 "desktop_active{period=week}", "desktop_active{period=month}",
                                                 "feature_used{feature=screenshot}", "screenshot_captured"}));
}

TEST_F(AnalyticsQueue, TheQueueKeepsTheNewest200) {
  auto a = open(/*fresh=*/false);
  // The activity keys are set to those of 2024-12-31 so the next enqueue adds no activity events
  // and its one event pushes out e0.
  a->with_state([](std::deque<QueuedEvent>& q, Activity& activity, std::optional<std::string>&) {
    q.clear();
    for (int i = 0; i < 200; ++i) q.push_back({fmt::format("e{}", i), "t", std::nullopt});
    activity.day = "2024-12-31";
    activity.week = "2025-W01";
    activity.month = "2024-12";
  });
  ASSERT_TRUE(analytics_enqueue(*a, {tracked("one")}, at("2024-12-31T09:00:00Z")));
  auto n = names(*a);
  EXPECT_EQ(n.size(), 200u);
  EXPECT_EQ(n.front(), "e1");
  // Three activity events and two of the caller's onto a full queue drop the five oldest.
  ASSERT_TRUE(analytics_enqueue(*a, {tracked("two"), tracked("three")}, at("2025-02-03T09:00:00Z")));
  n = names(*a);
  EXPECT_EQ(n.size(), 200u);
  // e1..e199 plus one lose five from the front, leaving e6 first.
  EXPECT_EQ(n.front(), "e6");
  EXPECT_EQ(n.back(), "three");
}

// The file is compact JSON with queue, activity and lastVersion in that order; properties are
// written in key order with é kept and the quote escaped, and features maps each feature to the
// week it was counted. The file is 0600 and no .tmp sibling remains.
TEST_F(AnalyticsQueue, TheFileRecordsTheStateCompactly) {
  auto a = open(/*fresh=*/true);
  ASSERT_TRUE(
      analytics_enqueue(*a, {tracked("screenshot_captured", {{"b", 1.5}, {"a", "é\""}})}, at("2024-12-31T09:00:00Z")));
  const std::string text = file_text();
  EXPECT_TRUE(text.starts_with(R"({"queue":[{"event":"desktop_installed","at":"2024-12-31T08:00:00Z"},)")) << text;
  EXPECT_NE(
      text.find(R"({"event":"screenshot_captured","at":"2024-12-31T09:00:00Z","properties":{"a":"é\"","b":1.5}}],)"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("activity":{"day":"2024-12-31","week":"2025-W01","month":"2024-12","installedWeek":"2025-W01",)"
                R"("activation":true,"milestones":["first_screenshot"],"features":{"screenshot":"2025-W01"}},)"
                R"("lastVersion":"1.0.0"})"),
      std::string::npos)
      << text;
  EXPECT_EQ(testing::mode_of(file_), 0600u);
  EXPECT_FALSE(std::filesystem::exists(file_.string() + ".tmp"));
}

// The third open also passes fresh=true but, finding a file, queues desktop_updated with the
// previous version instead of a second desktop_installed.
TEST_F(AnalyticsQueue, LoadingRecordsInstallationsAndUpdates) {
  // First start of a fresh installation.
  EXPECT_EQ(names(*open(true, "1.0.0")), (std::vector<std::string>{"desktop_installed"}));
  // The same version again writes nothing: a marker in the file survives.
  std::string text = file_text();
  // Dropping the last character assumes the file ends with its closing brace and no newline.
  write_text(file_, text.substr(0, text.size() - 1) + ",\"marker\":1}");
  EXPECT_EQ(names(*open(true, "1.0.0")), (std::vector<std::string>{"desktop_installed"}));
  EXPECT_NE(file_text().find("marker"), std::string::npos);
  // A new version.
  EXPECT_EQ(names(*open(true, "1.1.0")),
            (std::vector<std::string>{"desktop_installed", "desktop_updated{previous_version=1.0.0}"}));
}

// Each broken file is dropped whole with no log line: though it names lastVersion 1.0.0, the queue
// restarts with only desktop_updated. The last file shows what is tolerated: unknown members are
// ignored, properties and activity.day may be null, and a matching lastVersion queues no update
// event, leaving only x.
TEST_F(AnalyticsQueue, AnUnreadableFileStartsOverSilently) {
  const std::vector<std::string> files = {
      R"({"queue":[{"event":"x"}],"lastVersion":"1.0.0"})",                    // an event without "at"
      R"({"queue":[],"lastVersion":"1.0.0","lastVersion":"1.0.0"})",           // a member twice
      R"({"queue":[],"activity":{"activation":null},"lastVersion":"1.0.0"})",  // null where not allowed
      R"({"queue":[],"lastVersion":"1.0.0"} x)",                               // trailing characters
      "{\"queue\":[],\"lastVersion\":\"1.0.0\xff\"}",                          // not UTF-8
  };
  for (const auto& f : files) {
    write_text(file_, f);
    testing::LogLines log;
    EXPECT_EQ(names(*open(false, "1.0.0")), (std::vector<std::string>{"desktop_updated"})) << f;
    EXPECT_EQ(log.count("analytics"), 0u) << f;
  }
  // Missing members and nulls where allowed read as their defaults.
  write_text(file_, R"({"queue":[{"event":"x","at":"t","properties":null,"extra":1}],"activity":{"day":null},)"
                    R"("lastVersion":"1.0.0","other":[]})");
  EXPECT_EQ(names(*open(false, "1.0.0")), (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace kestrovia::services
