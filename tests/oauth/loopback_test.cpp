#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "oauth/commands.h"
#include "oauth/loopback.h"

namespace kestrovia::oauth {
namespace {

using namespace std::chrono_literals;

// Sends one request head to 127.0.0.1:port and answers the whole response.
std::string ask(std::uint16_t port, const std::string& target, const std::string& method = "GET") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "no connection";
  }
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

const std::string kState = "0123456789abcdef";  // 16 bytes

TEST(OAuthLoopback, StrayAndForgedRequestsAreAnsweredAndOnlyTheRightRedirectEndsTheWait) {
  auto sockets = oauth_listen_loopback(0, "127.0.0.1");
  ASSERT_TRUE(sockets) << sockets.error().message;
  auto port = *sockets->port();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::async(std::launch::async, [&] {
    return oauth_serve_redirect(*sockets, kState, cancel, {.deadline = 20s, .pass_sleep = 5ms, .receive_timeout = 2s});
  });
  EXPECT_EQ(status_line(ask(port, "/favicon.ico")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(ask(port, "/cb?code=a&state=" + kState)), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(ask(port, "/?code=a&state=" + kState, "POST")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(ask(port, "/?state=" + kState)), "HTTP/1.1 404 Not Found");
  auto forged = ask(port, "/?code=a&state=wrong-state-value");
  EXPECT_EQ(status_line(forged), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(forged.find("This sign-in was not started by Kestrovia."), std::string::npos);
  EXPECT_EQ(status_line(ask(port, "/?code=a&state=" + kState + "&state=" + kState)), "HTTP/1.1 400 Bad Request");
  auto accepted = ask(port, "/?code=the-code&state=" + kState);
  EXPECT_EQ(status_line(accepted), "HTTP/1.1 200 OK");
  EXPECT_NE(accepted.find("<h1>Connected</h1>"), std::string::npos);
  EXPECT_NE(accepted.find("Cache-Control: no-store"), std::string::npos);
  auto target = waiting.get();
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(*target, "/?code=the-code&state=" + kState);
  sockets->close();
  EXPECT_EQ(ask(port, "/?code=x&state=" + kState), "no connection");
}

TEST(OAuthLoopback, AProviderRefusalEndsTheWaitWithItsTarget) {
  auto sockets = oauth_listen_loopback(0, "localhost");
  ASSERT_TRUE(sockets);
  auto port = *sockets->port();
  auto waiting = std::async(std::launch::async, [&] {
    return oauth_serve_redirect(*sockets, kState, nullptr, {.deadline = 20s, .pass_sleep = 5ms});
  });
  auto page = ask(port, "/?error=access_denied&state=" + kState);
  EXPECT_NE(page.find("Not connected"), std::string::npos);
  EXPECT_EQ(waiting.get().value_or(""), "/?error=access_denied&state=" + kState);
}

TEST(OAuthLoopback, ATakenPortIsRefusedAndAReplacedOrLateWaitEnds) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(holder, 1);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  auto refused = oauth_listen_loopback(port, "127.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "port " + std::to_string(port) + " is in use by another app, so the sign-in cannot come back");
  ::close(holder);

  // Another program on ::1 would receive a browser that resolves localhost there.
  int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_addr = in6addr_loopback;
  if (v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 && ::listen(v6, 1) == 0) {
    socklen_t l6 = sizeof b;
    ::getsockname(v6, reinterpret_cast<sockaddr*>(&b), &l6);
    EXPECT_FALSE(oauth_listen_loopback(ntohs(b.sin6_port), "localhost"));
  }
  if (v6 >= 0) ::close(v6);

  OAuthState state;
  auto first = oauth_replace_pending(state);
  auto sockets = oauth_listen_loopback(0, "127.0.0.1");
  ASSERT_TRUE(sockets);
  auto waiting = std::async(std::launch::async, [&] {
    return oauth_serve_redirect(*sockets, kState, first, {.deadline = 20s, .pass_sleep = 5ms});
  });
  auto second = oauth_replace_pending(state);
  EXPECT_EQ(waiting.get().error(), "the sign-in was replaced by another");
  EXPECT_FALSE(second->load());
  EXPECT_EQ(oauth_serve_redirect(*sockets, kState, second, {.deadline = 0ms}).error(),
            "the sign-in was not finished in time");
}

TEST(OAuthChecks, SignInPagesAndTokenEndpointsComeFromTheAllowlists) {
  const std::string good = "https://accounts.google.com/o/oauth2/v2/auth?client_id=c&state=" + kState;
  EXPECT_EQ(check_authorize_url(good, "localhost").value().expected_state, kState);
  struct Case {
    std::string url, host, error;
  };
  for (const auto& c : std::vector<Case>{
           {"http://accounts.google.com/?state=" + kState, "localhost", "not a sign-in page Kestrovia opens: "},
           {"https://x.accounts.google.com/?state=" + kState, "localhost", "not a sign-in page Kestrovia opens: "},
           {good + "&redirect_uri=http://evil", "localhost", "the redirect is Kestrovia's to choose"},
           {"https://accounts.google.com/?state=0123456789abcde", "localhost", "a sign-in needs a random state"},
           {good, "LOCALHOST", "not a loopback host: LOCALHOST"},
           {good, "::1", "not a loopback host: ::1"},
       }) {
    auto r = check_authorize_url(c.url, c.host);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
  EXPECT_EQ(with_redirect("https://a.b/p?x=1#f", "http://localhost:49152/"),
            "https://a.b/p?x=1&redirect_uri=http%3A%2F%2Flocalhost%3A49152%2F#f");
  // An allowed endpoint however it is spelled (host case, https's own port) names its plain address.
  struct Allowed {
    const char* url;
    const char* endpoint;
  };
  for (const auto& c : std::vector<Allowed>{
           {"https://login.microsoftonline.com/common/oauth2/v2.0/token",
            "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
           {"https://oauth2.googleapis.com/token", "https://oauth2.googleapis.com/token"},
           {"https://api.dropboxapi.com/oauth2/token", "https://api.dropboxapi.com/oauth2/token"},
           {"https://oauth2.googleapis.com:443/token", "https://oauth2.googleapis.com/token"},
           {"https://OAuth2.GoogleAPIs.com:0443/token", "https://oauth2.googleapis.com/token"},
           {"HTTPS://api.dropboxapi.com:/oauth2/token", "https://api.dropboxapi.com/oauth2/token"},
       }) {
    auto r = check_token_endpoint(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error().message;
    EXPECT_EQ(*r, c.endpoint) << c.url;
  }
  for (const char* url :
       {"https://login.microsoftonline.com/oauth2/v2.0/token",
        "https://login.microsoftonline.com/common/oauth2/v2.0/token?x=1", "http://oauth2.googleapis.com/token",
        "https://oauth2.googleapis.com/token/x", "https://oauth2.googleapis.com:8443/token",
        "http://oauth2.googleapis.com:443/token", "https://oauth2.googleapis.com:80/token"}) {
    EXPECT_FALSE(check_token_endpoint(url)) << url;
  }
}

}  // namespace
}  // namespace kestrovia::oauth
