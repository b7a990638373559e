/*
 * Drives the settings window's OAuth commands through a TestApp. oauth_authorize opens the browser
 * on the sign-in URL with a loopback redirect_uri appended, then blocks until a callback arrives;
 * the test plays the browser with a raw socket. oauth_token posts a form to an allowed token
 * endpoint, which the endpoint map here points at a fake TLS server. That map is set for the whole
 * process, so the second test empties it again before it ends.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "oauth/loopback.h"
#include "publish/endpoints.h"
#include "support/eventually.h"
#include "support/fake_youtube.h"
#include "support/test_app.h"

namespace kestrovia::oauth {
namespace {

using namespace std::chrono_literals;
using kestrovia::testing::TestApp;

// Plays the browser: it sends one GET head, then reads until the server closes. When it returns,
// the callback has been answered and the redirect wait has ended.
void get(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    char buf[1024];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

// The port is known only from the URL the app asks the desktop to open, so the whole exchange is
// read back from there.
TEST(OAuthCommands, ASignInOpensTheBrowserWithTheLoopbackRedirectAndAnswersTheCallback) {
  TestApp app;
  ASSERT_TRUE(app.open("settings", "settings").ok);
  // The state must be long enough to pass check_authorize_url's random-state rule; the checks test
  // refuses 15 characters.
  const std::string state = "state-0123456789abcdef";
  // oauth_authorize does not return until the callback comes, so it runs on its own thread while
  // this thread acts as the browser.
  auto answer = std::async(std::launch::async, [&] {
    return app.call(
        "settings", "oauth_authorize",
        {{"url", "https://accounts.google.com/o/oauth2/v2/auth?client_id=c&state=" + state}, {"host", "localhost"}});
  });
  std::string opened;
  // Polls until the command has asked the virtual desktop to open a URL. Before that, the
  // listener's port is not yet known.
  kestrovia::testing::eventually([&] {
    auto urls = app.desktop().opened_urls();
    if (!urls.empty()) opened = urls.back();
    return !opened.empty();
  });
  ASSERT_FALSE(opened.empty());
  // The redirect is appended percent-encoded. With "...%3A49152%2F", stoi reads the digits after
  // the marker and stops at '%', giving 49152.
  const std::string marker = "&redirect_uri=http%3A%2F%2Flocalhost%3A";
  auto at = opened.find(marker);
  ASSERT_NE(at, std::string::npos) << opened;
  auto port = static_cast<std::uint16_t>(std::stoi(opened.substr(at + marker.size())));
  get(port, "/?code=abc&state=" + state);
  auto result = answer.get();
  ASSERT_TRUE(result.ok) << result.error_text();
  const std::string redirect = "http://localhost:" + std::to_string(port) + "/";
  // redirectUri is the bare loopback address with a trailing '/'. callbackUrl adds the exact
  // target the browser sent.
  EXPECT_EQ(result.value["redirectUri"], redirect);
  EXPECT_EQ(result.value["callbackUrl"], "http://localhost:" + std::to_string(port) + "/?code=abc&state=" + state);

  // Other windows get neither the sign-in nor the token exchange.
  auto refused =
      app.call("home", "oauth_token", {{"url", "https://oauth2.googleapis.com/token"}, {"form", Json::object()}});
  EXPECT_FALSE(refused.ok);
}

TEST(OAuthCommands, TheTokenExchangeGoesToTheAllowedEndpointAndReportsARefusal) {
  kestrovia::testing::TempDir certs;
  auto cert = kestrovia::testing::make_test_certificate(certs.path());
  // Without a certificate the fake TLS server cannot run.
  if (!cert) GTEST_SKIP() << "the openssl tool could not make a certificate";
  kestrovia::testing::FakeTokenServer token(*cert);
  ASSERT_TRUE(token.running());
  // Sends requests for the Google token host to the fake server and trusts its certificate.
  publish::endpoints::EndpointMap map;
  map.bases = {{"https://oauth2.googleapis.com", token.base()}};
  map.ca_file = cert->cert;
  publish::endpoints::set_endpoint_map(map);
  TestApp app;
  ASSERT_TRUE(app.open("settings", "settings").ok);
  auto ok =
      app.call("settings", "oauth_token",
               {{"url", "https://oauth2.googleapis.com/token"}, {"form", {{"code", "a b"}, {"grant_type", "x"}}}});
  ASSERT_TRUE(ok.ok) << ok.error_text();
  // The value is the token server's body, returned as one string.
  EXPECT_NE(ok.value.get<std::string>().find("\"access_token\":\"tok-1\""), std::string::npos);
  auto sent = token.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The form is url-encoded, so the space in "a b" travels as '+'.
  EXPECT_NE(sent[0].body.find("code=a+b"), std::string::npos);
  // The same endpoint with its host in capitals and https's own port is the same server.
  auto spelled = app.call("settings", "oauth_token",
                          {{"url", "https://OAuth2.googleapis.com:443/token"}, {"form", {{"code", "c"}}}});
  ASSERT_TRUE(spelled.ok) << spelled.error_text();
  // The second spelling reached the same fake server as a second request.
  EXPECT_EQ(token.requests().size(), 2u);

  // The next answer is a 400. The error text quotes both the status line and the body.
  token.queue({400, R"({"error":"invalid_grant"})", {}});
  auto refused =
      app.call("settings", "oauth_token", {{"url", "https://oauth2.googleapis.com/token"}, {"form", Json::object()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_text(), R"(sign-in refused (400 Bad Request): {"error":"invalid_grant"})");
  auto elsewhere =
      app.call("settings", "oauth_token", {{"url", "https://evil.example/token"}, {"form", Json::object()}});
  // A host outside the allowlist is refused with this message.
  EXPECT_EQ(elsewhere.error_text(), "not a token endpoint Kestrovia uses: https://evil.example/token");
  // Empties the process-wide map so later tests reach the real endpoints again.
  publish::endpoints::set_endpoint_map({});
}

}  // namespace
}  // namespace kestrovia::oauth
