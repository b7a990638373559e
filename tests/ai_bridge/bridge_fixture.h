#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai_bridge/bridge.h"
#include "platform/confirm.h"
#include "support/test_app.h"

namespace kestrovia::testing {

// The person in front of the confirmation dialogs: answers each question as the test says, or never.
class ScriptedConfirm : public platform::ConfirmPrompt {
 public:
  void ask(const platform::ConfirmRequest& request, std::shared_ptr<platform::ConfirmAnswer> answer) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(request);
    if (reply_) answer->give(*reply_);
    pending_.push_back(std::move(answer));
  }
  void answer_with(std::optional<bool> reply) {
    std::lock_guard lock(mutex_);
    reply_ = reply;
  }
  std::vector<platform::ConfirmRequest> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::optional<bool> reply_ = true;
  std::vector<platform::ConfirmRequest> asked_;
  std::vector<std::shared_ptr<platform::ConfirmAnswer>> pending_;
};

// A client that speaks raw lines on the assistant socket.
class LineClient {
 public:
  explicit LineClient(const std::string& path);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view text);
  // The next line without its line feed; nothing at the end of the stream or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::optional<Json> json(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Whether the application closed the connection (end of stream) within `limit`.
  bool closed(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void close_write();

 private:
  int fd_ = -1;
  std::string buffer_;
};

std::string hello_line(const std::string& client = "claude-code", std::optional<std::string> session = "s-1",
                       bool watch = false);
std::string job_line(const std::string& id, const std::string& tool, const Json& args = Json::object());

// The raw body of a worker reply: the metadata's length, the metadata, the picture.
std::string reply_body(const Json& metadata, const std::string& picture = {});

// The application with its bridge, a scripted consent dialog and short waits.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the application; `home` may replace the temporary HOME (for long-path cases).
  void start();
  ai_bridge::Bridge& bridge();
  CallResult enable(bool on = true);
  std::string socket_path();
  // Takes the next job as the worker page does.
  Json next_job();
  CallResult reply(const std::string& job_id, const Json& metadata, const std::string& picture = {});

  std::shared_ptr<ScriptedConfirm> confirm = std::make_shared<ScriptedConfirm>();
  std::optional<std::filesystem::path> ipc_path;  // also serve the pages' IPC socket here
  std::unique_ptr<TestApp> app;
  ai_bridge::BridgeTimings timings;
};

}  // namespace kestrovia::testing
