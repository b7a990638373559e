#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/permissions.h"

namespace kestrovia::platform {

// Privacy permissions for machines without a real backend and for tests: every answer is scripted, and so
// is what the user does with each prompt. Everything starts granted, as on a desktop that asks nothing.
// The settings opener is a real program run with the pane's address.
class VirtualPermissions : public Permissions {
 public:
  // What the user does when a camera, microphone or speech prompt is shown.
  enum class Prompt {
    Grant,    // answers yes at once; the state becomes Authorized
    Deny,     // answers no at once; the state becomes Denied
    Pending,  // keeps the prompt open until answer_pending() (or for ever)
    Dismiss,  // the system drops the prompt without ever answering
  };

  VirtualPermissions();  // the settings opener from the environment

  void set_screen(bool granted);
  void set_accessibility(bool trusted);
  void set_input_monitoring(bool granted);
  // The answers of the yes-or-no requests; by default each request answers the current check.
  void set_screen_request(std::optional<bool> answer);
  void set_input_monitoring_request(std::optional<bool> answer);
  void set_capture(MediaType type, std::optional<int> authorization);
  void set_speech(std::optional<int> authorization);
  void set_prompt(Prompt prompt);
  void set_settings_opener(std::string program);

  // Answers every prompt left open by Prompt::Pending, on the calling thread, as the user would.
  void answer_pending(bool granted);
  // Waits until `count` prompts are open; false when they are not within `timeout`.
  bool wait_pending(size_t count, std::chrono::milliseconds timeout) const;
  // How many prompts were shown: camera and microphone requests, the accessibility prompt, the
  // screen and input-monitoring requests.
  int capture_prompts(MediaType type) const;
  int accessibility_prompts() const;
  int screen_requests() const;
  int input_monitoring_requests() const;

  bool screen_capture_preflight() override;
  bool accessibility_trusted() override;
  bool listen_event_preflight() override;
  bool screen_capture_request() override;
  bool accessibility_trusted_with_prompt() override;
  bool listen_event_request() override;
  std::optional<int> capture_authorization(MediaType type) override;
  void request_capture_access(MediaType type, std::function<void(bool granted)> done) override;
  std::optional<int> speech_authorization() override;
  void request_speech_authorization(std::function<void(int status)> done) override;
  core::Result<bool> open_settings(const std::string& address) override;

 private:
  struct Open {
    std::optional<MediaType> type;  // none: speech
    std::function<void(bool)> done;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable prompted_;
  bool screen_ = true;
  bool accessibility_ = true;
  bool listen_ = true;
  std::optional<bool> screen_request_;
  std::optional<bool> listen_request_;
  std::optional<int> video_ = 3;
  std::optional<int> audio_ = 3;
  std::optional<int> speech_ = 3;
  Prompt prompt_ = Prompt::Grant;
  std::string opener_;
  std::vector<Open> pending_;
  int video_prompts_ = 0;
  int audio_prompts_ = 0;
  int accessibility_prompts_ = 0;
  int screen_requests_ = 0;
  int listen_requests_ = 0;
};

}  // namespace kestrovia::platform
