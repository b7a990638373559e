/*
 * Follows the desktop's colour scheme and accent colour from the XDG portal's Settings interface,
 * over a private GIO D-Bus connection whose signals arrive on a context of its own. connect reads
 * both settings synchronously before starting the thread; start leaves both first readings to
 * read_later on that thread. The thread runs the bus's main loop, where SettingChanged signals and
 * asynchronous answers go through apply, which updates theme_ and accent_ under mutex_ and answers
 * whether the observer must hear. The destructor has the loop's own context quit the loop and
 * cancel readings, joins the thread, and only then frees the bus.
 */
#include "platform/linux/portal_appearance.h"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>

#include "core/log.h"

namespace kestrovia::platform {

namespace {

constexpr std::string_view kTarget = "kestrovia::appearance";
constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kNamespace[] = "org.freedesktop.appearance";

// Read answers the value wrapped once more than ReadOne does; both are unwrapped to the bare value.
GVariant* unwrap(GVariant* value) {
  // A reference of its own is taken so that each layer can be released as it is peeled; the caller
  // owns the result, which is value itself when it is no variant.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  return v;
}

}  // namespace

// Owns every GLib object of one connection; the subscription is dropped before the connection it
// belongs to is closed, and the loop before its context.
struct PortalAppearance::Bus {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  guint subscription = 0;
  GCancellable* cancel = nullptr;  // the first readings still asked for

  ~Bus() {
    if (cancel) g_object_unref(cancel);
    if (connection) {
      if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }

  // One setting, or null when the portal does not answer it.
  GVariant* read(const char* key, int timeout_ms) {
    GError* error = nullptr;
    // Blocks the calling thread for at most timeout_ms per call; ReadOne's error is dropped before
    // Read is tried, so only Read's error is logged.
    GVariant* reply = g_dbus_connection_call_sync(connection, kPortal, kPath, kSettings, "ReadOne",
                                                  g_variant_new("(ss)", kNamespace, key), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (!reply) {
      // Portals before version 2 only have Read.
      g_clear_error(&error);
      reply = g_dbus_connection_call_sync(connection, kPortal, kPath, kSettings, "Read",
                                          g_variant_new("(ss)", kNamespace, key), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                          timeout_ms, nullptr, &error);
    }
    if (!reply) {
      core::log_debug(kTarget, "appearance: the portal does not answer {}: {}", key, error ? error->message : "");
      g_clear_error(&error);
      return nullptr;
    }
    // The reply is a tuple whose first child is the boxed value; after unwrap, ReadOne and Read
    // answers look alike, and the caller owns the returned reference.
    GVariant* child = g_variant_get_child_value(reply, 0);
    GVariant* value = unwrap(child);
    g_variant_unref(child);
    g_variant_unref(reply);
    return value;
  }
};

std::unique_ptr<PortalAppearance::Bus> PortalAppearance::open_bus(const std::string& address) {
  auto bus = std::make_unique<Bus>();
  GError* error = nullptr;
  // An empty address means the session bus; when its address cannot be found, the answer is none
  // and no error is logged.
  gchar* found = address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
  const std::string where = address.empty() ? (found ? found : "") : address;
  g_free(found);
  g_clear_error(&error);
  if (where.empty()) return nullptr;
  // A connection of our own: its signals are delivered on our thread's context, not GLib's default one.
  bus->context = g_main_context_new();
  g_main_context_push_thread_default(bus->context);
  bus->connection = g_dbus_connection_new_for_address_sync(
      where.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_main_context_pop_thread_default(bus->context);
  if (!bus->connection) {
    core::log_debug(kTarget, "appearance: no session bus: {}", error ? error->message : "");
    g_clear_error(&error);
    return nullptr;
  }
  // A bus that closes then leaves the process running.
  g_dbus_connection_set_exit_on_close(bus->connection, FALSE);
  return bus;
}

// Subscribes to the changes and runs the bus's loop on the portal's thread; with `read_limit_ms` set, the
// first readings are asked for there too, before the loop runs, and answered into the loop.
void PortalAppearance::subscribe_and_run(std::unique_ptr<Bus> bus, int read_limit_ms) {
  // Subscribing with bus->context as the thread default sends on_signal to that context; on_signal
  // gets the raw this.
  g_main_context_push_thread_default(bus->context);
  bus->subscription =
      g_dbus_connection_signal_subscribe(bus->connection, nullptr, kSettings, "SettingChanged", kPath, kNamespace,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &PortalAppearance::on_signal, this, nullptr);
  g_main_context_pop_thread_default(bus->context);
  bus->loop = g_main_loop_new(bus->context, FALSE);
  bus->cancel = g_cancellable_new();
  // bus_ is set before the thread starts, since the thread reads it.
  bus_ = std::move(bus);
  thread_ = std::thread([this, read_limit_ms] {
    pthread_setname_np(pthread_self(), "portal-settings");
    g_main_context_push_thread_default(bus_->context);
    // connect passes 0, having already read both settings itself.
    if (read_limit_ms > 0) {
      read_later("color-scheme", false, read_limit_ms);
      read_later("accent-color", false, read_limit_ms);
    }
    g_main_loop_run(bus_->loop);
    // Readings still out were cancelled on the way out; their answers come back here before the bus goes.
    while (pending_reads_ > 0) g_main_context_iteration(bus_->context, TRUE);
    g_main_context_pop_thread_default(bus_->context);
  });
}

// One setting asked for without waiting; its answer is applied on the portal's thread. Portals before
// version 2 only have Read, which is asked when ReadOne fails.
void PortalAppearance::read_later(const char* key, bool legacy, int limit_ms) {
  // Pending carries what a retry with Read needs; it is heap-allocated and owned by the callback,
  // which deletes it on every path.
  struct Pending {
    PortalAppearance* self;
    std::string key;
    bool legacy;
    int limit_ms;
  };
  // Counts calls whose callback has not yet run, so the thread's exit can wait for each; only the
  // portal's thread touches it, as read_later runs there.
  ++pending_reads_;
  g_dbus_connection_call(
      bus_->connection, kPortal, kPath, kSettings, legacy ? "Read" : "ReadOne", g_variant_new("(ss)", kNamespace, key),
      nullptr, G_DBUS_CALL_FLAGS_NONE, limit_ms, bus_->cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        --pending->self->pending_reads_;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          // A cancelled read comes from the destructor and stays silent; any other ReadOne failure
          // is retried once as Read, and only a Read failure is logged.
          bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          if (!cancelled && !pending->legacy) {
            g_clear_error(&error);
            // The retry is counted within this same callback, so the exit loop never sees the
            // count drop to 0 while a retry is still to be sent.
            pending->self->read_later(pending->key.c_str(), true, pending->limit_ms);
            return;
          }
          if (!cancelled) {
            core::log_debug(kTarget, "appearance: the portal does not answer {}: {}", pending->key,
                            error ? error->message : "");
          }
          g_clear_error(&error);
          return;
        }
        GVariant* child = g_variant_get_child_value(reply, 0);
        GVariant* value = unwrap(child);
        g_variant_unref(child);
        g_variant_unref(reply);
        // apply answers false for a value equal to the one held, so a first reading of light with
        // no accent is not announced.
        bool changed = pending->self->apply(pending->key, value);
        g_variant_unref(value);
        if (changed) pending->self->notify_observer();
      },
      new Pending{this, key, legacy, limit_ms});
}

void PortalAppearance::notify_observer() {
  // Called on the portal's thread; the recursive mutex lets an observer call watch_colours without
  // deadlock.
  std::lock_guard lock(observer_mutex_);
  if (observer_) observer_();
}

std::shared_ptr<PortalAppearance> PortalAppearance::connect(const std::string& address,
                                                            std::chrono::milliseconds limit) {
  auto bus = open_bus(address);
  if (!bus) return nullptr;
  std::shared_ptr<PortalAppearance> self(new PortalAppearance());
  // A missing colour scheme means no portal and fails the connection; a missing accent colour
  // below only leaves none.
  GVariant* scheme = bus->read("color-scheme", static_cast<int>(limit.count()));
  if (!scheme) return nullptr;
  self->apply("color-scheme", scheme);
  g_variant_unref(scheme);
  if (GVariant* accent = bus->read("accent-color", static_cast<int>(limit.count()))) {
    self->apply("accent-color", accent);
    g_variant_unref(accent);
  }
  GDBusConnection* connection = bus->connection;
  // 0: no readings are asked for on the thread.
  self->subscribe_and_run(std::move(bus), 0);
  // The bus takes the subscription's match rule in the order it was sent: once it has answered a call sent
  // after it, every change announced from now on reaches this reader.
  if (GVariant* id = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
          G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, nullptr)) {
    // The GetId answer is not used, and a failed call is not treated as an error: the call only
    // serves as the ordering barrier described above.
    g_variant_unref(id);
  }
  return self;
}

std::shared_ptr<PortalAppearance> PortalAppearance::start(const std::string& address, std::chrono::milliseconds limit) {
  auto bus = open_bus(address);
  if (!bus) return nullptr;
  std::shared_ptr<PortalAppearance> self(new PortalAppearance());
  // Raised to at least 1 ms, since subscribe_and_run takes 0 as "no readings": a zero limit still
  // asks.
  self->subscribe_and_run(std::move(bus), std::max(1, static_cast<int>(limit.count())));
  return self;
}

PortalAppearance::~PortalAppearance() {
  // A bus without a loop never started a thread, so there is nothing to stop.
  if (bus_ && bus_->loop) {
    // Asked of the loop's own context, so that a loop that has not begun running yet still ends.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer data) -> gboolean {
          auto* bus = static_cast<Bus*>(data);
          // Cancelling makes outstanding reads answer with G_IO_ERROR_CANCELLED, and the thread
          // drains them after the loop returns.
          g_cancellable_cancel(bus->cancel);
          g_main_loop_quit(bus->loop);
          return G_SOURCE_REMOVE;
        },
        bus_.get(), nullptr);
    g_source_attach(quit, bus_->context);
    g_source_unref(quit);
  }
  if (thread_.joinable()) thread_.join();
  // Freed only after the join, because the subscription and the pending callbacks still refer to
  // this.
  bus_.reset();
}

bool PortalAppearance::apply(const std::string& key, GVariant* value) {
  // mutex_ lets the getters run on any thread while the portal's thread applies settings.
  std::lock_guard lock(mutex_);
  if (key == "color-scheme") {
    // 1 prefers dark; 0 (no preference) and 2 (prefers light) are the light look.
    const SystemTheme theme = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1
                                  ? SystemTheme::Dark
                                  : SystemTheme::Light;
    const bool changed = theme != theme_;
    theme_ = theme;
    return changed;
  }
  if (key == "accent-color") {
    std::optional<ColourComponents> accent;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(ddd)"))) {
      double r = 0, g = 0, b = 0;
      g_variant_get(value, "(ddd)", &r, &g, &b);
      // Outside 0..1 the portal means "no accent colour".
      auto in_range = [](double c) { return c >= 0 && c <= 1; };
      // For example, (0.2, 0.4, 1.5) gives no accent, the same as a value of the wrong type.
      if (in_range(r) && in_range(g) && in_range(b)) accent = ColourComponents{r, g, b};
    }
    // Changed when only one side has a colour, or both have one with any differing component;
    // components are compared exactly.
    const bool changed =
        accent.has_value() != accent_.has_value() ||
        (accent && (accent->red != accent_->red || accent->green != accent_->green || accent->blue != accent_->blue));
    accent_ = accent;
    return changed;
  }
  return false;
}

void PortalAppearance::on_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                 GVariant* parameters, void* data) {
  // Runs on the portal's thread, delivered through the context the subscription was made in.
  auto* self = static_cast<PortalAppearance*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* boxed = nullptr;
  // &s borrows the strings from parameters, while v gives a new reference, which is released
  // below.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &boxed);
  GVariant* value = unwrap(boxed);
  // The namespace is checked again here, and apply is not called for any other namespace.
  const bool changed = std::string_view(space) == kNamespace && self->apply(key, value);
  g_variant_unref(value);
  g_variant_unref(boxed);
  if (!changed) return;
  std::lock_guard lock(self->observer_mutex_);
  if (self->observer_) self->observer_();
}

std::optional<ColourComponents> PortalAppearance::accent_colour() {
  // Copied under mutex_, so the caller gets a consistent colour even while the portal's thread
  // applies a change.
  std::lock_guard lock(mutex_);
  return accent_;
}

SystemTheme PortalAppearance::theme() {
  std::lock_guard lock(mutex_);
  return theme_;
}

void PortalAppearance::watch_colours(std::function<void()> changed) {
  std::lock_guard lock(observer_mutex_);
  // Replacing waits for an observer call in flight, since the call holds the same mutex.
  observer_ = std::move(changed);
}

}  // namespace kestrovia::platform
