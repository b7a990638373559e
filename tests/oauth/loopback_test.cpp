/*
 * Exercises the loopback server that receives the OAuth redirect. oauth_listen_loopback binds a
 * port (0 lets the system choose), and oauth_serve_redirect, run on an async thread, answers each
 * connection. It returns the target of the first GET to "/" that carries the expected state with a
 * code or an error. Raw-socket helpers play the browser, stray clients and idle connections.
 * Further cases cover reading a socket's owner from the kernel's TCP table, ending a wait through
 * the flag oauth_replace_pending hands out, and the allowlist checks on sign-in pages and token
 * endpoints.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "oauth/commands.h"
#include "oauth/loopback.h"

namespace kestrovia::oauth {
namespace {

using namespace std::chrono_literals;

// A connection to 127.0.0.1:port, or -1; answers wait at most `wait` for each read.
int connect_to(std::uint16_t port, std::chrono::seconds wait = 30s) {
  // SO_RCVTIMEO bounds every recv on this socket, so a server that never answers makes a read fail
  // after `wait` instead of hanging the test.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection closes the socket and gives -1; ask turns that into "no connection".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request head to 127.0.0.1:port and answers the whole response.
std::string ask(std::uint16_t port, const std::string& target, const std::string& method = "GET") {
  int fd = connect_to(port);
  // The sentinel string is what the closed-listener check compares against.
  if (fd < 0) return "no connection";
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Reads until the server closes or the read time-out passes, so `out` holds the whole response.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string status_line(const std::string& response) {
  // Gives the text before the first CRLF, or the whole response if there is none.
  return response.substr(0, response.find("\r\n"));
}

// Exactly 16 characters. check_authorize_url accepts this length and refuses the 15-character
// state in the checks below.
const std::string kState = "0123456789abcdef";  // 16 bytes

TEST(OAuthLoopback, StrayAndForgedRequestsAreAnsweredAndOnlyTheRightRedirectEndsTheWait) {
  auto sockets = oauth_listen_loopback(0, "127.0.0.1");
  ASSERT_TRUE(sockets) << sockets.error().message;
  auto port = *sockets->port();
  // The flag stays false here; a set flag would end the wait early.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::async(std::launch::async, [&] {
    // A 2s receive time-out per connection and a 20s deadline keep a stuck wait from outliving the
    // test.
    return oauth_serve_redirect(*sockets, kState, cancel, {.deadline = 20s, .pass_sleep = 5ms, .receive_timeout = 2s});
  });
  // Each of the next requests is answered with 404 and does not end the wait. The cases are: a
  // path other than "/", "/cb" even with the right state, a POST, and a redirect with no code.
  EXPECT_EQ(status_line(ask(port, "/favicon.ico")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(ask(port, "/cb?code=a&state=" + kState)), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(ask(port, "/?code=a&state=" + kState, "POST")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(ask(port, "/?state=" + kState)), "HTTP/1.1 404 Not Found");
  // A wrong state gets a 400 and a page saying the sign-in was not started here; the wait goes on.
  auto forged = ask(port, "/?code=a&state=wrong-state-value");
  EXPECT_EQ(status_line(forged), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(forged.find("This sign-in was not started by Kestrovia."), std::string::npos);
  // A state given twice is refused even though both copies match.
  EXPECT_EQ(status_line(ask(port, "/?code=a&state=" + kState + "&state=" + kState)), "HTTP/1.1 400 Bad Request");
  // Only this request ends the wait: it is a GET on "/" with a code and the exact state. It is
  // answered with a "Connected" page the browser must not cache.
  auto accepted = ask(port, "/?code=the-code&state=" + kState);
  EXPECT_EQ(status_line(accepted), "HTTP/1.1 200 OK");
  EXPECT_NE(accepted.find("<h1>Connected</h1>"), std::string::npos);
  EXPECT_NE(accepted.find("Cache-Control: no-store"), std::string::npos);
  // The wait returns the accepted request's target unchanged, with its query string.
  auto target = waiting.get();
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(*target, "/?code=the-code&state=" + kState);
  // Once the sockets are closed, nothing listens on the port any more.
  sockets->close();
  EXPECT_EQ(ask(port, "/?code=x&state=" + kState), "no connection");
}


// Sends a request head on a connection and answers whatever comes back until it closes (or the read
// time-out passes).
std::string send_head(int fd, const std::string& target) {
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Connections that say nothing used to be served one at a time, each until its read time-out: a dozen of
// them held the browser's redirect back for a minute.
TEST(OAuthLoopback, IdleConnectionsHoldTheRedirectBackNoLongerThanItTakesToAnswerIt) {
  auto sockets = oauth_listen_loopback(0, "127.0.0.1");
  ASSERT_TRUE(sockets);
  auto port = *sockets->port();
  // The 60s receive time-out is longer than the browser's 20s read time-out. If idle connections
  // each held the server for their time-out, the browser's read would fail first.
  auto waiting = std::async(std::launch::async, [&] {
    return oauth_serve_redirect(*sockets, kState, nullptr, {.deadline = 120s, .pass_sleep = 5ms, .receive_timeout = 60s});
  });
  std::vector<int> idle;
  // Twelve connections that send nothing are already queued before the browser connects.
  for (int i = 0; i < 12; ++i) idle.push_back(connect_to(port));
  int browser = connect_to(port, 20s);
  ASSERT_GE(browser, 0);
  // The browser gets its 200 while all twelve idle connections are still open.
  EXPECT_EQ(status_line(send_head(browser, "/?code=c&state=" + kState)), "HTTP/1.1 200 OK");
  ::close(browser);
  EXPECT_EQ(waiting.get().value_or(""), "/?code=c&state=" + kState);
  // The idle ones were closed with the wait.
  for (int fd : idle) {
    char c;
    // recv returning 0 is an orderly close by the server. A connection left open would instead
    // fail after connect_to's 30s read time-out.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
}

// Any user of the machine may connect to the loopback: another user's connection is closed unanswered,
// even one that carries the right redirect, and the wait goes on.
TEST(OAuthLoopback, ConnectionsOfAnotherUserAreClosedUnanswered) {
  // setuid and setgid to another user succeed only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  auto sockets = oauth_listen_loopback(0, "127.0.0.1");
  ASSERT_TRUE(sockets);
  auto port = *sockets->port();
  auto waiting = std::async(std::launch::async, [&] {
    return oauth_serve_redirect(*sockets, kState, nullptr, {.deadline = 120s, .pass_sleep = 5ms, .receive_timeout = 60s});
  });
  // The child, as nobody, exits 0 when its redirect was closed without a byte of answer.
  pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped first because after setuid the process may no longer change it. The
    // exit codes tell the parent what happened: 3 could not change user, 4 could not connect, 1
    // was answered, 0 closed with no answer. _exit leaves the parent's gtest state and buffers
    // untouched in the child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = connect_to(port);
    if (fd < 0) ::_exit(4);
    ::_exit(send_head(fd, "/?code=stolen&state=" + kState).empty() ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user's redirect was answered";
  // The owner's own redirect is still served and ends the wait, so the other user's attempt did
  // not end it.
  int browser = connect_to(port);
  EXPECT_EQ(status_line(send_head(browser, "/?code=mine&state=" + kState)), "HTTP/1.1 200 OK");
  ::close(browser);
  EXPECT_EQ(waiting.get().value_or(""), "/?code=mine&state=" + kState);
}

// The owner of a socket is found by both its ends in the kernel's table, IPv4 and IPv6 alike.
TEST(OAuthLoopback, TheOwnerOfASocketIsReadFromTheKernelsTable) {
  // Both tables use the kernel's text layout. Row 0 of v4 is a listening socket. Rows 1 and 2 are
  // the two ends of one connection, owned by uids 0 and 1001. The v6 table holds only one end of
  // its connection.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9C41 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
      "   1: 0100007F:9C41 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0\n"
      "   2: 0100007F:D3A2 0100007F:9C41 01 00000000:00000000 00:00000000 00000000  1001        0 3 1 0\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:D3A2 00000000000000000000000001000000:9C41 01 00000000:00000000 "
      "00:00000000 00000000   65534        0 4 1 0\n";
  struct Case {
    const std::string& table;
    std::string local, remote;
    std::optional<uid_t> owner;
  };
  // A row matches only when both its local and its remote column equal the pair given. The third
  // pair has no row. The fifth is the v6 pair reversed, which that table does not hold, so both
  // give nullopt.
  const Case cases[] = {
      {v4, "0100007F:D3A2", "0100007F:9C41", 1001},  // the peer's own end
      {v4, "0100007F:9C41", "0100007F:D3A2", 0},     // the accepted end, ours
      {v4, "0100007F:D3A3", "0100007F:9C41", std::nullopt},
      {v6, "00000000000000000000000001000000:D3A2", "00000000000000000000000001000000:9C41", 65534},
      {v6, "00000000000000000000000001000000:9C41", "00000000000000000000000001000000:D3A2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tcp_socket_owner(c.table, c.local, c.remote), c.owner) << c.local;
}

TEST(OAuthLoopback, AProviderRefusalEndsTheWaitWithItsTarget) {
  auto sockets = oauth_listen_loopback(0, "localhost");
  ASSERT_TRUE(sockets);
  auto port = *sockets->port();
  auto waiting = std::async(std::launch::async, [&] {
    return oauth_serve_redirect(*sockets, kState, nullptr, {.deadline = 20s, .pass_sleep = 5ms});
  });
  // A provider's error with the right state is not a failure of the wait. It returns the target
  // like a code would, and the browser is shown "Not connected".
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
  // The port is already held by the socket above, so listening on it fails with a message naming
  // the port.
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

  // oauth_replace_pending hands out a shared flag for the current sign-in. Making a second one
  // ends the wait that was given the first, with the "replaced" error, and the new flag starts
  // false.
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
  // A zero deadline ends the wait at once with the time-out error, even when nothing has been
  // cancelled.
  EXPECT_EQ(oauth_serve_redirect(*sockets, kState, second, {.deadline = 0ms}).error(),
            "the sign-in was not finished in time");
}

TEST(OAuthChecks, SignInPagesAndTokenEndpointsComeFromTheAllowlists) {
  const std::string good = "https://accounts.google.com/o/oauth2/v2/auth?client_id=c&state=" + kState;
  // A valid URL yields the state the loopback server must later expect.
  EXPECT_EQ(check_authorize_url(good, "localhost").value().expected_state, kState);
  struct Case {
    std::string url, host, error;
  };
  // Each case is refused with a message that starts with the given text. The cases are: plain
  // http, a subdomain of the allowed host, a URL that names its own redirect_uri, a 15-character
  // state, a host other than lowercase "localhost", and "::1".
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
  // with_redirect adds the encoded redirect_uri after the existing query and keeps the fragment
  // last.
  EXPECT_EQ(with_redirect("https://a.b/p?x=1#f", "http://localhost:49152/"),
            "https://a.b/p?x=1&redirect_uri=http%3A%2F%2Flocalhost%3A49152%2F#f");
  // An allowed endpoint however it is spelled (host case, https's own port) names its plain address.
  struct Allowed {
    const char* url;
    const char* endpoint;
  };
  // Matching ignores case in the scheme and host and accepts a port written as 443 (including
  // "0443") or left empty. The endpoint returned is always the plain lowercase form without a
  // port.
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
  // Refused: a different path, an added query, an extra path segment, plain http even on 443, and
  // any port other than https's own.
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
