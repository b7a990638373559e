#pragma once

#include <optional>
#include <string>

#include "core/app_error.h"

namespace kestrovia::platform {

// One user notification as the desktop's notification service takes it.
struct Notification {
  std::string identifier;  // unique per request, so notifications never replace one another
  std::string title;
  std::string body;
  std::optional<std::string> category;  // names the action button a click offers; none: no button
  bool sound = false;                   // the service's default sound
  bool passive = false;                 // delivered quietly, without interrupting
  std::string payload;                  // handed back when the user clicks it
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Hands the notification to the service without waiting for it to be shown. Fails with the service's
  // description when it refuses the request.
  virtual core::VoidResult post(const Notification& notification) = 0;
};

}  // namespace kestrovia::platform
