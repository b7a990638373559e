#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/notifications.h"

// GLib's own types, declared here so that GIO's headers stay out of this one.
struct _GVariant;
struct _GDBusConnection;

namespace kestrovia::platform {

// The desktop's notification service (org.freedesktop.Notifications) over D-Bus, through GIO. Each
// notification is posted with its category's action button and a default action; what a click must
// know stays in this process, keyed by the id the service gave. The service's signals (ActionInvoked,
// NotificationClosed) are accepted only from the name's current owner, on a thread of our own
// ("notify-dbus"). The service answering means notifications are allowed; no service, that they are not.
class DbusNotifications : public Notifications {
 public:
  // On the session bus (`address` empty) or the bus at `address`. Without a bus every post fails and the
  // permission reads as denied.
  static std::shared_ptr<DbusNotifications> connect(const std::string& address = {});
  ~DbusNotifications() override;

  void set_categories(std::vector<NotificationCategory> categories) override;
  void set_click_handler(std::function<void(const NotificationClick&)> handler) override;
  core::VoidResult post(const Notification& notification) override;
  std::vector<Notification> shown() override;
  core::VoidResult click(const std::string& identifier, const std::optional<std::string>& action) override;
  std::optional<NotificationAuthorization> authorization(std::chrono::milliseconds limit) override;
  std::optional<NotificationAuthorization> request_authorization(std::chrono::milliseconds limit) override;

 private:
  struct Bus;
  struct Shown {
    Notification notification;
    std::uint32_t server_id = 0;  // 0 until the service has answered the post
  };
  DbusNotifications() = default;
  void send(Notification notification);
  void posted(const std::string& identifier, std::uint32_t server_id);
  void deliver(std::uint32_t server_id, const std::optional<std::string>& action);
  void closed(std::uint32_t server_id);
  void owner_changed(const char* owner);
  void close_on_service(std::uint32_t server_id);
  static void on_signal(::_GDBusConnection*, const char* sender, const char*, const char*, const char* signal,
                        ::_GVariant* parameters, void* self);

  std::unique_ptr<Bus> bus_;
  std::thread thread_;

  std::mutex mutex_;
  std::vector<NotificationCategory> categories_;
  std::vector<Shown> shown_;  // oldest first
  std::string owner_;         // the unique name that owns the service now; empty: none
  // Held while the handler runs, so that replacing it waits for a click in flight.
  std::recursive_mutex handler_mutex_;
  std::function<void(const NotificationClick&)> handler_;
};

}  // namespace kestrovia::platform
