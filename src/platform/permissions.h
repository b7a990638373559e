#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/app_error.h"

namespace kestrovia::platform {

// What the system answers about one of its privacy permissions. Camera and microphone have four
// states; screen recording, accessibility and input monitoring are yes-or-no checks.
enum class CaptureAuthorization { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

enum class MediaType { Video, Audio };

class Permissions {
 public:
  virtual ~Permissions() = default;

  // Yes-or-no checks, without a prompt.
  virtual bool screen_capture_preflight() = 0;
  virtual bool accessibility_trusted() = 0;
  virtual bool listen_event_preflight() = 0;

  // Prompting requests. The accessibility request shows the system's prompt and answers at once.
  virtual bool screen_capture_request() = 0;
  virtual bool accessibility_trusted_with_prompt() = 0;
  virtual bool listen_event_request() = 0;

  // nullopt when the system does not know the media type at all.
  virtual std::optional<int> capture_authorization(MediaType type) = 0;
  // Asks the user; `done` is called once with the answer, on a thread of the system's, or never.
  virtual void request_capture_access(MediaType type, std::function<void(bool granted)> done) = 0;

  // Opens the system's settings at a privacy pane (an address such as "…?Privacy_Camera"); waits for
  // the opener. Io when the opener cannot be run; otherwise whether it exited normally with status 0.
  virtual core::Result<bool> open_settings(const std::string& address) = 0;
};

}  // namespace kestrovia::platform
