#include "platform/linux/portal_appearance.h"

#include <gio/gio.h>
#include <pthread.h>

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
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  return v;
}

}  // namespace

struct PortalAppearance::Bus {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  guint subscription = 0;

  ~Bus() {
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
    GVariant* child = g_variant_get_child_value(reply, 0);
    GVariant* value = unwrap(child);
    g_variant_unref(child);
    g_variant_unref(reply);
    return value;
  }
};

std::shared_ptr<PortalAppearance> PortalAppearance::connect(const std::string& address,
                                                            std::chrono::milliseconds limit) {
  auto bus = std::make_unique<Bus>();
  GError* error = nullptr;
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
  g_dbus_connection_set_exit_on_close(bus->connection, FALSE);

  std::shared_ptr<PortalAppearance> self(new PortalAppearance());
  GVariant* scheme = bus->read("color-scheme", static_cast<int>(limit.count()));
  if (!scheme) return nullptr;
  self->apply("color-scheme", scheme);
  g_variant_unref(scheme);
  if (GVariant* accent = bus->read("accent-color", static_cast<int>(limit.count()))) {
    self->apply("accent-color", accent);
    g_variant_unref(accent);
  }

  g_main_context_push_thread_default(bus->context);
  bus->subscription =
      g_dbus_connection_signal_subscribe(bus->connection, nullptr, kSettings, "SettingChanged", kPath, kNamespace,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &PortalAppearance::on_signal, self.get(), nullptr);
  g_main_context_pop_thread_default(bus->context);
  bus->loop = g_main_loop_new(bus->context, FALSE);
  self->bus_ = std::move(bus);
  self->thread_ = std::thread([raw = self.get()] {
    pthread_setname_np(pthread_self(), "portal-settings");
    g_main_context_push_thread_default(raw->bus_->context);
    g_main_loop_run(raw->bus_->loop);
    g_main_context_pop_thread_default(raw->bus_->context);
  });
  return self;
}

PortalAppearance::~PortalAppearance() {
  if (bus_ && bus_->loop) {
    // Asked of the loop's own context, so that a loop that has not begun running yet still ends.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        bus_->loop, nullptr);
    g_source_attach(quit, bus_->context);
    g_source_unref(quit);
  }
  if (thread_.joinable()) thread_.join();
  bus_.reset();
}

bool PortalAppearance::apply(const std::string& key, GVariant* value) {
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
      if (in_range(r) && in_range(g) && in_range(b)) accent = ColourComponents{r, g, b};
    }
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
  auto* self = static_cast<PortalAppearance*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* boxed = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &boxed);
  GVariant* value = unwrap(boxed);
  const bool changed = std::string_view(space) == kNamespace && self->apply(key, value);
  g_variant_unref(value);
  g_variant_unref(boxed);
  if (!changed) return;
  std::lock_guard lock(self->observer_mutex_);
  if (self->observer_) self->observer_();
}

std::optional<ColourComponents> PortalAppearance::accent_colour() {
  std::lock_guard lock(mutex_);
  return accent_;
}

SystemTheme PortalAppearance::theme() {
  std::lock_guard lock(mutex_);
  return theme_;
}

void PortalAppearance::watch_colours(std::function<void()> changed) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(changed);
}

}  // namespace kestrovia::platform
