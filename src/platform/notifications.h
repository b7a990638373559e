#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  std::string payload;                  // handed back when the user clicks it; never leaves the process
};

// The one action button of a category of notifications.
struct NotificationCategory {
  std::string identifier;
  std::string action;        // the action's identifier, handed back when the button is clicked
  std::string action_title;  // the button's text
};

// A click on a shown notification: on its body (no action) or on its action button.
struct NotificationClick {
  std::string identifier;
  std::optional<std::string> action;
  std::string payload;
};

// Whether the application may notify.
enum class NotificationAuthorization { NotDetermined, Denied, Authorized };

class Notifications {
 public:
  virtual ~Notifications() = default;

  // The categories the posts may name, replacing any earlier set.
  virtual void set_categories(std::vector<NotificationCategory> categories) = 0;
  // Where clicks go; called on a thread of the service's, once per click.
  virtual void set_click_handler(std::function<void(const NotificationClick&)> handler) = 0;

  // Hands the notification to the service without waiting for it to be shown. Fails with the service's
  // description when it refuses the request.
  virtual core::VoidResult post(const Notification& notification) = 0;
  // The notifications posted that the service still shows, oldest first.
  virtual std::vector<Notification> shown() = 0;
  // The user clicks a shown notification (on its body when `action` is none): the click handler hears it
  // and the notification goes away. Fails when no such notification is shown or it has no such action.
  virtual core::VoidResult click(const std::string& identifier, const std::optional<std::string>& action) = 0;

  // The current permission; none when the service did not answer within `limit`.
  virtual std::optional<NotificationAuthorization> authorization(std::chrono::milliseconds limit) = 0;
  // Asks the user where the desktop asks; none when no answer came within `limit`.
  virtual std::optional<NotificationAuthorization> request_authorization(std::chrono::milliseconds limit) = 0;
};

}  // namespace kestrovia::platform
