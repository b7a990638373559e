#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/http.h"
#include "support/fake_http_server.h"
#include "support/test_app.h"

namespace kestrovia::core::http {
namespace {

using testing::FakeHttpServer;
using testing::FakeRoute;

Options quick() {
  Options o;
  o.connect_timeout = std::chrono::seconds(5);
  o.idle_timeout = std::chrono::seconds(1);
  return o;
}

TEST(HttpClient, AnswersStatusHeadersAndBodyAndSendsTheCallersHeaders) {
  FakeHttpServer server;
  FakeRoute route;
  route.body = "hello";
  route.headers = {{"X-Answer", "42"}};
  server.route("/a", route);
  Client client(quick());
  Request request;
  request.url = server.url("/a");
  request.headers = {{"X-Kestrovia-Install", "abc"}};
  auto answer = client.send(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->head.status, 200);
  EXPECT_EQ(answer->body, "hello");
  ASSERT_NE(find_header(answer->head.headers, "x-answer"), nullptr);
  EXPECT_EQ(*find_header(answer->head.headers, "x-answer"), "42");
  EXPECT_EQ(server.requests().back().header("X-Kestrovia-Install"), "abc");

  auto missing = client.send(Request{"GET", server.url("/nope"), {}, {}, nullptr});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->head.status_text(), "404 Not Found");
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  FakeHttpServer server;
  FakeRoute moved;
  moved.status = 302;
  moved.headers = {{"Location", "/there"}};
  server.route("/here", moved);
  server.serve("/there", "arrived");
  auto plain = Client(quick()).send(Request{"GET", server.url("/here"), {}, {}, nullptr});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->head.status, 302);
  EXPECT_EQ(server.hits("/there"), 0u);

  auto options = quick();
  options.follow_redirects = true;
  auto followed = Client(options).send(Request{"GET", server.url("/here"), {}, {}, nullptr});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->body, "arrived");
}

TEST(HttpClient, HeadersOfTheOwnOriginStayBehindWhenARedirectLeavesIt) {
  FakeHttpServer first, other;
  FakeRoute here{302, "", "text/plain", {{"Location", "/there"}}, std::nullopt, false};
  FakeRoute away{302, "", "text/plain", {{"Location", other.url("/there")}}, std::nullopt, false};
  first.route("/here", here);
  first.route("/away", away);
  first.serve("/there", "arrived");
  other.serve("/there", "arrived elsewhere");
  auto options = quick();
  options.follow_redirects = true;
  auto request = [](std::string url) {
    Request r;
    r.url = std::move(url);
    r.headers = {{"X-Everywhere", "1"}};
    r.own_origin_headers = {{"X-Kestrovia-Install", "id"}};
    return r;
  };
  auto near = Client(options).send(request(first.url("/here")));
  ASSERT_TRUE(near) << near.error().message;
  EXPECT_EQ(near->head.status, 200);
  EXPECT_EQ(near->body, "arrived");
  auto far = Client(options).send(request(first.url("/away")));
  ASSERT_TRUE(far) << far.error().message;
  EXPECT_EQ(far->body, "arrived elsewhere");
  for (const auto& r : first.requests()) {
    EXPECT_EQ(r.header("X-Kestrovia-Install"), "id") << r.path;
    EXPECT_EQ(r.header("X-Everywhere"), "1") << r.path;
  }
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("X-Kestrovia-Install"));
  EXPECT_EQ(other.requests()[0].header("X-Everywhere"), "1");

  // A loop of redirects ends like curl's own limit.
  FakeRoute loop{302, "", "text/plain", {{"Location", "/loop"}}, std::nullopt, false};
  first.route("/loop", loop);
  auto looped = Client(options).send(request(first.url("/loop")));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, ErrorKind::Network);
}

TEST(HttpClient, OriginsCompareSchemeHostAndPort) {
  EXPECT_EQ(origin_of("https://Updates.Example.com/a/b?c"), "https://updates.example.com:443");
  EXPECT_EQ(origin_of("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");
  EXPECT_EQ(origin_of("http://127.0.0.1/x"), "http://127.0.0.1:80");
  EXPECT_NE(origin_of("https://example.com/"), origin_of("http://example.com/"));
  EXPECT_NE(origin_of("https://example.com/"), origin_of("https://example.com.evil.net/"));
  EXPECT_FALSE(origin_of("/relative/path"));
  EXPECT_FALSE(origin_of("ftp://example.com/file"));
}

TEST(HttpClient, RefusesBodiesPastTheCapAndHeadersThatCouldSplitTheRequest) {
  FakeHttpServer server;
  server.serve("/big", std::string(10000, 'x'));
  auto options = quick();
  options.max_body = 4096;
  auto capped = Client(options).send(Request{"GET", server.url("/big"), {}, {}, nullptr});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, ErrorKind::TooLarge);

  for (const std::string& value : std::vector<std::string>{"a\r\nX-Evil: 1", "a\nb", std::string("a\0b", 3)}) {
    auto refused = Client(quick()).send(Request{"GET", server.url("/big"), {{"X-Id", value}}, {}, nullptr});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Invalid);
  }
  EXPECT_TRUE(Client(quick()).send(Request{"GET", server.url("/big"), {{"X-Id", "a\tb"}}, {}, nullptr}));
}

TEST(HttpClient, AServerThatFallsSilentTimesOutAndAnAbortEndsTheRequest) {
  FakeHttpServer server;
  FakeRoute stall;
  stall.body = std::string(100, 'x');
  stall.stall = true;
  server.route("/slow", stall);
  auto timed_out = Client(quick()).send(Request{"GET", server.url("/slow"), {}, {}, nullptr});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ErrorKind::Timeout);

  auto options = quick();
  options.idle_timeout = std::chrono::seconds(30);
  Request request{"GET", server.url("/slow"), {}, {}, make_abort_flag()};
  auto pending = std::async(std::launch::async, [&] { return Client(options).send(request); });
  request.abort->store(true);
  auto aborted = pending.get();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, ErrorKind::Aborted);

  // The client's own abort ends its requests the same way, and those made after it at once.
  server.route("/hang", stall);
  options.abort = make_abort_flag();
  Client stopping(options);
  auto held = std::async(std::launch::async, [&] {
    return stopping.send(Request{"GET", server.url("/hang"), {}, {}, nullptr});
  });
  for (int i = 0; i < 3000 && server.hits("/hang") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.hits("/hang"), 1u);
  options.abort->store(true);
  auto ended = held.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::Aborted);
  auto later = stopping.send(Request{"GET", server.url("/hang"), {}, {}, nullptr});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ErrorKind::Aborted);
  EXPECT_EQ(server.hits("/hang"), 1u);
}

TEST(HttpClient, TheIdleTimeOutRunsFromTheLastByte) {
  // A body that flows and then stops: curl's own low-speed check averages over several seconds and so
  // gave such a transfer seconds more than its idle time-out.
  FakeHttpServer server;
  FakeRoute stops;
  stops.body = std::string(1 << 20, 'x');
  stops.cut_after = 256 << 10;
  stops.stall = true;
  server.route("/stops", stops);
  auto options = quick();
  options.idle_timeout = std::chrono::seconds(2);
  std::chrono::steady_clock::time_point last_byte;
  Sink sink;
  sink.on_data = [&](std::string_view) {
    last_byte = std::chrono::steady_clock::now();
    return true;
  };
  auto failed = Client(options).stream(Request{"GET", server.url("/stops"), {}, {}, nullptr}, sink);
  auto silence = std::chrono::steady_clock::now() - last_byte;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(failed.error().message, "nothing was received for 2 seconds");
  EXPECT_GE(silence, std::chrono::seconds(2));
  // The check runs about once a second while nothing comes; curl's average took 5 seconds more.
  EXPECT_LT(silence, std::chrono::milliseconds(4500));
}

TEST(HttpClient, SendsBodiesFromMemoryAndStreamedFromAFile) {
  FakeHttpServer server;
  server.serve("/up", "ok");
  testing::TempDir dir;
  auto file = dir.path() / "body.bin";
  std::ofstream(file, std::ios::binary) << "0123456789";
  auto memory = Client(quick()).send(Request{"POST", server.url("/up"), {}, std::string("payload"), nullptr});
  ASSERT_TRUE(memory) << memory.error().message;
  auto streamed = Client(quick()).send(Request{"PUT", server.url("/up"), {}, FileBody{file, 2, 5}, nullptr});
  ASSERT_TRUE(streamed) << streamed.error().message;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, "23456");
}

}  // namespace
}  // namespace kestrovia::core::http
