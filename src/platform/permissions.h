#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/app_error.h"

namespace kestrovia::platform {

// What the system answers about one of its privacy permissions. Camera, microphone and speech
// recognition have four states; screen recording, accessibility and input monitoring are yes-or-no
// checks.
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

  // A CaptureAuthorization value, or another number the system invents; nullopt when the system does
  // not know the media type at all.
  virtual std::optional<int> capture_authorization(MediaType type) = 0;
  // Asks the user; `done` is called at most once with the answer, on a thread of the system's, or it is
  // released without being called.
  virtual void request_capture_access(MediaType type, std::function<void(bool granted)> done) = 0;

  // Speech recognition, with the same four states; nullopt when the application may not ask at all.
  virtual std::optional<int> speech_authorization() = 0;
  // Asks the user; `done` is called at most once with the new state, on a thread of the system's.
  virtual void request_speech_authorization(std::function<void(int status)> done) = 0;

  // Opens the desktop's settings at a privacy pane, handing `address` to the settings opener as its one
  // argument, and waits for the opener to end. Io when it cannot be started or waited for; otherwise
  // whether it exited normally with status 0.
  virtual core::Result<bool> open_settings(const std::string& address) = 0;
};

}  // namespace kestrovia::platform
