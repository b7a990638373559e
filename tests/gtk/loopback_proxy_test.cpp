#include "host/gtk/loopback_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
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

class LoopbackProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = proxy_.start();
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }

  // One request over a new connection; the whole answer as the proxy wrote it.
  std::string exchange(const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return "connect failed";
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

  std::vector<HttpRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::mutex mutex_;
  std::vector<HttpRequest> seen_;
  LoopbackProxy proxy_{
      [this](HttpRequest request, HttpResponder respond) {
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(request);
        }
        HttpResponse response{206, {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 0-9/20"}}, {}};
        response.stream = std::make_shared<Pieces>("0123456789");
        respond(std::move(response));
      },
      {"media"}};
  int port_ = 0;
};

TEST_F(LoopbackProxyTest, SchemeHostIsAnsweredByItsHandlerWithTheRange) {
  std::string answer = exchange(
      "GET http://media.localhost/clip%20one.mp4?x=1 HTTP/1.1\r\nHost: media.localhost\r\n"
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

  std::string head = exchange("HEAD http://media.localhost/a.mp4 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(head.ends_with("Content-Length: 10\r\nConnection: close\r\n\r\n")) << head;
}

TEST_F(LoopbackProxyTest, EverythingElseIsRefusedWithoutReachingAHandler) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET http://example.com/ HTTP/1.1\r\n\r\n", "502"},
      {"GET http://asset.localhost/etc/passwd HTTP/1.1\r\n\r\n", "502"},
      {"GET http://media.localhost.example.com/a HTTP/1.1\r\n\r\n", "502"},
      {"POST http://media.localhost/a.mp4 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405"},
      {"CONNECT media.localhost:443 HTTP/1.1\r\n\r\n", "405"},
      {"GET /a.mp4 HTTP/1.1\r\nHost: media.localhost\r\n\r\n", "400"},
      {"GET http://media.localhost/" + std::string(LoopbackProxy::kMaxHead + 10, 'a') + " HTTP/1.1\r\n\r\n", "400"},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 60));
    EXPECT_TRUE(exchange(request).starts_with("HTTP/1.1 " + status)) << exchange(request).substr(0, 60);
  }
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
