/*
 * Holds off idle sleep through logind's Inhibit call on a private D-Bus connection. connect opens
 * that connection and checks that logind owns its name. The constructor starts a worker thread
 * that makes every Inhibit call. set_held only records the wish and wakes the worker, which takes
 * the inhibitor descriptor when it is wanted and closes it when it is not. The destructor stops
 * and joins the worker before closing the connection.
 */
#include "platform/linux/logind_idle_sleep.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "core/log.h"
#include "core/runtime.h"

namespace kestrovia::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr int kCallTimeoutMs = 5000;

}  // namespace

std::shared_ptr<LogindIdleSleep> LogindIdleSleep::connect(const std::optional<std::string>& address) {
  GError* error = nullptr;
  // A connection of our own: the shared system-bus singleton would outlive this backend's thread.
  GDBusConnection* bus = nullptr;
  // A given address is used as it is; otherwise the system bus's address is looked up and
  // connected to.
  if (address) {
    bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  } else {
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (system) {
      bus = g_dbus_connection_new_for_address_sync(
          system,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(system);
    }
  }
  // Any failure to connect yields null: there is no backend to hold sleep off.
  if (!bus) {
    if (error) g_error_free(error);
    return nullptr;
  }
  // logind answers its own name; without an owner there is nobody to hold a lock with.
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kLogind),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  gboolean has_owner = FALSE;
  if (owner) {
    g_variant_get(owner, "(b)", &has_owner);
    g_variant_unref(owner);
  }
  if (error) g_error_free(error);
  // A failed NameHasOwner call leaves has_owner FALSE, so it also yields null after the connection
  // is released.
  if (!has_owner) {
    g_object_unref(bus);
    return nullptr;
  }
  return std::shared_ptr<LogindIdleSleep>(new LogindIdleSleep(bus));
}

LogindIdleSleep::LogindIdleSleep(void* connection) : connection_(connection) {
  // The worker captures this and runs until the destructor joins it.
  thread_ = std::thread([this] {
    core::set_thread_name("idle-sleep");
    run();
  });
}

LogindIdleSleep::~LogindIdleSleep() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the worker's wait predicate cannot miss it.
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined before the connection closes, because the worker's calls use it.
  if (thread_.joinable()) thread_.join();
  auto* bus = static_cast<GDBusConnection*>(connection_);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

void LogindIdleSleep::set_held(bool held, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    wanted_ = held;
    // Letting go keeps the last reason; only a new hold replaces it.
    if (held) reason_ = reason;
  }
  changed_.notify_all();
}

void LogindIdleSleep::run() {
  auto* bus = static_cast<GDBusConnection*>(connection_);
  std::unique_lock lock(mutex_);
  for (;;) {
    // fd_ >= 0 means holding; the worker wakes only when the wish differs from that, e.g. wanted_
    // true with fd_ -1 asks for a lock.
    changed_.wait(lock, [&] { return stopping_ || wanted_ != (fd_ >= 0); });
    if (stopping_) break;
    if (wanted_) {
      std::string reason = reason_;
      // Unlocked across the blocking call, up to five seconds, so set_held never waits on it; a
      // wish changed meanwhile is caught by the next loop.
      lock.unlock();
      GError* error = nullptr;
      GUnixFDList* fds = nullptr;
      GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
          bus, kLogind, kPath, kManager, "Inhibit",
          g_variant_new("(ssss)", "idle", "Kestrovia", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
          G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
      int fd = -1;
      if (reply) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        // The reply's handle is an index into the returned descriptor list, not a descriptor
        // itself.
        if (fds) fd = g_unix_fd_list_get(fds, index, nullptr);
        g_variant_unref(reply);
      }
      if (fds) g_object_unref(fds);
      if (fd >= 0) {
        core::log_info("kestrovia_lib::publish::awake", "publish: holding off idle sleep");
      } else {
        core::log_warn("kestrovia_lib::publish::awake", "publish: idle sleep could not be held off: {}",
                       error ? error->message : "no lock");
      }
      if (error) g_error_free(error);
      lock.lock();
      fd_ = fd;
      // A refused lock is not asked again until the hold is let go and wanted anew.
      if (fd_ < 0) changed_.wait(lock, [&] { return stopping_ || !wanted_; });
    } else {
      ::close(fd_);
      fd_ = -1;
      core::log_info("kestrovia_lib::publish::awake", "publish: idle sleep allowed again");
    }
  }
  // A lock still held at stop is released here, before the destructor closes the connection.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kestrovia::platform
