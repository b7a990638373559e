/*
 * Records notifications in memory instead of showing them. post() appends to the full history and
 * to the list of shown identifiers. click() removes one shown identifier and hands that
 * notification's payload to the click handler. Permission state is a scripted status that a
 * request may change once, and a silence switch makes both permission queries return none.
 */
#include "platform/virtual/virtual_notifications.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrovia::platform {

void VirtualNotifications::set_failure(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(description);
}

std::vector<Notification> VirtualNotifications::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::vector<NotificationCategory> VirtualNotifications::categories() const {
  std::lock_guard lock(mutex_);
  return categories_;
}

void VirtualNotifications::set_authorization(NotificationAuthorization status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void VirtualNotifications::set_request_answer(NotificationAuthorization answer) {
  std::lock_guard lock(mutex_);
  request_answer_ = answer;
}

void VirtualNotifications::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

int VirtualNotifications::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

void VirtualNotifications::set_categories(std::vector<NotificationCategory> categories) {
  std::lock_guard lock(mutex_);
  categories_ = std::move(categories);
}

void VirtualNotifications::set_click_handler(std::function<void(const NotificationClick&)> handler) {
  std::lock_guard lock(mutex_);
  clicked_ = std::move(handler);
}

core::VoidResult VirtualNotifications::post(const Notification& notification) {
  std::lock_guard lock(mutex_);
  // A refused request is neither recorded nor shown.
  if (failure_) return core::fail(core::AppError::service(*failure_));
  posted_.push_back(notification);
  shown_.push_back(notification.identifier);
  return {};
}

std::vector<Notification> VirtualNotifications::shown() {
  std::lock_guard lock(mutex_);
  std::vector<Notification> out;
  for (const auto& id : shown_) {
    // Each identifier resolves to the earliest posted notification with that identifier, so a
    // repeated identifier shows the first notification's content each time.
    auto it = std::find_if(posted_.begin(), posted_.end(), [&](const auto& n) { return n.identifier == id; });
    if (it != posted_.end()) out.push_back(*it);
  }
  return out;
}

core::VoidResult VirtualNotifications::click(const std::string& identifier, const std::optional<std::string>& action) {
  std::function<void(const NotificationClick&)> handler;
  NotificationClick click{identifier, action, {}};
  {
    std::lock_guard lock(mutex_);
    // Only the oldest shown entry with this identifier is removed, and a notification that was
    // already clicked is rejected.
    auto at = std::find(shown_.begin(), shown_.end(), identifier);
    if (at == shown_.end()) return core::fail(core::AppError::invalid(fmt::format("no such notification: {}", identifier)));
    auto it = std::find_if(posted_.begin(), posted_.end(), [&](const auto& n) { return n.identifier == identifier; });
    if (action) {
      // Only the button of the notification's category can be clicked.
      auto category = std::find_if(categories_.begin(), categories_.end(),
                                   [&](const auto& c) { return it->category && c.identifier == *it->category; });
      if (category == categories_.end() || category->action != *action) {
        return core::fail(core::AppError::invalid(fmt::format("the notification has no action {}", *action)));
      }
    }
    click.payload = it->payload;
    shown_.erase(at);
    // The handler is copied here and called after the lock is released, so it may call back into
    // this service.
    handler = clicked_;
  }
  if (handler) handler(click);
  return {};
}

std::optional<NotificationAuthorization> VirtualNotifications::authorization(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  // When silent, returns none at once; the time limit is ignored.
  if (silent_) return std::nullopt;
  return status_;
}

std::optional<NotificationAuthorization> VirtualNotifications::request_authorization(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  if (silent_) return std::nullopt;
  // Every request counts as a prompt, even one that only reports an earlier decision.
  ++prompts_;
  // The user is asked only once; later requests answer what was decided.
  if (status_ == NotificationAuthorization::NotDetermined) status_ = request_answer_;
  return status_;
}

}  // namespace kestrovia::platform
