#include "host/gtk/loopback_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace kestrovia::host::gtk {
namespace {

// A body handed over piece by piece, as the media scheme streams a file.
class Pieces : public BodySource {
 public:
  explicit Pieces(std::string text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_.size(); }
  core::Result<std::size_t> read(char* buffer, std::size_t max) override {
    std::size_t n = std::min<std::size_t>({max, 3, text_.size() - at_});
    text_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_text(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Exactly n bytes, or fewer when the proxy ended the connection first.
std::string receive(int fd, std::size_t n) {
  std::string out;
  char chunk[512];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, chunk, std::min(sizeof(chunk), n - out.size()), 0);
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

std::string receive_all(int fd) {
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string socks_credential(std::string_view user, std::string_view password) {
  return bytes({1, static_cast<int>(user.size())}) + std::string(user) + bytes({static_cast<int>(password.size())}) +
         std::string(password);
}

std::string socks_connect(std::string_view host, int port = 80) {
  return bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + std::string(host) + bytes({port >> 8, port & 0xff});
}

// The proxy's answer to a connect: its reply code, or -1 when it ended the connection instead.
int connect_reply(int fd) {
  std::string reply = receive(fd, 10);
  return reply.size() == 10 && reply[0] == 5 ? static_cast<unsigned char>(reply[1]) : -1;
}

class LoopbackProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = proxy_.start();
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }

  // A connection as the web views open one: greeting, this run's credential, the scheme's host. -1 when the
  // proxy refused any step.
  int open_tunnel(std::string_view host = "media.localhost") {
    int fd = connect_to(port_);
    if (fd < 0) return -1;
    if (!send_text(fd, bytes({5, 1, 2})) || receive(fd, 2) != bytes({5, 2}) ||
        !send_text(fd, socks_credential(proxy_.user(), proxy_.password())) || receive(fd, 2) != bytes({1, 0}) ||
        !send_text(fd, socks_connect(host)) || connect_reply(fd) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // One request over a new connection; the whole answer as the proxy wrote it.
  std::string exchange(const std::string& request, std::string_view host = "media.localhost") {
    int fd = open_tunnel(host);
    if (fd < 0) return "refused";
    send_text(fd, request);
    std::string out = receive_all(fd);
    ::close(fd);
    return out;
  }

  std::vector<HttpRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::mutex mutex_;
  std::vector<HttpRequest> seen_;
  LoopbackProxy::Fetch fetch_ = [this](HttpRequest request, HttpResponder respond) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(request);
    }
    HttpResponse response{206, {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 0-9/20"}}, {}};
    response.stream = std::make_shared<Pieces>("0123456789");
    respond(std::move(response));
  };
  LoopbackProxy proxy_{fetch_, {"media"}};
  int port_ = 0;
};

TEST_F(LoopbackProxyTest, SchemeHostIsAnsweredByItsHandlerWithTheRange) {
  std::string answer = exchange(
      "GET /clip%20one.mp4?x=1 HTTP/1.1\r\nHost: media.localhost\r\n"
      "Range: bytes=0-9\r\nCookie: secret\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 206 Partial Content\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Range: bytes 0-9/20\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Length: 10\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n0123456789")) << answer;
  auto seen = this->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].url, "media://localhost/clip%20one.mp4?x=1");
  // Only what a ranged read needs is passed on.
  ASSERT_EQ(seen[0].headers.size(), 1u);
  EXPECT_EQ(seen[0].headers[0], (std::pair<std::string, std::string>{"Range", "bytes=0-9"}));

  std::string head = exchange("HEAD /a.mp4 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(head.ends_with("Content-Length: 10\r\nConnection: close\r\n\r\n")) << head;
  // The absolute form names the same host.
  EXPECT_TRUE(exchange("GET http://media.localhost/b.mp4 HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 206")) << head;
  EXPECT_EQ(this->seen().back().url, "media://localhost/b.mp4");
}

TEST_F(LoopbackProxyTest, EverythingElseIsRefusedWithoutReachingAHandler) {
  // Hosts other than the schemes' own are refused at the connect.
  const std::pair<std::string, int> hosts[] = {
      {"example.com", 2}, {"asset.localhost", 2}, {"media.localhost.example.com", 2}, {"localhost", 2}, {"", 2}};
  for (const auto& [host, code] : hosts) {
    int fd = connect_to(port_);
    ASSERT_TRUE(send_text(fd, bytes({5, 1, 2})));
    ASSERT_EQ(receive(fd, 2), bytes({5, 2}));
    ASSERT_TRUE(send_text(fd, socks_credential(proxy_.user(), proxy_.password())));
    ASSERT_EQ(receive(fd, 2), bytes({1, 0}));
    send_text(fd, socks_connect(host));
    EXPECT_EQ(connect_reply(fd), code) << host;
    ::close(fd);
  }
  {
    int fd = connect_to(port_);
    send_text(fd, bytes({5, 1, 2}) + socks_credential(proxy_.user(), proxy_.password()) +
                      socks_connect("media.localhost", 443));
    EXPECT_EQ(receive(fd, 4), bytes({5, 2, 1, 0}));
    EXPECT_EQ(connect_reply(fd), 2);
    ::close(fd);
  }
  // An address instead of a host name.
  {
    int fd = connect_to(port_);
    send_text(fd, bytes({5, 1, 2}) + socks_credential(proxy_.user(), proxy_.password()) +
                      bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
    EXPECT_EQ(receive(fd, 4), bytes({5, 2, 1, 0}));
    EXPECT_EQ(connect_reply(fd), 8);
    ::close(fd);
  }

  // Requests the tunnel carries that are not a plain read of a path.
  const std::pair<std::string, std::string> requests[] = {
      {"POST /a.mp4 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405"},
      {"CONNECT media.localhost:443 HTTP/1.1\r\n\r\n", "405"},
      {"GET http://example.com/a.mp4 HTTP/1.1\r\n\r\n", "400"},
      {"GET http://media.localhost.example.com/a HTTP/1.1\r\n\r\n", "400"},
      {"GET a.mp4 HTTP/1.1\r\n\r\n", "400"},
      {"GET /" + std::string(LoopbackProxy::kMaxHead + 10, 'a') + " HTTP/1.1\r\n\r\n", "400"},
  };
  for (const auto& [request, status] : requests) {
    SCOPED_TRACE(request.substr(0, 60));
    std::string answer = exchange(request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + status)) << answer.substr(0, 60);
  }
  EXPECT_TRUE(seen().empty());
}

// A process of the same user that does not have this run's credential (one in a sandbox that only lets it
// reach the loopback) gets nothing: no method without the password, nothing for a wrong one.
TEST_F(LoopbackProxyTest, AClientWithoutThisRunsCredentialIsRefused) {
  EXPECT_EQ(proxy_.user(), "kestrovia");
  EXPECT_EQ(proxy_.password().size(), 64u);
  EXPECT_EQ(proxy_.proxy_url(), fmt::format("socks5://kestrovia:{}@127.0.0.1:{}", proxy_.password(), port_));
  LoopbackProxy other(fetch_, {"media"});
  EXPECT_NE(other.password(), proxy_.password());

  {
    int fd = connect_to(port_);
    ASSERT_TRUE(send_text(fd, bytes({5, 1, 0})));
    EXPECT_EQ(receive_all(fd), bytes({5, 0xff}));
    ::close(fd);
  }
  std::string wrong = proxy_.password();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::pair<std::string, std::string> credentials[] = {
      {"kestrovia", wrong}, {"kestrovia", ""}, {"other", proxy_.password()}, {"kestrovia", proxy_.password() + "0"}};
  for (const auto& [user, password] : credentials) {
    SCOPED_TRACE(user + ":" + password);
    int fd = connect_to(port_);
    ASSERT_TRUE(send_text(fd, bytes({5, 1, 2})));
    ASSERT_EQ(receive(fd, 2), bytes({5, 2}));
    send_text(fd, socks_credential(user, password) + socks_connect("media.localhost") + "GET /a.mp4 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(receive_all(fd), bytes({1, 1}));
    ::close(fd);
  }
  // A plain HTTP proxy request, as any program would send one, is no greeting at all.
  {
    int fd = connect_to(port_);
    send_text(fd, "GET http://media.localhost/a.mp4 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(receive_all(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(seen().empty());
}

// Connections that never finish their greeting or their head hold no place a web view needs: far more of them
// than the proxy answers at once leave a real request answered at once.
TEST_F(LoopbackProxyTest, UnfinishedHeadsKeepNoRequestOut) {
  std::vector<int> idle;
  for (std::size_t i = 0; i < LoopbackProxy::kMaxConnections + 8; ++i) {
    int fd = -1;
    switch (i % 3) {
      case 0: fd = connect_to(port_); break;  // says nothing
      case 1:
        fd = connect_to(port_);
        send_text(fd, bytes({5, 1}));  // half a greeting
        break;
      case 2:
        fd = open_tunnel();  // greeted, and half a request head
        ASSERT_GE(fd, 0);
        send_text(fd, "GET /a.mp4 HTTP/1.1\r\nRange: by");
        break;
    }
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::string answer = exchange("GET /clip.mp4 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 206 Partial Content\r\n")) << answer.substr(0, 60);
  for (int fd : idle) ::close(fd);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].url, "media://localhost/clip.mp4");
}

// The greeting and the head have one deadline together: a client that sends a byte now and then is cut off at
// it, however often it sends.
TEST_F(LoopbackProxyTest, AHeadSentByteByByteIsCutOffAtTheDeadline) {
  LoopbackProxy quick(fetch_, {"media"}, std::chrono::milliseconds(300));
  auto port = quick.start();
  ASSERT_TRUE(port);
  int fd = connect_to(*port);
  ASSERT_GE(fd, 0);
  const std::string greeting =
      bytes({5, 1, 2}) + socks_credential(quick.user(), quick.password()) + socks_connect("media.localhost");
  ASSERT_TRUE(send_text(fd, greeting));
  ASSERT_EQ(receive(fd, 14), bytes({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  const auto started = std::chrono::steady_clock::now();
  const std::string head = "GET /a.mp4 HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
  bool cut_off = false;
  for (char c : head) {
    // The pace of a trickling client, not a wait for the proxy: the proxy's close shows in the next read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pollfd p{fd, POLLIN, 0};
    if (!send_text(fd, std::string(1, c)) || (::poll(&p, 1, 0) == 1 && receive_all(fd).empty())) {
      cut_off = true;
      break;
    }
  }
  EXPECT_TRUE(cut_off) << "the proxy still waited after "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                started)
                              .count()
                       << " ms";
  ::close(fd);
  EXPECT_TRUE(seen().empty());
}

TEST_F(LoopbackProxyTest, ConnectionsOfThisUserAreRecognised) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  sockaddr_in mine{};
  socklen_t length = sizeof(mine);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length);
  EXPECT_TRUE(loopback_peer_is_same_user(ntohs(mine.sin_port), port_));
  EXPECT_FALSE(loopback_peer_is_same_user(ntohs(mine.sin_port), port_ + 1 > 65535 ? 1 : port_ + 1));
  ::close(fd);
}

}  // namespace
}  // namespace kestrovia::host::gtk
