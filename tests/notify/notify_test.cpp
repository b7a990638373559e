// Notices as the desktop's notification service receives them: category, sound, quiet delivery and the
// payload a click reads back.

#include <gtest/gtest.h>

#include "notify/notify.h"
#include "platform/virtual/virtual_notifications.h"
#include "page_api/flags.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::notify {
namespace {

// show() posts one notice and returns what the virtual service received. It fails the test unless
// exactly one request was added.
class NotifyShow : public ::testing::Test {
 protected:
  host::App& app() { return app_.application().app(); }
  platform::VirtualNotifications& service() { return app_.desktop().notifications(); }

  platform::Notification show(const Notice& notice) {
    auto before = service().posted().size();
    notify_show(app(), notice);
    auto posted = service().posted();
    EXPECT_EQ(posted.size(), before + 1);
    // An empty default lets the field checks run without crashing when nothing was posted.
    return posted.empty() ? platform::Notification{} : posted.back();
  }

  testing::TestApp app_;
};

TEST_F(NotifyShow, SetupInstallsTheThreeCategories) {
  // With a service present, setup turns NOTIFY_NATIVE on and installs the categories in a fixed
  // order: file with a show button, then two link categories with open.
  EXPECT_TRUE(page_api::shell_flags(app()).NOTIFY_NATIVE.get());
  auto categories = service().categories();
  ASSERT_EQ(categories.size(), 3u);
  EXPECT_EQ(categories[0].identifier, "file");
  EXPECT_EQ(categories[0].action, "show");
  EXPECT_EQ(categories[0].action_title, "Show in Folder");
  EXPECT_EQ(categories[1].identifier, "video");
  EXPECT_EQ(categories[1].action, "open");
  EXPECT_EQ(categories[1].action_title, "Open on YouTube");
  EXPECT_EQ(categories[2].identifier, "facebook");
  EXPECT_EQ(categories[2].action, "open");
  EXPECT_EQ(categories[2].action_title, "Open on Facebook");
}

TEST_F(NotifyShow, TheNoticeBecomesOneRequest) {
  struct Case {
    const char* name;
    Notice notice;
    std::optional<std::string> category;
    bool sound;
    std::string payload;
  };
  // Category follows the target. A file target gets file. Links on the facebook hosts get
  // facebook, and any other link gets video. Other targets get no category. The payload leaves out
  // origin when absent and quiet when false, and a studio target without a query writes at as
  // null. A path that is not UTF-8 still posts, with an empty payload.
  const Case cases[] = {
      {"a recording that stopped by itself",
       Notice{"Recording stopped", "The display went away. What was recorded is being saved.", std::nullopt,
              NoTarget{}, Tone::Failed},
       std::nullopt, true, R"({"target":{"to":"none"}})"},
      {"a saved file", Notice{"Recording saved", "rec.mp4", "studio", FileTarget{"/captures/rec.mp4"}, Tone::Done},
       "file", true, R"({"target":{"to":"file","at":"/captures/rec.mp4"},"origin":"studio"})"},
      {"a YouTube watch link", Notice{"Published", "", "studio", VideoTarget{"https://www.youtube.com/watch?v=x"}},
       "video", true, R"({"target":{"to":"video","at":"https://www.youtube.com/watch?v=x"},"origin":"studio"})"},
      {"a YouTube Studio link", Notice{"Published", "", std::nullopt, VideoTarget{"https://studio.youtube.com/video/x"}},
       "video", true, R"({"target":{"to":"video","at":"https://studio.youtube.com/video/x"}})"},
      {"a Facebook link", Notice{"Published", "", std::nullopt, VideoTarget{"https://www.facebook.com/watch/?v=1"}},
       "facebook", true, R"({"target":{"to":"video","at":"https://www.facebook.com/watch/?v=1"}})"},
      {"Facebook's scheduled posts",
       Notice{"Scheduled", "", std::nullopt,
              VideoTarget{"https://business.facebook.com/latest/posts/scheduled_posts?asset_id=1"}},
       "facebook", true,
       R"({"target":{"to":"video","at":"https://business.facebook.com/latest/posts/scheduled_posts?asset_id=1"}})"},
      {"any other link", Notice{"Published", "", std::nullopt, VideoTarget{"https://example.com/"}}, "video", true,
       R"({"target":{"to":"video","at":"https://example.com/"}})"},
      {"the studio without a query", Notice{"Failed", "", std::nullopt, StudioTarget{}, Tone::Failed}, std::nullopt,
       true, R"({"target":{"to":"studio","at":null}})"},
      {"a Settings section", Notice{"Signed out", "", std::nullopt, SettingsTarget{SettingsSection::Account}},
       std::nullopt, true, R"({"target":{"to":"settings","at":"account"}})"},
      {"a settings pane",
       Notice{"Auto-scroll needs Accessibility", "", std::nullopt, PaneTarget{NoticePane::Accessibility}, Tone::Info},
       std::nullopt, false, R"({"target":{"to":"pane","at":"accessibility"}})"},
      {"an origin that is not open", Notice{"Saved", "", "settings", NoTarget{}, Tone::Done}, std::nullopt, true,
       R"({"target":{"to":"none"},"origin":"settings"})"},
      {"a path that is not UTF-8", Notice{"Saved", "", std::nullopt, FileTarget{"/captures/\xff.mp4"}}, "file", true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = show(c.notice);
    EXPECT_EQ(n.title, c.notice.title);
    EXPECT_EQ(n.body, c.notice.body);
    EXPECT_EQ(n.category, c.category);
    EXPECT_EQ(n.sound, c.sound);
    // None is passive, since no posting window is in front.
    EXPECT_FALSE(n.passive);
    EXPECT_EQ(n.payload, c.payload);
  }
}

TEST_F(NotifyShow, ANoticeFromTheWindowInFrontIsQuiet) {
  // Opening, showing and focusing settings puts it in front. Its notices become passive and
  // silent, and are marked quiet in the payload, whatever the tone.
  ASSERT_TRUE(app_.open("settings", "settings").ok);
  ASSERT_TRUE(app_.host().show("settings"));
  ASSERT_TRUE(app_.host().set_focus("settings"));
  for (auto tone : {Tone::Done, Tone::Info}) {
    auto n = show(Notice{"Saved", "", "settings", SettingsTarget{SettingsSection::Cloud}, tone});
    EXPECT_TRUE(n.passive);
    EXPECT_FALSE(n.sound);
    EXPECT_EQ(n.payload, R"({"target":{"to":"settings","at":"cloud"},"origin":"settings","quiet":true})");
  }
  // Another window takes the focus: the same notice interrupts again.
  ASSERT_TRUE(app_.open("home", "home").ok);
  ASSERT_TRUE(app_.host().set_focus("home"));
  auto n = show(Notice{"Saved", "", "settings", NoTarget{}, Tone::Done});
  EXPECT_FALSE(n.passive);
  EXPECT_TRUE(n.sound);
  EXPECT_EQ(n.payload, R"({"target":{"to":"none"},"origin":"settings"})");
}

TEST_F(NotifyShow, ANoticeFromTheTrayIsQuietWhileThePanelShows) {
  ASSERT_TRUE(app_.open("tray", "tray").ok);
  ASSERT_TRUE(app_.host().show("tray"));
  ASSERT_TRUE(app_.open("home", "home").ok);
  ASSERT_TRUE(app_.host().set_focus("home"));  // the panel keeps showing without the focus
  // The tray counts as in front while shown, even without focus; hiding it restores normal
  // delivery.
  EXPECT_TRUE(show(Notice{"Copied", "", "tray"}).passive);
  ASSERT_TRUE(app_.host().hide("tray"));
  EXPECT_FALSE(show(Notice{"Copied", "", "tray"}).passive);
}

TEST_F(NotifyShow, EachRequestHasItsOwnIdentifier) {
  Notice notice{"Recording stopped", "Body", std::nullopt, NoTarget{}, Tone::Failed};
  auto a = show(notice);
  auto b = show(notice);
  EXPECT_NE(a.identifier, b.identifier);
  for (const auto& n : {a, b}) {
    // The checks cover length, the version digit's position and the character set, but not where
    // the hyphens fall.
    ASSERT_EQ(n.identifier.size(), 36u) << n.identifier;
    EXPECT_EQ(n.identifier[14], '4') << "a random (version 4) UUID";
    EXPECT_EQ(n.identifier.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
  EXPECT_EQ(service().shown().size(), 2u) << "notices never replace one another";
}

TEST_F(NotifyShow, ARefusalIsOnlyLogged) {
  testing::LogLines log;
  // A service failure posts nothing and logs one warning with the quoted title and the service's
  // reason.
  service().set_failure("notifications are turned off");
  notify_show(app(), Notice{"Recording stopped", "Body"});
  EXPECT_TRUE(service().posted().empty());
  EXPECT_EQ(log.count_line(R"([kestrovia_lib::notify::macos][WARN] notify: "Recording stopped" not shown: )"
                           R"(notifications are turned off)"),
            1u);
}

TEST(NotifyPlainRoute, WithoutAServiceNothingIsNativeAndNothingFails) {
  testing::LogLines log;
  testing::TestApp::Options options;
  // Without a notification service, the flag is set to false rather than left unset, and one info
  // line is logged. notify_show then posts nothing and does not fail.
  options.platform_setup = [](platform::Platform& p) { p.notifications = nullptr; };
  testing::TestApp app(options);
  auto& flags = page_api::shell_flags(app.application().app());
  EXPECT_TRUE(flags.NOTIFY_NATIVE.is_set());
  EXPECT_FALSE(flags.NOTIFY_NATIVE.get());
  EXPECT_EQ(log.count_line("[kestrovia_lib::notify][INFO] notify: no app bundle, so notifications go through the plugin"),
            1u);
  notify_show(app.application().app(), Notice{"Saved", "x"});
  EXPECT_TRUE(app.desktop().notifications().posted().empty());
}

TEST(NotifyPayload, ReadsBackWhatWasWrittenAndToleratesOrder) {
  // Each payload is written to text and read back. Target, origin and quiet must survive,
  // including an absent origin and a false quiet.
  const Payload written[] = {
      {NoTarget{}, std::nullopt, false},
      {FileTarget{"/a b/c.png"}, "studio", true},
      {VideoTarget{"https://www.youtube.com/x"}, "studio", false},
      {StudioTarget{"id=abc"}, std::nullopt, false},
      {StudioTarget{}, "home", false},
      {SettingsTarget{SettingsSection::Account}, "settings", true},
      {PaneTarget{NoticePane::Notifications}, std::nullopt, false},
  };
  for (const auto& p : written) {
    auto text = payload_text(p);
    auto read = read_payload(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->target, p.target) << text;
    EXPECT_EQ(read->origin, p.origin) << text;
    EXPECT_EQ(read->quiet, p.quiet) << text;
  }
  // Key order does not matter, and unknown keys such as extra are ignored.
  auto reordered = read_payload(R"({"quiet":true,"extra":1,"origin":"studio","target":{"at":"cloud","to":"settings"}})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->target, Target{SettingsTarget{SettingsSection::Cloud}});
  EXPECT_EQ(reordered->origin, "studio");
  EXPECT_TRUE(reordered->quiet);
  // Each of these is refused: empty text, a non-object, an object without target, a file target
  // without at, an unknown pane, an unknown target kind, and a target given as a plain string.
  for (const char* unreadable : {"", "[]", "{}", R"({"target":{"to":"file"}})", R"({"target":{"to":"pane","at":"x"}})",
                                 R"({"target":{"to":"elsewhere"}})", R"({"target":"none"})"}) {
    EXPECT_FALSE(read_payload(unreadable)) << unreadable;
  }
}

TEST(NotifyRules, StudioQueriesAndPublishLinks) {
  // 120 characters after id= is the longest accepted query; one more is refused.
  std::string longest = "id=" + std::string(120, 'a');
  // Letters of both cases, digits, percent, hyphen, dot and underscore are allowed after a
  // lowercase id=. At least one must follow, and slash, space and non-ASCII bytes are refused.
  for (const std::string& ok : {std::string("id=a"), std::string("id=AZaz09%-._"), longest}) {
    EXPECT_TRUE(notify_query_ok(ok)) << ok;
  }
  for (const std::string& bad :
       {std::string("id="), std::string("id= a"), longest + "a", std::string("x=abc"), std::string("ID=abc"),
        std::string("id=a/b"), std::string("id=\xc3\xa9")}) {
    EXPECT_FALSE(notify_query_ok(bad)) << bad;
  }
  // A publish link needs https and an exact known host. A host that merely begins with a known
  // name fails, and the business host passes only for its scheduled posts path.
  EXPECT_TRUE(is_publish_link("https://www.youtube.com/watch?v=1"));
  EXPECT_TRUE(is_publish_link("https://studio.youtube.com/video/1/edit"));
  EXPECT_TRUE(is_publish_link("https://www.facebook.com/watch/?v=1"));
  EXPECT_TRUE(is_publish_link("https://business.facebook.com/latest/posts/scheduled_posts?asset_id=1"));
  EXPECT_FALSE(is_publish_link("https://business.facebook.com/latest/posts/"));
  EXPECT_FALSE(is_publish_link("https://www.youtube.com.evil.example/"));
  EXPECT_FALSE(is_publish_link("http://www.youtube.com/watch?v=1"));
  // The app identifier becomes an id query; an empty one leaves the query off.
  EXPECT_EQ(notifications_settings_link("com.kestrovia.desktop"),
            "x-kestrovia-settings:notifications?id=com.kestrovia.desktop");
  EXPECT_EQ(notifications_settings_link(""), "x-kestrovia-settings:notifications");
}

}  // namespace
}  // namespace kestrovia::notify
