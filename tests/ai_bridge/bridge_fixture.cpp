/*
 * Test helpers for the assistant bridge. LineClient is a blocking client on a Unix stream socket
 * that buffers incoming bytes and hands them out one newline-ended line or JSON value at a time.
 * hello_line, job_line and reply_body build the wire forms the tests send. BridgeTest builds a
 * TestApp with the test's scripted confirmation prompt and timings, then drives the settings and
 * agent pages' commands. start must run before bridge, socket_path or the call helpers, because
 * those dereference app.
 */
#include "bridge_fixture.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrovia::testing {

using namespace std::chrono_literals;

// If connect fails, fd_ becomes -1 and connected() reports false. snprintf cuts a path that is
// longer than sun_path.
LineClient::LineClient(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

LineClient::~LineClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into a false return instead of a
// signal, and EINTR retries.
bool LineClient::send(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes after the first line feed stay in buffer_, so two lines that arrive in one recv are
// returned by two calls.
std::optional<std::string> LineClient::line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string out = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return out;
    }
    // The remaining time is recomputed on each pass. A poll that times out or fails loops back,
    // and this check then returns nullopt at the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    // End of stream or a read error gives nullopt, even when a partial line is waiting in buffer_.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<Json> LineClient::json(std::chrono::milliseconds limit) {
  auto text = line(limit);
  if (!text) return std::nullopt;
  // Parses without exceptions, so a malformed line gives nullopt just as a timeout does.
  auto parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Only the socket is checked, not buffer_. If the application sends data instead of closing, one
// byte is consumed and the result is false.
bool LineClient::closed(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  // A reset (the application closed with our bytes unread) ends the stream as surely as an orderly close.
  return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
}

void LineClient::close_write() {
  ::shutdown(fd_, SHUT_WR);
}

// A nullopt session leaves out the "session" member, and "watch" appears only when true.
std::string hello_line(const std::string& client, std::optional<std::string> session, bool watch) {
  Json hello = Json::object();
  hello["v"] = 3;
  Json info = Json::object();
  info["client"] = client;
  if (session) info["session"] = *session;
  hello["hello"] = info;
  if (watch) hello["watch"] = true;
  return hello.dump() + "\n";
}

std::string job_line(const std::string& id, const std::string& tool, const Json& args) {
  return Json{{"id", id}, {"tool", tool}, {"args", args}}.dump() + "\n";
}

// Prefixes the metadata with its byte length as four little-endian bytes. For a 13-byte dump, the
// body starts 0x0D 0 0 0.
std::string reply_body(const Json& metadata, const std::string& picture) {
  std::string text = metadata.dump();
  std::string body(4, '\0');
  auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) body[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return body + text + picture;
}

// A short progress interval and dialog poll keep the waits in the tests short.
void BridgeTest::SetUp() {
  timings.progress_interval = 2s;
  timings.dialog_poll = 20ms;
}

// Destroys the application explicitly before the fixture's other members go away.
void BridgeTest::TearDown() {
  app.reset();
}

void BridgeTest::start() {
  TestApp::Options options;
  auto prompt = confirm;
  // Copies the shared pointer into the setup lambda, so the platform asks the same ScriptedConfirm
  // that the test scripts.
  options.platform_setup = [prompt](platform::Platform& p) { p.confirm = prompt; };
  options.ipc_path = ipc_path;
  app = std::make_unique<TestApp>(std::move(options));
  bridge().timings = timings;
  for (const char* label : {"home", "settings", "agent"}) EXPECT_TRUE(app->open(label, label).ok) << label;
}

ai_bridge::Bridge& BridgeTest::bridge() {
  // The bridge state is dereferenced unchecked, so start must have run.
  return *app->application().app().states.try_get<ai_bridge::Bridge>();
}

CallResult BridgeTest::enable(bool on) {
  return app->call("settings", "ai_set_enabled", {{"enabled", on}});
}

std::string BridgeTest::socket_path() {
  return bridge().socket_path.value_or("");
}

Json BridgeTest::next_job() {
  auto r = app->call("agent", "ai_next_job");
  EXPECT_TRUE(r.ok) << r.value.dump();
  return r.value;
}

CallResult BridgeTest::reply(const std::string& job_id, const Json& metadata, const std::string& picture) {
  // The job id travels in the x-ai-id header, not in the body.
  return app->call_raw("agent", "ai_job_reply", reply_body(metadata, picture), {{"x-ai-id", job_id}});
}

}  // namespace kestrovia::testing
