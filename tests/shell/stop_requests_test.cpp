#include "capture/stop_requests.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

using testing::TestApp;

// Counts the stop events recorded across all windows of the app.
size_t stop_events(TestApp& app) {
  size_t n = 0;
  for (const auto& e : app.events()) n += e.name == "recording://stop-requested";
  return n;
}

TEST(StopRequests, WithoutAPageThatDrivesTheRecordingTheStudioOpensToStopIt) {
  TestApp app;
  ASSERT_TRUE(app.open("home", "home").ok);
  auto answer = app.call("home", "recording_request_stop");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json(nullptr));
  auto studio = app.window("studio");
  ASSERT_TRUE(studio);
  EXPECT_EQ(studio->url, "kestrovia://localhost/index.html?stopRecording=1");
  EXPECT_EQ(stop_events(app), 0u);
}

TEST(StopRequests, AnOpenRecordingPageHasEveryWindowToldOnce) {
  for (std::vector<std::string> open : {std::vector<std::string>{"panel"}, {"recorder", "studio"}, {"studio"}}) {
    TestApp app;
    ASSERT_TRUE(app.open("home", "home").ok);
    for (const auto& label : open) ASSERT_TRUE(app.open(label, label).ok);
    ASSERT_TRUE(app.call("home", "recording_request_stop").ok);
    // Once per open window.
    EXPECT_EQ(stop_events(app), open.size() + 1);
    // The studio exists only when the test opened it itself, so the request opens no studio of its
    // own here.
    EXPECT_EQ(app.window("studio").has_value(), std::find(open.begin(), open.end(), "studio") != open.end());
  }
}

}  // namespace
}  // namespace kestrovia::shell
