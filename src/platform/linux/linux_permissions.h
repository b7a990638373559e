#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/permissions.h"

namespace kestrovia::platform {

// The permissions in their Linux form. An X11 session asks nothing of a program that reads the screen,
// watches input or drives other windows, so those checks answer yes. The camera and the microphone
// answer granted unless the device refuses us (a camera node we may not open, a sound server that
// turns us away). Speech recognition runs on the device and needs no grant.
//
// The status is asked on the main thread, so the sound server's answer is kept for a few seconds and
// asked with a short limit: a server that does not answer in time has refused nobody.
class LinuxPermissions : public Permissions {
 public:
  explicit LinuxPermissions(std::filesystem::path dev = "/dev");

  bool screen_capture_preflight() override { return true; }
  bool accessibility_trusted() override { return true; }
  bool listen_event_preflight() override { return true; }
  bool screen_capture_request() override { return true; }
  bool accessibility_trusted_with_prompt() override { return true; }
  bool listen_event_request() override { return true; }

  std::optional<int> capture_authorization(MediaType type) override;
  // Nobody is asked: the answer is the device's, given on the calling thread.
  void request_capture_access(MediaType type, std::function<void(bool granted)> done) override;
  std::optional<int> speech_authorization() override;
  void request_speech_authorization(std::function<void(int status)> done) override;
  core::Result<bool> open_settings(const std::string& address) override;

 private:
  int microphone_authorization();

  const std::filesystem::path dev_;
  std::mutex mutex_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, int>> microphone_;
};

}  // namespace kestrovia::platform
