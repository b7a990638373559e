#include <gtest/gtest.h>

#include "notify/notify.h"
#include "platform/virtual/virtual_notifications.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::notify {
namespace {

class NotifyShow : public ::testing::Test {
 protected:
  NotifyShow() : app_(options()) {}

  testing::TestApp::Options options() {
    testing::TestApp::Options o;
    o.platform_setup = [this](platform::Platform& p) { p.notifications = service_; };
    return o;
  }

  host::App& app() { return app_.application().app(); }

  std::shared_ptr<platform::VirtualNotifications> service_ = std::make_shared<platform::VirtualNotifications>();
  testing::TestApp app_;
};

TEST_F(NotifyShow, TheNoticeBecomesOneRequest) {
  struct Case {
    const char* name;
    Notice notice;
    std::optional<std::string> category;
    bool sound;
    bool passive;
    std::string payload;
  };
  const Case cases[] = {
      {"a recording that stopped by itself",
       Notice{"Recording stopped", "The display went away. What was recorded is being saved.", std::nullopt,
              std::nullopt, false, Tone::Failed},
       std::nullopt, true, false, R"({"target":{"to":"none"}})"},
      {"a saved file", Notice{"Recording saved", "rec.mp4", "studio", "/captures/rec.mp4", false, Tone::Done}, "file",
       true, false, R"({"target":{"to":"file","at":"/captures/rec.mp4"},"origin":"studio"})"},
      {"quiet", Notice{"Saved", "", "settings", std::nullopt, true, Tone::Done}, std::nullopt, false, true,
       R"({"target":{"to":"none"},"origin":"settings","quiet":true})"},
      {"info never sounds", Notice{"Hint", "", std::nullopt, std::nullopt, false, Tone::Info}, std::nullopt, false,
       false, R"({"target":{"to":"none"}})"},
      {"a path that is not UTF-8", Notice{"Saved", "", std::nullopt, "/captures/\xff.mp4", false, Tone::Done}, "file",
       true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = service_->posted().size();
    notify_show(app(), c.notice);
    auto posted = service_->posted();
    ASSERT_EQ(posted.size(), before + 1);
    const auto& n = posted.back();
    EXPECT_EQ(n.title, c.notice.title);
    EXPECT_EQ(n.body, c.notice.body);
    EXPECT_EQ(n.category, c.category);
    EXPECT_EQ(n.sound, c.sound);
    EXPECT_EQ(n.passive, c.passive);
    EXPECT_EQ(n.payload, c.payload);
  }
}

TEST_F(NotifyShow, EachRequestHasItsOwnIdentifier) {
  Notice notice{"Recording stopped", "Body", std::nullopt, std::nullopt, false, Tone::Failed};
  notify_show(app(), notice);
  notify_show(app(), notice);
  auto posted = service_->posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_NE(posted[0].identifier, posted[1].identifier);
  for (const auto& n : posted) {
    ASSERT_EQ(n.identifier.size(), 36u) << n.identifier;
    EXPECT_EQ(n.identifier[14], '4') << "a random (version 4) UUID";
    EXPECT_EQ(n.identifier.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

TEST_F(NotifyShow, ARefusalIsOnlyLogged) {
  testing::LogLines log;
  service_->set_failure("notifications are turned off");
  notify_show(app(), Notice{"Recording stopped", "Body"});
  EXPECT_TRUE(service_->posted().empty());
  EXPECT_EQ(log.count_line(
                R"([kestrovia_lib::notify][WARN] notify: "Recording stopped" not shown: notifications are turned off)"),
            1u);
}

}  // namespace
}  // namespace kestrovia::notify
