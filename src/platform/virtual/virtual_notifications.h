#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.h"

namespace kestrovia::platform {

// A notification service that shows nothing and remembers every request; tests click what it shows.
class VirtualNotifications : public Notifications {
 public:
  // The service refuses requests with this description; none: it takes them.
  void set_failure(std::optional<std::string> description);
  // Every request taken, oldest first, shown or not.
  std::vector<Notification> posted() const;
  std::vector<NotificationCategory> categories() const;
  // The permission the service reports, and the one a request leaves (the user's answer to the prompt).
  void set_authorization(NotificationAuthorization status);
  void set_request_answer(NotificationAuthorization answer);
  // The service stops answering questions about the permission (the caller's time limit then runs out).
  void set_silent(bool silent);
  // How many times the user was asked.
  int prompts() const;

  void set_categories(std::vector<NotificationCategory> categories) override;
  void set_click_handler(std::function<void(const NotificationClick&)> handler) override;
  core::VoidResult post(const Notification& notification) override;
  std::vector<Notification> shown() override;
  core::VoidResult click(const std::string& identifier, const std::optional<std::string>& action) override;
  std::optional<NotificationAuthorization> authorization(std::chrono::milliseconds limit) override;
  std::optional<NotificationAuthorization> request_authorization(std::chrono::milliseconds limit) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<Notification> posted_;
  std::vector<std::string> shown_;  // identifiers, oldest first
  std::vector<NotificationCategory> categories_;
  std::function<void(const NotificationClick&)> clicked_;
  NotificationAuthorization status_ = NotificationAuthorization::Authorized;
  NotificationAuthorization request_answer_ = NotificationAuthorization::Authorized;
  bool silent_ = false;
  int prompts_ = 0;
};

}  // namespace kestrovia::platform
