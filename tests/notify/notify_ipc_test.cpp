// Notifications as a person meets them over the IPC socket: pages post them, the desktop lists them,
// a click on one (its body or its button) opens the file, link, window, Settings section or settings
// page it was about.

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "host/app_process.h"
#include "notify/notify.h"
#include "shell/shell_support.h"
#include "support/log_lines.h"

namespace kestrovia::notify {
namespace {

using testing::eventually;

class NotifyOverIpc : public ::testing::Test {
 protected:
  // app_ is built from options(), which reads socket_. This works because dir_ and socket_ are
  // declared, and so initialized, before app_ and client_.
  NotifyOverIpc() : app_(options()), client_(socket_) {
    // An opener of the desktop's settings that notes the address it is handed.
    auto opener = app_.home() / "opener";
    // The script appends its first argument and a newline to the noted file, so each opening adds
    // one line in order of arrival.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << noted_path().string() << "\"\n";
    ::chmod(opener.c_str(), 0755);
    app_.desktop().permissions().set_settings_opener(opener.string());
  }

  testing::TestApp::Options options() {
    testing::TestApp::Options o;
    o.ipc_path = socket_;
    return o;
  }

  host::App& app() { return app_.application().app(); }
  std::filesystem::path noted_path() { return app_.home() / "noted"; }
  // A missing file reads as empty, so noted() stays empty until the opener has run.
  std::string noted() { return core::read_file(noted_path()).value_or(""); }

  // Drops the id the socket echoes back, so answers compare against plain ok or err objects.
  Json host(Json request) {
    auto answer = client_.request(std::move(request));
    if (answer.is_object()) answer.erase("id");
    return answer;
  }
  // A clicked notification leaves this list.
  Json shown() { return host({{"host", "notifications"}})["ok"]; }

  // Shows a notice and answers its id as the desktop lists it.
  std::string post(const Notice& notice) {
    notify_show(app(), notice);
    auto list = shown();
    // The newest notice is taken as the last entry. An empty list gives an empty id.
    return list.empty() ? std::string() : list.back()["id"].get<std::string>();
  }
  Json click(const std::string& id, Json action = nullptr) {
    // A null action is a click on the body; a text names a button.
    return host({{"host", "notification"}, {"notification", id}, {"action", std::move(action)}});
  }
  bool window_open(const std::string& label) {
    // A click opens windows asynchronously, so this polls with eventually instead of checking
    // once.
    return eventually([&] { return app_.window(label).has_value(); });
  }
  std::vector<std::string> urls() { return app_.desktop().opened_urls(); }

  testing::TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "ipc.sock";
  testing::TestApp app_;
  testing::IpcClient client_;
};

TEST_F(NotifyOverIpc, APagePostsANoticeTheDesktopShows) {
  ASSERT_TRUE(client_.connected());
  ASSERT_TRUE(app_.open("settings", "settings").ok);
  // The outer args is the command's argument map; the inner args is the notice.
  auto posted = client_.request({{"label", "settings"},
                                 {"cmd", "notify_post"},
                                 {"args",
                                  {{"args",
                                    {{"title", "  Export done \n"},
                                     {"body", " clip.mp4 "},
                                     {"target", "studio"},
                                     {"tone", "done"},
                                     {"query", "id=clip_1.mp4"}}}}}});
  // The missing fallback tells an absent ok apart from ok set to null, which is the success
  // answer.
  EXPECT_EQ(posted.value("ok", Json("missing")), nullptr) << posted.dump();
  auto list = shown();
  ASSERT_EQ(list.size(), 1u);
  // Title and body come back with surrounding spaces and newlines trimmed.
  EXPECT_EQ(list[0]["title"], "Export done");
  EXPECT_EQ(list[0]["body"], "clip.mp4");
  EXPECT_EQ(list[0]["category"], nullptr);
  EXPECT_EQ(list[0]["sound"], true);
  // The payload holds the target kind, the query as at, and the posting window's label as origin.
  // A click reads this text back.
  EXPECT_EQ(list[0]["payload"], R"({"target":{"to":"studio","at":"id=clip_1.mp4"},"origin":"settings"})");

  // A click on it opens the studio with the capture, and it is no longer shown.
  EXPECT_EQ(click(list[0]["id"]), Json({{"ok", nullptr}}));
  ASSERT_TRUE(window_open("studio"));
  EXPECT_NE(app_.window("studio")->url.find("id=clip_1.mp4"), std::string::npos) << app_.window("studio")->url;
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(click(list[0]["id"])["err"], fmt::format("no such notification: {}", list[0]["id"].get<std::string>()));
}

TEST_F(NotifyOverIpc, PostRefusals) {
  std::string accents;
  // 80 repetitions of a two-byte sequence make 160 bytes. The title is still accepted, so the
  // limit counts characters, not bytes.
  for (int i = 0; i < 80; ++i) accents += "\xc3\xa9";
  std::string body240(240, 'b');
  struct Case {
    const char* name;
    Json args;
    std::optional<std::string> refusal;  // none: accepted
  };
  // Starts from a valid notice with target none and overrides only the fields a case names.
  auto with = [](Json changes) {
    Json a = {{"title", "T"}, {"body", ""}, {"target", "none"}, {"tone", "info"}};
    for (auto& [k, v] : changes.items()) a[k] = v;
    return a;
  };
  // Each case sits on a limit. Spaces only trim to an empty title. 81 characters is one over. A
  // 241-character body ending in a space is refused, so body length is measured before the
  // trimming seen in the first test. Only the studio takes a non-null query, and it must be id=
  // followed by 1 to 120 allowed characters.
  const Case cases[] = {
      {"spaces only", with({{"title", "   "}}), "a notification title is 1\u201380 characters"},
      {"80 characters outside ASCII", with({{"title", accents}}), std::nullopt},
      {"81 characters", with({{"title", accents + "e"}}), "a notification title is 1\u201380 characters"},
      {"a body of 240", with({{"body", body240}}), std::nullopt},
      {"a body of 241 ending in a space", with({{"body", body240 + " "}}), "a notification body is at most 240 characters"},
      {"none with a null query", with({{"query", nullptr}}), std::nullopt},
      {"settings with a valid query", with({{"target", "settings:cloud"}, {"query", "id=a"}}),
       "only the studio takes a query"},
      {"studio with letters, digits, dot and underscore", with({{"target", "studio"}, {"query", "id=a.b_9"}}),
       std::nullopt},
      {"studio with id= alone", with({{"target", "studio"}, {"query", "id="}}), "a studio query is `id=` and a capture id"},
      {"studio with a space", with({{"target", "studio"}, {"query", "id= a"}}), "a studio query is `id=` and a capture id"},
      {"studio with a long query", with({{"target", "studio"}, {"query", "id=" + std::string(121, 'a')}}),
       "a studio query is `id=` and a capture id"},
      {"studio without id=", with({{"target", "studio"}, {"query", "ab=c"}}), "a studio query is `id=` and a capture id"},
  };
  ASSERT_TRUE(app_.open("settings", "settings").ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing list sizes shows a refusal adds nothing.
    auto before = shown().size();
    auto r = app_.call("settings", "notify_post", {{"args", c.args}});
    if (!c.refusal) {
      EXPECT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(shown().size(), before + 1);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, (Json{{"kind", "invalid"}, {"message", *c.refusal}}));
      EXPECT_EQ(shown().size(), before) << "nothing is shown after a refusal";
    }
  }
  // The argument reader's own refusals.
  auto wrong_word = app_.call("settings", "notify_post", {{"args", with({{"tone", "loud"}})}});
  EXPECT_EQ(wrong_word.value, "invalid args `args` for command `notify_post`: unknown variant `loud`, expected one of "
                              "`done`, `failed` or `info`");
  Json missing = with({});
  missing.erase("body");
  EXPECT_EQ(app_.call("settings", "notify_post", {{"args", missing}}).value,
            "invalid args `args` for command `notify_post`: missing field `body`");
}

TEST_F(NotifyOverIpc, ClicksOnFileNotices) {
  auto file = app_.home() / "Screenshot 1.png";
  std::ofstream(file) << "png";
  // The body and the "Show in Folder" button lead to the same place.
  for (Json action : {Json(nullptr), Json("show")}) {
    auto id = post(Notice{"Screenshot saved", "Screenshot 1.png", "studio", FileTarget{file}});
    EXPECT_EQ(click(id, action), Json({{"ok", nullptr}}));
    auto folder = "file://" + app_.home().string();
    EXPECT_TRUE(eventually([&] { return std::ranges::count(urls(), folder) == (action.is_null() ? 1 : 2); }))
        << Json(urls()).dump();
  }
  // Revealing the file never opened the origin window.
  EXPECT_FALSE(app_.window("studio"));
  // A button the notice does not have cannot be clicked.
  auto id = post(Notice{"Screenshot saved", "", std::nullopt, FileTarget{file}});
  EXPECT_EQ(click(id, "open")["err"], "the notification has no action open");

  // The file is gone: the window the notice came from opens instead.
  std::filesystem::remove(file);
  auto gone = post(Notice{"Screenshot saved", "", "studio", FileTarget{file}});
  click(gone);
  EXPECT_TRUE(window_open("studio"));
  // A folder is not revealed either. With no origin, the fallback is home.
  auto no_origin = post(Notice{"Screenshot saved", "", std::nullopt, FileTarget{app_.home()}});  // a folder
  click(no_origin);
  EXPECT_TRUE(window_open("home"));
  // Neither fallback added a URL to the two from the loop.
  EXPECT_EQ(urls().size(), 2u);
}

TEST_F(NotifyOverIpc, ClicksOnLinksWindowsAndSettings) {
  // Only a publish link reaches the browser; any other opens the origin's window.
  click(post(Notice{"Published", "", "studio", VideoTarget{"https://www.facebook.com/watch/?v=9"}}), "open");
  EXPECT_TRUE(eventually([&] { return urls() == std::vector<std::string>{"https://www.facebook.com/watch/?v=9"}; }));
  click(post(Notice{"Published", "", "settings", VideoTarget{"https://example.com/watch"}}));
  EXPECT_TRUE(window_open("settings"));
  EXPECT_EQ(urls().size(), 1u);
  // Settings is closed so the next click can be seen opening it.
  ASSERT_TRUE(app_.host().destroy("settings"));

  // A Settings section is chosen in the store, which tells the windows, and the Settings window opens.
  ASSERT_TRUE(app_.open("recorder", "recorder").ok);
  // The section is written under a fixed store key, and the change event reaches the other window,
  // recorder.
  click(post(Notice{"Signed out", "", std::nullopt, SettingsTarget{SettingsSection::Account}}));
  ASSERT_TRUE(window_open("settings"));
  auto stored = app_.call("settings", "store_get", {{"keys", {"kestrovia_settings_section"}}});
  EXPECT_EQ(stored.value, (Json{{"kestrovia_settings_section", "account"}}));
  EXPECT_TRUE(app_.wait_for_event("recorder", "store://changed"));

  // The desktop's settings pages go through the settings opener.
  click(post(Notice{"Allow notifications", "", std::nullopt, PaneTarget{NoticePane::Notifications}}));
  click(post(Notice{"Auto-scroll needs Accessibility", "", std::nullopt, PaneTarget{NoticePane::Accessibility}}));
  EXPECT_TRUE(eventually([&] {
    return noted() ==
           "x-kestrovia-settings:notifications?id=com.kestrovia.desktop\n"
           "x-kestrovia-settings:privacy?Privacy_Accessibility\n" ||
           noted() ==
           "x-kestrovia-settings:privacy?Privacy_Accessibility\n"
           "x-kestrovia-settings:notifications?id=com.kestrovia.desktop\n";
  })) << noted();
}

TEST_F(NotifyOverIpc, AStudioQueryThatFailsTheRuleOpensTheStudioPlain) {
  // A query that fails notify_query_ok is dropped at click time rather than refused. The studio
  // opens with no id= in its URL.
  click(post(Notice{"Failed", "", std::nullopt, StudioTarget{"id=a b"}}));
  ASSERT_TRUE(window_open("studio"));
  EXPECT_EQ(app_.window("studio")->url.find("id="), std::string::npos) << app_.window("studio")->url;
}

TEST_F(NotifyOverIpc, ANotificationWithNothingReadableOpensHome) {
  testing::LogLines log;
  // What a notice with a path that cannot travel as text carries.
  click(post(Notice{"Saved", "", "studio", FileTarget{"/tmp/\xff.png"}}));
  EXPECT_TRUE(window_open("home"));
  EXPECT_TRUE(eventually([&] {
    return log.count_line("[kestrovia_lib::notify][WARN] notify: a clicked notification carried nothing readable") == 1;
  }));
}

TEST_F(NotifyOverIpc, PermissionAndSettingsCommands) {
  ASSERT_TRUE(app_.open("home", "home").ok);
  auto& service = app_.desktop().notifications();
  // Service states map to page words: NotDetermined to notDetermined, Denied to denied, Authorized
  // to granted.
  service.set_authorization(platform::NotificationAuthorization::NotDetermined);
  EXPECT_EQ(app_.call("home", "notify_permission").value, "notDetermined");
  service.set_request_answer(platform::NotificationAuthorization::Denied);
  // The request prompts once and answers its outcome, which permission then reports.
  EXPECT_EQ(app_.call("home", "notify_request").value, "denied");
  EXPECT_EQ(service.prompts(), 1);
  EXPECT_EQ(app_.call("home", "notify_permission").value, "denied");
  service.set_authorization(platform::NotificationAuthorization::Authorized);
  EXPECT_EQ(app_.call("home", "notify_permission").value, "granted");

  testing::LogLines log;
  // A silent service still answers granted here, with one warning logged.
  service.set_silent(true);
  EXPECT_EQ(app_.call("home", "notify_permission").value, "granted");
  EXPECT_EQ(log.count_line("[kestrovia_lib::notify::macos][WARN] notify: macOS did not say whether notifications are "
                           "allowed"),
            1u);

  // Opening notification settings uses the same opener, with the app identifier in the link.
  EXPECT_EQ(app_.call("home", "notify_open_settings").value, nullptr);
  EXPECT_EQ(noted(), "x-kestrovia-settings:notifications?id=com.kestrovia.desktop\n");
}

TEST_F(NotifyOverIpc, TheRequestsOwnIdCanNameTheNotification) {
  auto id = post(Notice{"Hint", "", std::nullopt, NoTarget{}, Tone::Info});
  // The notice is named by the request's own id field instead of notification. Raw text is sent
  // because host() would strip the echoed id.
  ASSERT_TRUE(client_.send_text(Json({{"host", "notification"}, {"id", id}, {"action", nullptr}}).dump() + "\n"));
  // Waits up to ten seconds for the answer.
  auto answer = client_.next_answer(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"id", id}, {"ok", nullptr}}));
  EXPECT_TRUE(window_open("home"));
}

TEST_F(NotifyOverIpc, MalformedRequests) {
  // Type errors are reported as malformed before any lookup. The first message calls the field id,
  // the name it can also be sent under.
  EXPECT_EQ(host({{"host", "notification"}, {"notification", 3}}),
            Json({{"err", "malformed request: `id` is not a text"}}));
  EXPECT_EQ(host({{"host", "notification"}, {"notification", "x"}, {"action", 1}}),
            Json({{"err", "malformed request: `action` is not a text or null"}}));
  // An absent action reads as null, so the request reaches the lookup and fails only on the
  // unknown id.
  EXPECT_EQ(host({{"host", "notification"}, {"notification", "x"}}), Json({{"err", "no such notification: x"}}));
}

}  // namespace
}  // namespace kestrovia::notify
