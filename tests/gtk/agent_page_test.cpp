// The worker page in a real web view serves an assistant's screenshot: the assistant already allowed, AI
// Assistants on, a raw line client on the assistant socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/socket_path.h"
#include "core/base64.h"
#include "gtk/private_desktop.h"
#include "host/app_process.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// One assistant connection: lines out, lines in.
class AssistantLine {
 public:
  explicit AssistantLine(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~AssistantLine() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // The final line of the call (progress lines skipped), parsed.
  Json final_line(std::chrono::seconds wait = 60s) {
    auto deadline = Clock::now() + wait;
    std::string buffer;
    char chunk[65536];
    while (Clock::now() < deadline) {
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        Json line = Json::parse(buffer.substr(0, nl), nullptr, false);
        buffer.erase(0, nl + 1);
        if (!line.is_object() || line.contains("progress") || line.contains("ok")) continue;
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return nullptr;
  }

 private:
  int fd_ = -1;
};

std::string call_lines(const std::string& id, const std::string& tool, const Json& args) {
  return Json{{"v", 3}, {"hello", {{"client", "claude-code"}, {"session", "gtk-1"}}}}.dump() + "\n" +
         Json{{"id", id}, {"tool", tool}, {"args", args}}.dump() + "\n";
}

TEST(AgentPage, TakesAScreenshotForAnAssistant) {
  PrivateDesktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no private X server: " << desktop.error();
  // The person turned AI Assistants on and allowed Claude Code in an earlier run.
  AppProcess app(
      [](const std::filesystem::path& home) {
        auto store = home / ".local/share/com.kestrovia.desktop/store";
        std::filesystem::create_directories(store);
        std::ofstream(store / "index.json")
            << R"({"inline":{"kestrovia_ai_enabled":true,)"
               R"("kestrovia_ai_clients":[{"id":"claude-code","name":"Claude Code"}]},"spilled":{}})";
      },
      {"--background"}, std::nullopt, desktop.env());
  ASSERT_TRUE(app.wait_ready()) << app.output();
  auto path = common::assistant_socket_path((app.home() / ".local/share").string(), (app.home() / "tmp").string(),
                                            "com.kestrovia.desktop");
  ASSERT_TRUE(path);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(*path); })) << "no assistant socket" << app.output();

  Json display;
  {
    AssistantLine targets(*path);
    ASSERT_TRUE(targets.ok()) << app.output();
    targets.send(call_lines("t", "list_targets", Json::object()));
    Json answer = targets.final_line();
    ASSERT_TRUE(answer.contains("result")) << answer.dump() << app.output();
    ASSERT_FALSE(answer["result"]["displays"].empty());
    display = answer["result"]["displays"][0];
  }
  AssistantLine shot(*path);
  shot.send(call_lines("s", "capture_screenshot", {{"target", {{"kind", "display"}, {"id", display["id"]}}}}));
  Json answer = shot.final_line();
  ASSERT_TRUE(answer.contains("result")) << answer.dump().substr(0, 400) << app.output();
  auto file = answer["result"]["files"][0];
  EXPECT_TRUE(std::filesystem::exists(file["path"].get<std::string>()));
  EXPECT_EQ(file["width"], display["width"]);
  ASSERT_TRUE(answer["image"].is_string());
  auto jpeg = core::base64_decode(answer["image"].get<std::string>());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
}

}  // namespace
}  // namespace kestrovia::testing
