#include <gtest/gtest.h>

#include "services/analytics.h"
#include "support.h"
#include "support/test_app.h"

namespace kestrovia::services {
namespace {

using ::kestrovia::testing::TestApp;

class AnalyticsCommands : public ::testing::Test {
 protected:
  // Each test starts with home open and a clock fixed at one instant, so every timestamp is
  // stable.
  AnalyticsCommands() {
    EXPECT_TRUE(app_.open("home", "home").ok);
    analytics().set_clock([] { return std::chrono::system_clock::from_time_t(1767225600); });  // 2026-01-01
  }

  // Dereferenced without a check, so the app must have registered an Analytics state.
  Analytics& analytics() { return *app_.application().app().states.try_get<Analytics>(); }
  std::filesystem::path file() { return app_.application().app().paths.data_dir / "analytics.json"; }

  // Replaces the queue with `n` plain events named e0, e1, ...
  void fill(int n, const std::string& prefix = "e") {
    // with_state hands over the queue, the activity and an optional string; only the queue is
    // touched here.
    analytics().with_state([&](std::deque<QueuedEvent>& q, Activity&, std::optional<std::string>&) {
      q.clear();
      for (int i = 0; i < n; ++i) q.push_back({prefix + std::to_string(i), "2026-01-01T00:00:00Z", std::nullopt});
    });
  }

  std::vector<std::string> queued() {
    return analytics().with_state([](std::deque<QueuedEvent>& q, Activity&, std::optional<std::string>&) {
      std::vector<std::string> out;
      for (const auto& e : q) out.push_back(e.event);
      return out;
    });
  }

  size_t announcements() {
    size_t n = 0;
    // Only announcements with a null payload count.
    for (const auto& e : app_.events("home")) n += e.name == "analytics://queued" && e.payload.is_null();
    return n;
  }

  ::kestrovia::testing::CallResult take(Json max) { return app_.call("home", "analytics_take", {{"max", max}}); }

  TestApp app_;
};

TEST_F(AnalyticsCommands, AFreshInstallationStartsWithItsInstalledEvent) {
  auto taken = take(25);
  ASSERT_TRUE(taken.ok);
  ASSERT_EQ(taken.value.size(), 1u);
  EXPECT_EQ(taken.value[0]["event"], "desktop_installed");
  EXPECT_EQ(taken.value[0].size(), 2u);  // event and at, no properties
  // Taking also empties the saved queue in the file.
  EXPECT_EQ(testing::plain(testing::read_text(file()))["queue"], testing::Plain::array());
}

TEST_F(AnalyticsCommands, TrackQueuesAndAnnounces) {
  fill(0);
  auto r = app_.call("home", "analytics_track",
                     {{"events", {{{"event", "studio_opened"}, {"properties", {{"b", 1}, {"a", true}}}, {"x", 1}}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, nullptr);
  // Tracking studio_opened also queued three desktop_active events and a feature_used before it,
  // and the unknown key x was accepted.
  EXPECT_EQ(queued(), (std::vector<std::string>{"desktop_active", "desktop_active", "desktop_active", "feature_used",
                                                "studio_opened"}));
  EXPECT_EQ(announcements(), 1u);

  // An empty list succeeds and is still announced; a list with one bad event queues nothing.
  ASSERT_TRUE(app_.call("home", "analytics_track", {{"events", Json::array()}}).ok);
  EXPECT_EQ(announcements(), 2u);
  // The whole list is checked before anything is queued, so the valid "fine" is not kept when
  // "Bad" fails.
  auto bad = app_.call("home", "analytics_track", {{"events", {{{"event", "fine"}}, {{"event", "Bad"}}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, (Json{{"kind", "invalid"}, {"message", "not an event name: \"Bad\""}}));
  EXPECT_EQ(queued().size(), 5u);
  EXPECT_EQ(announcements(), 2u);

  // A properties value that is not a map fails argument decoding, and the error names both the
  // argument and the command.
  auto refused = app_.call("home", "analytics_track", {{"events", {{{"event", "x"}, {"properties", 5}}}}});
  EXPECT_EQ(refused.error_text(),
            "invalid args `events` for command `analytics_track`: invalid type: integer `5`, expected a map");
}

TEST_F(AnalyticsCommands, TakeHandsOverTheOldestInBatches) {
  fill(0);
  auto empty = take(3);
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, Json::array());

  fill(5);
  auto two = take(2);
  ASSERT_TRUE(two.ok);
  EXPECT_EQ(two.value, (Json{{{"event", "e0"}, {"at", "2026-01-01T00:00:00Z"}},
                             {{"event", "e1"}, {"at", "2026-01-01T00:00:00Z"}}}));
  // The two taken events are gone from the file too.
  EXPECT_EQ(testing::plain(testing::read_text(file()))["queue"].size(), 3u);

  fill(40);
  // A max of 0 still hands over one event, and any max above 25 is capped at 25; after 1 + 25 of
  // 40 are taken, e26 is the oldest left.
  EXPECT_EQ(take(0).value.size(), 1u);
  EXPECT_EQ(take(1000).value.size(), 25u);
  EXPECT_EQ(queued().front(), "e26");

  // Negative, fractional and string values of max all fail argument decoding.
  for (Json bad : {Json(-1), Json(1.5), Json("2")}) {
    auto r = take(bad);
    EXPECT_FALSE(r.ok) << bad.dump();
    EXPECT_NE(r.error_text().find("invalid args `max` for command `analytics_take`"), std::string::npos);
  }
}

TEST_F(AnalyticsCommands, RestorePutsBatchesBackAtTheFront) {
  fill(30, "r");
  Json thirty = Json::array();
  for (int i = 0; i < 30; ++i)
    thirty.push_back({{"event", fmt::format("r{}", i)}, {"at", "t"}, {"properties", Json::object()}});
  fill(0);
  ASSERT_TRUE(app_.call("home", "analytics_restore", {{"events", thirty}}).ok);
  auto q = queued();
  // Restoring 30 onto an empty queue keeps only the first 25, r0 to r24.
  ASSERT_EQ(q.size(), 25u);
  EXPECT_EQ(q.back(), "r24");
  // Restored events come back unchanged, an empty properties object included.
  EXPECT_EQ(take(1).value[0], (Json{{"event", "r0"}, {"at", "t"}, {"properties", Json::object()}}));

  // 25 onto 190: the first 15 restored ones make room.
  fill(190);
  Json batch(thirty.begin(), thirty.begin() + 25);
  ASSERT_TRUE(app_.call("home", "analytics_restore", {{"events", batch}}).ok);
  q = queued();
  // The queue is capped at 200: 190 + 25 = 215, so r15 to r24 go in front and e0 lands at index
  // 10.
  ASSERT_EQ(q.size(), 200u);
  EXPECT_EQ(q.front(), "r15");
  EXPECT_EQ(q[10], "e0");

  // Take and restore give the same queue back.
  fill(30);
  auto before = queued();
  auto taken = take(25);
  ASSERT_TRUE(app_.call("home", "analytics_restore", {{"events", taken.value}}).ok);
  // Restoring a taken batch puts it back exactly where it was.
  EXPECT_EQ(queued(), before);

  // Nothing to restore writes nothing.
  std::filesystem::remove(file());
  ASSERT_TRUE(app_.call("home", "analytics_restore", {{"events", Json::array()}}).ok);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(AnalyticsCommands, TheApplicationsOwnEventsAreQuietAboutRefusals) {
  fill(0);
  auto& app = app_.application().app();
  // An application-side call with a properties value that is not an object queues the event with
  // no properties and still announces it.
  analytics_track_event(app, "ai_tool_called", Json::array({1, 2}));
  EXPECT_EQ(queued().back(), "ai_tool_called");
  EXPECT_FALSE(analytics().with_state([](auto& q, auto&, auto&) { return q.back().properties.has_value(); }));
  EXPECT_EQ(announcements(), 1u);

  auto size = queued().size();
  testing::LogLines log;
  // An invalid name is dropped with no announcement and no analytics log line.
  analytics_track_event(app, "Not Valid", nullptr);
  EXPECT_EQ(queued().size(), size);
  EXPECT_EQ(announcements(), 1u);
  EXPECT_EQ(log.count("analytics"), 0u);
}

}  // namespace
}  // namespace kestrovia::services
