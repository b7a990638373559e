/*
 * Tests the registry of the app's own windows and how it is handed to a running capture stream.
 * OwnWindows keeps one window number per label, and own_window_created adds only valid numbers to
 * the app's registry. own_windows_let_into_stream builds a content filter from the numbers
 * registered at that moment and passes it to an update callback that stands in for the stream. A
 * stream error, a stream that never answers and a display that is gone each come back as an error
 * and are logged.
 */
#include <gtest/gtest.h>

#include "capture/own_windows.h"
#include "capture/watchdog.h"
#include "capture_support.h"
#include "support/log_lines.h"

namespace kestrovia::capture::test {
namespace {

using platform::ContentFilter;

// Adding a label again drops its old entry and appends the new number, so entries stay in the
// order they were last added. Forgetting an unknown label changes nothing.
TEST(OwnWindowsRegistryTest, OneEntryPerLabelInOrder) {
  OwnWindows r;
  r.add("home", 5);
  r.add("settings", 6);
  r.add("studio", 7);
  r.add("settings", 9);  // built again: the new number, at the end
  EXPECT_EQ(r.entries(), (std::vector<OwnWindows::Entry>{{"home", 5}, {"studio", 7}, {"settings", 9}}));
  r.forget("home");
  r.forget("nothing");
  EXPECT_EQ(r.window_numbers(), (std::vector<std::int64_t>{7, 9}));
}

class OwnWindowsTest : public ::testing::Test {
 protected:
  OwnWindowsTest() : desktop_(small_desktop()), app_(with_desktop(desktop_)) {}

  host::App& app() { return app_.application().app(); }

  const TargetRef display_with_own_{TargetKind::Display, 1, std::nullopt, true};
  std::shared_ptr<VirtualDesktop> desktop_;
  testing::TestApp app_;
};

TEST_F(OwnWindowsTest, WindowsWithoutANumberAreLeftOut) {
  testing::LogLines log;
  auto& registry = own_windows(app());
  // Numbers of zero or below are refused with a warning logged on each call, and nothing enters
  // the registry.
  EXPECT_FALSE(own_window_created(app(), "settings", 0));
  EXPECT_FALSE(own_window_created(app(), "settings", -3));
  EXPECT_TRUE(registry.entries().empty());
  EXPECT_EQ(log.count_line("[kestrovia_lib::capture][WARN] capture: settings has no window number yet"), 2u);
  EXPECT_TRUE(own_window_created(app(), "studio", studio_number()));
  EXPECT_EQ(registry.window_numbers(), (std::vector<std::int64_t>{studio_number()}));
}

TEST_F(OwnWindowsTest, ARunningStreamGetsAFilterWithTheWindowsRegisteredNow) {
  testing::LogLines log;
  auto& registry = own_windows(app());
  std::vector<ContentFilter> handed;
  // The fake update records each filter and answers at once with no error, as a stream that took
  // it.
  auto update = [&handed](const ContentFilter& f, platform::CaptureCompletion<std::monostate> done) {
    handed.push_back(f);
    done(std::nullopt, std::nullopt);
  };
  ASSERT_TRUE(own_windows_let_into_stream(app(), display_with_own_, update));
  ASSERT_TRUE(own_window_created(app(), "studio", studio_number()));
  ASSERT_TRUE(own_windows_let_into_stream(app(), display_with_own_, update));
  ASSERT_EQ(handed.size(), 2u);
  // The first filter, built before any window was registered, excepts nothing; the second excepts
  // the studio window.
  EXPECT_TRUE(handed[0].excepted_windows.empty());
  EXPECT_EQ(handed[1].kind, ContentFilter::Kind::DisplayExcludingApplications);
  EXPECT_EQ(handed[1].excepted_windows, (std::vector<std::uint32_t>{studio_number()}));
  EXPECT_EQ(log.count_line("[kestrovia_lib::capture][INFO] capture: Kestrovia's windows taken into the recording"), 2u);

  // A window that closes leaves the next filter.
  registry.forget("studio");
  ASSERT_TRUE(own_windows_let_into_stream(app(), display_with_own_, update));
  EXPECT_TRUE(handed.back().excepted_windows.empty());
}

TEST_F(OwnWindowsTest, FailedUpdatesAreLoggedAndLeaveTheStreamAlone) {
  testing::LogLines log;
  ScopedCaptureWaits waits({std::chrono::milliseconds(300), std::chrono::milliseconds(2000)});
  own_windows(app()).add("studio", studio_number());
  // kept holds the completion without ever calling it, so that case waits until the 300 ms wait
  // set by ScopedCaptureWaits runs out.
  platform::CaptureCompletion<std::monostate> kept;  // a stream that never answers
  struct Case {
    std::function<void(platform::CaptureCompletion<std::monostate>)> answer;
    TargetRef target;
    std::string sentence;
  };
  const Case cases[] = {
      {[](auto done) { done(std::nullopt, "The stream is not running"); }, display_with_own_,
       "The stream is not running"},
      {[&kept](auto done) { kept = std::move(done); }, display_with_own_, std::string(kNotResponding)},
      {[](auto) { ADD_FAILURE() << "no filter for a display that is gone"; },
       {TargetKind::Display, 9, {}, true},
       "that display is no longer connected"},
  };
  // Each failure is returned as an error whose message is also logged once, after the common
  // warning prefix.
  for (const auto& c : cases) {
    auto r = own_windows_let_into_stream(app(), c.target, [&](const ContentFilter&, auto done) { c.answer(done); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.sentence);
    EXPECT_EQ(log.count_line("[kestrovia_lib::capture][WARN] capture: Kestrovia's new window could not be let into "
                             "the recording: " +
                             c.sentence),
              1u);
  }
  // The timeout case also logs its own warning, naming the 0.3 s wait set above.
  EXPECT_EQ(log.count_line("[kestrovia_lib::capture::macos][WARN] capture: letting Kestrovia's window into the "
                           "recording did not answer in 0.3s"),
            1u);
}

}  // namespace
}  // namespace kestrovia::capture::test
