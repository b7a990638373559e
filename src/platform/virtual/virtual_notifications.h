#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.h"

namespace kestrovia::platform {

// A notification service that shows nothing and remembers every request.
class VirtualNotifications : public Notifications {
 public:
  // The service refuses requests with this description; none: it takes them.
  void set_failure(std::optional<std::string> description);
  // Every request taken, oldest first.
  std::vector<Notification> posted() const;

  core::VoidResult post(const Notification& notification) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<Notification> posted_;
};

}  // namespace kestrovia::platform
