/*
 * Tests Facebook sign-in against a fake graph server, run inside a TestApp whose graph base the
 * fixture redirects there. The browser helper thread reads the state from the sign-in dialog
 * address the app opened, then calls the app's local redirect listener with a scripted query. The
 * tests cover turning a code into a long-lived token and a page account, the messages for a
 * refusal, an early cancel, a rejected app id and an unknown attempt, a second connect taking over
 * the redirect from the first, and keeping page tokens away from any window but settings.
 */
#include <httplib.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "publish/accounts.h"
#include "publish/endpoints.h"
#include "support/eventually.h"
#include "support/fake_graph_server.h"
#include "support/test_app.h"

namespace kestrovia::publish::testing {
namespace {

using kestrovia::testing::FakeGraphServer;
using kestrovia::testing::FakeGraphState;
using kestrovia::testing::TestApp;

// Sent unchanged as client_secret in the first token form.
constexpr const char* kSecret = "0123456789abcdef0123456789ABCDEF";

struct FacebookLoginFlow : ::testing::Test {
  FakeGraphServer graph;
  void SetUp() override {
    endpoints::EndpointMap map;
    map.bases = {{std::string(endpoints::kGraphBase), graph.base()}};
    endpoints::set_endpoint_map(map);
    graph.script([](FakeGraphState& s) {
      // The code c1 is exchanged for a short token, and the short token for a long one, which
      // makes two token requests.
      s.tokens = {{"c1", "short-tok"}, {"short-tok", "long-tok"}};
      // One Page with CREATE_CONTENT and its own token; it is expected back as account
      // "facebook:7".
      s.account_answers = {
          Json{{"data", {{{"id", "7"}, {"name", "Shop"}, {"tasks", {"CREATE_CONTENT"}}, {"access_token", "p7"}}}}}};
    });
  }
  // The endpoint map is reset so that the redirection ends with this test.
  void TearDown() override { endpoints::set_endpoint_map({}); }

  // The states of the login dialogs opened so far, in order.
  static std::vector<std::string> dialog_states(TestApp& app) {
    std::vector<std::string> states;
    for (const auto& url : app.desktop().opened_urls()) {
      auto at = url.find("&state=");
      if (url.find("/v25.0/dialog/oauth?") != std::string::npos && at != std::string::npos) {
        // The state is taken as the 36 characters after "&state=", which is 7 characters long.
        states.push_back(url.substr(at + 7, 36));
      }
    }
    return states;
  }

  // Plays the browser: waits for the `nth` login dialog's address, then follows its redirect with `query`
  // (where "{state}" stands for the state the dialog was given).
  static std::thread browser(TestApp& app, std::string query, std::size_t nth = 1) {
    // The thread holds `app` by reference, so every caller joins it before the TestApp goes out of
    // scope.
    return std::thread([&app, query, nth] {
      std::string state;
      // Waits up to 60 s for the nth dialog to be opened.
      kestrovia::testing::eventually(
          [&] {
            if (auto states = dialog_states(app); states.size() >= nth) state = states[nth - 1];
            return !state.empty();
          },
          std::chrono::seconds(60));
      std::string target = "/?" + query;
      // 7 is the length of "{state}".
      if (auto at = target.find("{state}"); at != std::string::npos) target.replace(at, 7, state);
      // This is the same port that the redirect_uri in the token form names.
      httplib::Client client("127.0.0.1", 53684);
      (void)client.Get(target.c_str());
    });
  }
};

TEST_F(FacebookLoginFlow, TheRedirectedCodeBecomesALongLivedTokenAndThePagesAnswerTheSettingsWindow) {
  TestApp app;
  ASSERT_TRUE(app.open("settings", "settings").ok);
  auto b = browser(app, "code=c1&state={state}");
  // facebook_connect returns only once the redirect arrives, which is why the browser thread is
  // started before the call.
  auto r =
      app.call("settings", "facebook_connect",
               {{"attemptId", "123e4567-e89b-12d3-a456-426614174000"}, {"appId", "12345"}, {"appSecret", kSecret}});
  b.join();
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0]["id"], "facebook:7");
  EXPECT_EQ(r.value[0]["name"], "Shop");
  EXPECT_EQ(r.value[0]["refreshToken"], facebook_grant_text({"long-tok", "p7", "12345"}));
  auto seen = graph.seen();
  ASSERT_EQ(seen.token_forms.size(), 2u);
  EXPECT_EQ(seen.token_forms[0], std::string("client_id=12345&client_secret=") + kSecret +
                                     "&redirect_uri=http%3A%2F%2Flocalhost%3A53684%2F&code=c1");
  // The requests after the exchange authorize with the long-lived token.
  EXPECT_EQ(seen.authorizations.back(), "Bearer long-tok");
}

TEST_F(FacebookLoginFlow, ARefusalInTheBrowserAndAnEarlyCancelGiveTheirSentences) {
  TestApp app;
  ASSERT_TRUE(app.open("settings", "settings").ok);
  // Instead of a code, the redirect carries an access_denied error.
  auto b = browser(app, "state={state}&error=access_denied");
  auto refused =
      app.call("settings", "facebook_connect",
               {{"attemptId", "123e4567-e89b-12d3-a456-426614174001"}, {"appId", "12345"}, {"appSecret", kSecret}});
  b.join();
  EXPECT_EQ(refused.error_text(), "Facebook sign-in was cancelled or permission was refused.");

  const std::string early = "123e4567-e89b-12d3-a456-426614174002";
  // A cancel stored before its connect starts makes that later connect end at once as cancelled.
  ASSERT_TRUE(app.call("settings", "facebook_cancel_connect", {{"attemptId", early}}).ok);
  auto cancelled =
      app.call("settings", "facebook_connect", {{"attemptId", early}, {"appId", "12345"}, {"appSecret", kSecret}});
  EXPECT_EQ(cancelled.error_text(), "Facebook sign-in was cancelled.");
  // Asked with app id "1234", the same call gives the sentence about saving the app's ID and
  // secret instead.
  auto bad =
      app.call("settings", "facebook_connect", {{"attemptId", early}, {"appId", "1234"}, {"appSecret", kSecret}});
  EXPECT_EQ(bad.error_text(), "Save the App ID and App secret from your own Meta app first.");
  // A cancel for an attempt id that was never started is refused.
  EXPECT_EQ(app.call("settings", "facebook_cancel_connect", {{"attemptId", "nope"}}).error_text(),
            "Invalid Facebook connection attempt.");
}

TEST_F(FacebookLoginFlow, ASecondConnectTakesTheRedirectOverFromTheFirst) {
  TestApp app;
  ASSERT_TRUE(app.open("settings", "settings").ok);
  auto first = std::async(std::launch::async, [&] {
    return app.call(
        "settings", "facebook_connect",
        {{"attemptId", "123e4567-e89b-12d3-a456-426614174010"}, {"appId", "12345"}, {"appSecret", kSecret}});
  });
  // The first attempt listens once its dialog is open.
  kestrovia::testing::eventually([&] { return !dialog_states(app).empty(); }, std::chrono::seconds(60));
  ASSERT_EQ(dialog_states(app).size(), 1u);
  // The browser answers the second dialog, using the state of the second attempt.
  auto b = browser(app, "code=c1&state={state}", 2);
  auto second =
      app.call("settings", "facebook_connect",
               {{"attemptId", "123e4567-e89b-12d3-a456-426614174011"}, {"appId", "12345"}, {"appSecret", kSecret}});
  b.join();
  // Taking over the redirect ends the first attempt as cancelled.
  EXPECT_EQ(first.get().error_text(), "Facebook sign-in was cancelled.");
  ASSERT_TRUE(second.ok) << second.error_text();
  ASSERT_EQ(second.value.size(), 1u);
  EXPECT_EQ(second.value[0]["id"], "facebook:7");
}

TEST_F(FacebookLoginFlow, OnlyTheSettingsWindowReceivesPageTokens) {
  TestApp app;
  ASSERT_TRUE(app.open("home", "home").ok);
  // Asking for known pages from the home window is refused with a sentence pointing to Settings.
  auto r = app.call("home", "facebook_known_pages", {{"appId", "12345"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_text(), "Facebook Pages are connected in Settings.");
}

}  // namespace
}  // namespace kestrovia::publish::testing
