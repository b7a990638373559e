/*
 * Posts desktop notifications through the freedesktop notification service on a private D-Bus
 * connection and turns the service's signals back into click events. connect opens the connection
 * with a GLib main context of its own and starts a thread that runs that context's loop; post
 * hands a Notify call to that thread through Bus::invoke, and the reply callback, the signal
 * subscription and the name watch run there as well. shown_, categories_ and owner_ are shared
 * between that thread and callers under mutex_, while the click handler runs under handler_mutex_
 * only after mutex_ is released. An entry leaves shown_ when it is clicked, closed or refused, or
 * when the service's owner vanishes.
 */
#include "platform/linux/dbus_notifications.h"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"

namespace kestrovia::platform {

namespace {

// Target string passed to every log call in this file.
constexpr std::string_view kTarget = "kestrovia_lib::notify::macos";
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kDefaultAction[] = "default";
// Timeout of the Notify and CloseNotification calls, and the ceiling request_authorization puts on
// its caller's limit.
constexpr int kCallTimeoutMs = 10'000;

}  // namespace

// Owns the private connection, the context and loop the bus thread runs, and the ids of the signal
// subscription and the name watch. The watch is not removed here: the owner's destructor removes
// it on the bus thread before the loop quits.
struct DbusNotifications::Bus {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  guint subscription = 0;
  guint watch = 0;

  // The subscription is dropped before the connection is closed and released, since it needs a
  // live connection.
  ~Bus() {
    if (connection) {
      if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }

  // Runs `fn` on the bus thread.
  void invoke(std::function<void()> fn) {
    // The function is moved to the heap so it outlives this call; the destroy callback frees it
    // once it has run or if the source is dropped. GLib runs it at once when the calling thread
    // owns the context, otherwise on the loop's next pass.
    auto* task = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Run once, not again on the next iteration.
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

// With no connection, the thread and loop still start, so the destructor's invoke-and-join path is
// the same in both cases.
std::shared_ptr<DbusNotifications> DbusNotifications::connect(const std::string& address) {
  // Plain new because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<DbusNotifications> self(new DbusNotifications());
  auto bus = std::make_unique<Bus>();
  bus->context = g_main_context_new();
  bus->loop = g_main_loop_new(bus->context, FALSE);
  GError* error = nullptr;
  // Only the session bus address is looked up, and only when none was given; a lookup error merely
  // leaves `where` empty.
  gchar* found = address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
  const std::string where = address.empty() ? (found ? found : "") : address;
  g_free(found);
  g_clear_error(&error);
  // Without an address nothing is logged and bus->connection stays null.
  if (!where.empty()) {
    // A connection of our own: its signals and answers are delivered on our thread's context.
    g_main_context_push_thread_default(bus->context);
    // The message-bus flag makes GDBus register with the bus, so the connection gets a unique name
    // and can receive signals and watch names.
    bus->connection = g_dbus_connection_new_for_address_sync(
        where.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus->connection) {
      // A bus that drops the connection must not end the process.
      g_dbus_connection_set_exit_on_close(bus->connection, FALSE);
      // Every signal on the service's interface and path is taken, from any sender; on_signal
      // filters by owner_. The raw pointer stays valid because the subscription is dropped in
      // ~Bus, after the thread has been joined.
      bus->subscription = g_dbus_connection_signal_subscribe(bus->connection, nullptr, kInterface, nullptr, kPath,
                                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &DbusNotifications::on_signal, self.get(), nullptr);
      // The appeared callback gets the owner's unique name, the vanished one null; both run on the
      // bus context pushed above and feed owner_changed.
      bus->watch = g_bus_watch_name_on_connection(
          bus->connection, kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar* owner, gpointer me) {
            static_cast<DbusNotifications*>(me)->owner_changed(owner);
          },
          [](GDBusConnection*, const gchar*, gpointer me) { static_cast<DbusNotifications*>(me)->owner_changed(nullptr); },
          self.get(), nullptr);
    } else {
      // From here on post fails and authorization reads as denied.
      core::log_info(kTarget, "notify: no session bus: {}", error ? error->message : "");
      g_clear_error(&error);
    }
    // Matches the push above, so the caller's thread-default context is left as it was.
    g_main_context_pop_thread_default(bus->context);
  }
  // bus_ must be set before the thread starts, as the thread reads it through `raw`.
  self->bus_ = std::move(bus);
  // The thread holds a raw pointer; the destructor joins it before anything it uses is freed.
  self->thread_ = std::thread([raw = self.get()] {
    pthread_setname_np(pthread_self(), "notify-dbus");
    g_main_context_push_thread_default(raw->bus_->context);
    g_main_loop_run(raw->bus_->loop);
    g_main_context_pop_thread_default(raw->bus_->context);
  });
  return self;
}

// The watch is removed and the loop quit on the bus thread itself; only after the join is Bus
// freed, which unsubscribes and closes the connection, so the thread never sees a freed Bus.
DbusNotifications::~DbusNotifications() {
  if (bus_) {
    bus_->invoke([this] {
      if (bus_->watch) g_bus_unwatch_name(bus_->watch);
      bus_->watch = 0;
      g_main_loop_quit(bus_->loop);
    });
  }
  if (thread_.joinable()) thread_.join();
  bus_.reset();
}

// categories_ is read by send on the bus thread and by click, hence the lock.
void DbusNotifications::set_categories(std::vector<NotificationCategory> categories) {
  std::lock_guard lock(mutex_);
  categories_ = std::move(categories);
}

// handler_mutex_ is recursive, so a handler may call set_click_handler or click on the same thread
// without deadlocking.
void DbusNotifications::set_click_handler(std::function<void(const NotificationClick&)> handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

// The entry is recorded with server_id 0 before the call is made, so shown() lists it at once;
// success here does not mean the service will show it, as a refusal later removes it in posted.
core::VoidResult DbusNotifications::post(const Notification& notification) {
  if (!bus_->connection) return core::fail(core::AppError::service("the session bus is not reachable"));
  {
    std::lock_guard lock(mutex_);
    shown_.push_back({notification, 0});
  }
  // The notification is copied into the task, since the caller's copy may be gone when it runs.
  bus_->invoke([this, notification] { send(notification); });
  return {};
}

// Runs on the bus thread. Actions are key/label pairs; a category "reply" whose action is "reply"
// titled "Reply" gives ["default", "", "reply", "Reply"].
void DbusNotifications::send(Notification n) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The default action is what a click on the body does; the category adds its one button.
  g_variant_builder_add(&actions, "s", kDefaultAction);
  g_variant_builder_add(&actions, "s", "");
  {
    std::lock_guard lock(mutex_);
    // A notification without a category matches none, so it only has the default action.
    auto category = std::find_if(categories_.begin(), categories_.end(),
                                 [&](const auto& c) { return n.category && c.identifier == *n.category; });
    if (category != categories_.end()) {
      g_variant_builder_add(&actions, "s", category->action.c_str());
      g_variant_builder_add(&actions, "s", category->action_title.c_str());
    }
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Urgency 0 is low and 1 normal in the notification spec, so passive notifications go out as
  // low.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(n.passive ? 0 : 1));
  if (n.sound) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
  } else {
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  }
  // Carries what the reply callback needs; the strings are copied because `n` is gone by the time
  // the reply arrives.
  struct Call {
    DbusNotifications* self;
    std::string identifier;
    std::string title;
  };
  // Arguments in the spec's order: app name, replaces id 0 for a new notification, no icon,
  // summary, body, actions, hints, and -1 to leave the expiry to the server.
  g_dbus_connection_call(
      bus_->connection, kService, kPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)", "Kestrovia", 0u, "", n.title.c_str(), n.body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The callback owns the Call from here, freeing it on both paths.
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          core::log_warn(kTarget, "notify: \"{}\" not shown: {}", call->title, error ? error->message : "");
          g_clear_error(&error);
          // An id of 0 tells posted to drop the entry.
          call->self->posted(call->identifier, 0);
          return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        call->self->posted(call->identifier, id);
      },
      new Call{this, n.identifier, n.title});
}

// Runs on the bus thread with the Notify reply. The oldest entry with the identifier is the one
// matched; a missing entry (already clicked or cleared) is left alone.
void DbusNotifications::posted(const std::string& identifier, std::uint32_t server_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(shown_.begin(), shown_.end(), [&](const auto& s) { return s.notification.identifier == identifier; });
  if (it == shown_.end()) return;
  // Refused by the service: never shown.
  if (server_id == 0) {
    shown_.erase(it);
    return;
  }
  it->server_id = server_id;
}

// Called from the name watch on the bus thread; null means the name has no owner.
void DbusNotifications::owner_changed(const char* owner) {
  std::lock_guard lock(mutex_);
  owner_ = owner ? owner : "";
  // A service that went away took its notifications with it.
  if (!owner) shown_.clear();
}

// Runs on the bus thread. mutex_ is released before deliver or closed, which lock it again and
// would deadlock on a held std::mutex.
void DbusNotifications::on_signal(GDBusConnection*, const char* sender, const char*, const char*, const char* signal,
                                  GVariant* parameters, void* me) {
  auto* self = static_cast<DbusNotifications*>(me);
  {
    // Only the service's owner speaks for the notifications; anyone else on the bus may send these too.
    std::lock_guard lock(self->mutex_);
    // An empty owner_ means the service has no owner yet, so nothing is trusted.
    if (!sender || self->owner_.empty() || self->owner_ != sender) return;
  }
  std::string_view name = signal ? signal : "";
  // The type is checked first, so a signal of another shape is ignored rather than read with the
  // wrong format.
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    // The &s form borrows the string from `parameters`, valid only during this call; `chosen`
    // copies it.
    g_variant_get(parameters, "(u&s)", &id, &action);
    std::optional<std::string> chosen;
    // The default action stands for a click on the body and reaches the handler as nullopt;
    // "reply" reaches it as "reply".
    if (action && std::string_view(action) != kDefaultAction) chosen = action;
    self->deliver(id, chosen);
  } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    // The reason is not used: any closing drops the entry.
    g_variant_get(parameters, "(uu)", &id, &reason);
    self->closed(id);
  }
}

// Erasing the entry makes a second ActionInvoked for the same id do nothing; the handler is called
// after mutex_ is released, so it may call shown or click.
void DbusNotifications::deliver(std::uint32_t server_id, const std::optional<std::string>& action) {
  NotificationClick click;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(shown_.begin(), shown_.end(), [&](const auto& s) { return s.server_id == server_id; });
    // Entries still awaiting their Notify reply hold 0, so a signal with id 0 must not match them.
    if (server_id == 0 || it == shown_.end()) return;  // not one of ours, or clicked already
    click = NotificationClick{it->notification.identifier, action, it->notification.payload};
    shown_.erase(it);
  }
  std::lock_guard lock(handler_mutex_);
  if (handler_) handler_(click);
}

// Same guard as in deliver: id 0 would otherwise erase entries still awaiting their reply.
void DbusNotifications::closed(std::uint32_t server_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(shown_, [&](const auto& s) { return server_id != 0 && s.server_id == server_id; });
}

// A fire-and-forget call on the bus thread with no reply handler; id 0 means the service never
// gave one, so there is nothing to close.
void DbusNotifications::close_on_service(std::uint32_t server_id) {
  if (!bus_->connection || server_id == 0) return;
  bus_->invoke([this, server_id] {
    g_dbus_connection_call(bus_->connection, kService, kPath, kInterface, "CloseNotification",
                           g_variant_new("(u)", server_id), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                           nullptr, nullptr);
  });
}

// Copies taken under the lock, oldest first, including posts the service has not answered yet.
std::vector<Notification> DbusNotifications::shown() {
  std::lock_guard lock(mutex_);
  std::vector<Notification> out;
  for (const auto& s : shown_) out.push_back(s.notification);
  return out;
}

// A click made from inside the app rather than on the desktop. With an action, it must be the one
// of the notification's category: action "reply" on a category whose action is "archive" fails as
// invalid. Without one it counts as a click on the body.
core::VoidResult DbusNotifications::click(const std::string& identifier, const std::optional<std::string>& action) {
  std::uint32_t server_id = 0;
  NotificationClick click;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(shown_.begin(), shown_.end(), [&](const auto& s) { return s.notification.identifier == identifier; });
    if (it == shown_.end()) return core::fail(core::AppError::invalid(fmt::format("no such notification: {}", identifier)));
    if (action) {
      auto category = std::find_if(categories_.begin(), categories_.end(), [&](const auto& c) {
        return it->notification.category && c.identifier == *it->notification.category;
      });
      if (category == categories_.end() || category->action != *action) {
        return core::fail(core::AppError::invalid(fmt::format("the notification has no action {}", *action)));
      }
    }
    // Read before the erase; it may be 0 when the service has not answered yet.
    server_id = it->server_id;
    click = NotificationClick{identifier, action, it->notification.payload};
    shown_.erase(it);
  }
  // As after a click on the desktop, the notification goes away.
  close_on_service(server_id);
  std::lock_guard lock(handler_mutex_);
  if (handler_) handler_(click);
  return {};
}

// Runs synchronously on the caller's thread. No auto start means a service that is not running
// counts as denied instead of being launched; a timeout returns nullopt, as the answer is unknown.
std::optional<NotificationAuthorization> DbusNotifications::authorization(std::chrono::milliseconds limit) {
  if (!bus_->connection) return NotificationAuthorization::Denied;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_->connection, kService, kPath, kInterface, "GetServerInformation",
                                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                static_cast<int>(limit.count()), nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return NotificationAuthorization::Authorized;
  }
  bool timed_out = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  g_clear_error(&error);
  if (timed_out) return std::nullopt;
  return NotificationAuthorization::Denied;
}

// A limit of 30 seconds is cut to 10; a limit of 2 seconds stays 2.
std::optional<NotificationAuthorization> DbusNotifications::request_authorization(std::chrono::milliseconds limit) {
  // The desktop asks nobody: a running service is the permission.
  return authorization(std::min(limit, std::chrono::milliseconds(kCallTimeoutMs)));
}

}  // namespace kestrovia::platform
