#include "platform/virtual/virtual_notifications.h"

namespace kestrovia::platform {

void VirtualNotifications::set_failure(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(description);
}

std::vector<Notification> VirtualNotifications::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

core::VoidResult VirtualNotifications::post(const Notification& notification) {
  std::lock_guard lock(mutex_);
  if (failure_) return core::fail(core::AppError::service(*failure_));
  posted_.push_back(notification);
  return {};
}

}  // namespace kestrovia::platform
