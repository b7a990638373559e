#include "fake_remote_desktop.h"

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <utility>

namespace kestrovia::linux_test {

namespace {

constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotion"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerAxis"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kMutterRd[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kMutterSc[] = "org.gnome.Mutter.ScreenCast";
constexpr std::uint32_t kPointer = 2;

std::string escaped_sender(GDBusMethodInvocation* invocation) {
  std::string sender = g_dbus_method_invocation_get_sender(invocation);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return sender;
}

std::string option_string(GVariant* options, const char* key) {
  const char* value = nullptr;
  return g_variant_lookup(options, key, "&s", &value) && value ? value : "";
}

void respond(GDBusConnection* connection, const std::string& destination, const std::string& request,
             std::uint32_t code, GVariant* results) {
  g_dbus_connection_emit_signal(connection, destination.c_str(), request.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
}

GVariant* empty_results() {
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

// A call to the compositor that answers at once; false on an error (printed).
bool mutter_call(GDBusConnection* m, const char* name, const std::string& path, const char* interface,
                 const char* method, GVariant* parameters, GVariant** out = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(m, name, path.c_str(), interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  if (!reply) {
    g_printerr("fake remote desktop: %s.%s: %s\n", interface, method, error ? error->message : "no answer");
    g_clear_error(&error);
    return false;
  }
  if (out) {
    *out = reply;
  } else {
    g_variant_unref(reply);
  }
  return true;
}

}  // namespace

struct FakeRemoteDesktop::Impl {
  static GDBusNodeInfo* node() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
  }

  static GVariant* get_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                                gpointer) {
    if (std::strcmp(name, "version") == 0) return g_variant_new_uint32(2);
    if (std::strcmp(name, "AvailableDeviceTypes") == 0) return g_variant_new_uint32(1 | 2);
    return nullptr;
  }

  static void call(GDBusConnection* connection, const char* sender, const char* path, const char* interface,
                   const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeRemoteDesktop*>(data);
    const std::string me = sender ? sender : "";
    if (std::strcmp(interface, "org.freedesktop.portal.Session") == 0) {
      close_session(self, path);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const std::string base = std::string(kPortalPath) + "/request/" + escaped_sender(invocation) + "/";
    if (std::strcmp(method, "CreateSession") == 0) {
      GVariant* options = g_variant_get_child_value(parameters, 0);
      const std::string request = base + option_string(options, "handle_token");
      const std::string session = std::string(kPortalPath) + "/session/" + escaped_sender(invocation) + "/" +
                                  option_string(options, "session_handle_token");
      g_variant_unref(options);
      const GDBusInterfaceVTable vtable = {Impl::call, nullptr, nullptr, {}};
      const guint object = g_dbus_connection_register_object(connection, session.c_str(), node()->interfaces[1],
                                                             &vtable, self, nullptr, nullptr);
      {
        std::lock_guard lock(self->mutex_);
        self->sessions_[session].object = object;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      respond(connection, me, request, 0, g_variant_builder_end(&results));
      return;
    }
    const char* session_path = nullptr;
    g_variant_get_child(parameters, 0, "&o", &session_path);
    const std::string session = session_path;
    bool known = false;
    {
      std::lock_guard lock(self->mutex_);
      known = self->sessions_.count(session) > 0;
    }
    if (!known) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                 "no such session");
      return;
    }
    if (std::strcmp(method, "SelectDevices") == 0) {
      GVariant* options = g_variant_get_child_value(parameters, 1);
      const std::string request = base + option_string(options, "handle_token");
      std::uint32_t types = 0, persist = 0;
      g_variant_lookup(options, "types", "u", &types);
      g_variant_lookup(options, "persist_mode", "u", &persist);
      self->last_persist_mode_ = persist;
      {
        std::lock_guard lock(self->mutex_);
        auto& s = self->sessions_[session];
        s.devices = types;
        s.token = option_string(options, "restore_token");
      }
      g_variant_unref(options);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      respond(connection, me, request, 0, empty_results());
    } else if (std::strcmp(method, "Start") == 0) {
      GVariant* options = g_variant_get_child_value(parameters, 2);
      const std::string request = base + option_string(options, "handle_token");
      g_variant_unref(options);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      if (self->silent_) return;
      bool spared = false;
      {
        std::lock_guard lock(self->mutex_);
        spared = self->tokens_.erase(self->sessions_[session].token) > 0;
      }
      if (spared) {
        ++self->restored_;
      } else {
        ++self->dialogs_;
        if (self->refusing_) return respond(connection, me, request, 1, empty_results());
      }
      std::lock_guard lock(self->mutex_);
      self->starts_.emplace_back(
          [self, connection, me, request, session] { start_session(self, connection, me, request, session); });
    } else {
      notify(self, session, method, parameters, invocation);
    }
  }

  // SelectSources of the ScreenCast interface on one of this fake's sessions: the monitor joins it.
  static bool select_sources(FakeRemoteDesktop* self, const std::string& session, GVariant* options,
                             GDBusMethodInvocation* invocation) {
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->sessions_.find(session);
      if (it == self->sessions_.end()) return false;
      it->second.monitors = true;
    }
    const std::string request = std::string(kPortalPath) + "/request/" + escaped_sender(invocation) + "/" +
                                option_string(options, "handle_token");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    respond(self->portal_.connection(), g_dbus_method_invocation_get_sender(invocation), request, 0, empty_results());
    return true;
  }

  // The compositor's side of Start, on a thread of its own: a mutter remote-desktop session, with a
  // screencast session of the monitor linked to it when the monitor was selected, then the Response.
  static void start_session(FakeRemoteDesktop* self, GDBusConnection* portal, const std::string& destination,
                            const std::string& request, const std::string& session) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* m = self->portal_.mutter_connection();
    bool monitors = false;
    std::uint32_t devices = 0;
    {
      std::lock_guard lock(self->mutex_);
      monitors = self->sessions_[session].monitors;
      devices = self->no_interaction_ ? 0 : self->sessions_[session].devices;
    }
    auto finish = [&](std::uint32_t code, GVariant* results) {
      respond(portal, destination, request, code, results);
      g_main_context_pop_thread_default(context);
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_unref(context);
    };
    GVariant* reply = nullptr;
    if (!mutter_call(m, kMutterRd, "/org/gnome/Mutter/RemoteDesktop", kMutterRd, "CreateSession", nullptr, &reply)) {
      return finish(2, empty_results());
    }
    const char* rd = nullptr;
    g_variant_get(reply, "(&o)", &rd);
    const std::string rd_path = rd;
    g_variant_unref(reply);
    {
      std::lock_guard lock(self->mutex_);
      self->sessions_[session].mutter_session = rd_path;
    }
    std::string stream_path;
    std::optional<std::uint32_t> node;
    guint subscription = 0;
    if (monitors) {
      GVariant* id = nullptr;
      if (!mutter_call(m, kMutterRd, rd_path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), &id)) {
        return finish(2, empty_results());
      }
      GVariant* inner = nullptr;
      g_variant_get(id, "(v)", &inner);
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id", inner);
      g_variant_unref(id);
      if (!mutter_call(m, kMutterSc, "/org/gnome/Mutter/ScreenCast", kMutterSc, "CreateSession",
                       g_variant_new("(a{sv})", &props), &reply)) {
        return finish(2, empty_results());
      }
      const char* sc = nullptr;
      g_variant_get(reply, "(&o)", &sc);
      const std::string sc_path = sc;
      g_variant_unref(reply);
      GVariantBuilder record;
      g_variant_builder_init(&record, G_VARIANT_TYPE_VARDICT);
      if (!mutter_call(m, kMutterSc, sc_path, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                       g_variant_new("(sa{sv})", self->portal_.connector().c_str(), &record), &reply)) {
        return finish(2, empty_results());
      }
      const char* stream = nullptr;
      g_variant_get(reply, "(&o)", &stream);
      stream_path = stream;
      g_variant_unref(reply);
      subscription = g_dbus_connection_signal_subscribe(
          m, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream_path.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* p, gpointer data) {
            std::uint32_t id = 0;
            g_variant_get(p, "(u)", &id);
            *static_cast<std::optional<std::uint32_t>*>(data) = id;
          },
          &node, nullptr);
    }
    // Starting the remote-desktop session starts its linked screencast too.
    const bool started = mutter_call(m, kMutterRd, rd_path, "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr);
    if (monitors) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (started && !node && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(context, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(5));
      g_dbus_connection_signal_unsubscribe(m, subscription);
    }
    if (!started || (monitors && !node)) return finish(2, empty_results());

    GVariantBuilder streams;
    g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
    if (node) {
      gint32 x = 0, y = 0, w = 1920, h = 1080;
      GVariant* parameters = nullptr;
      if (mutter_call(m, kMutterSc, stream_path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.gnome.Mutter.ScreenCast.Stream", "Parameters"), &parameters)) {
        GVariant* inner = nullptr;
        g_variant_get(parameters, "(v)", &inner);
        g_variant_lookup(inner, "position", "(ii)", &x, &y);
        g_variant_lookup(inner, "size", "(ii)", &w, &h);
        g_variant_unref(inner);
        g_variant_unref(parameters);
      }
      GVariantBuilder stream_props;
      g_variant_builder_init(&stream_props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&stream_props, "{sv}", "position", g_variant_new("(ii)", x, y));
      g_variant_builder_add(&stream_props, "{sv}", "size", g_variant_new("(ii)", w, h));
      g_variant_builder_add(&stream_props, "{sv}", "source_type", g_variant_new_uint32(1));
      g_variant_builder_add(&streams, "(ua{sv})", *node, &stream_props);
    }
    std::string token;
    {
      std::lock_guard lock(self->mutex_);
      if (node) self->sessions_[session].streams[*node] = stream_path;
      token = "remote" + std::to_string(++self->next_token_);
      self->tokens_.insert(token);
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(devices & (1 | kPointer)));
    g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
    g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
    finish(0, g_variant_builder_end(&results));
  }

  // The pointer's calls, passed on to the compositor's session.
  static void notify(FakeRemoteDesktop* self, const std::string& session, const char* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation) {
    std::string rd;
    std::map<std::uint32_t, std::string> streams;
    std::uint32_t devices = 0;
    {
      std::lock_guard lock(self->mutex_);
      const auto& s = self->sessions_[session];
      rd = s.mutter_session;
      streams = s.streams;
      devices = s.devices;
    }
    if (rd.empty() || !(devices & kPointer)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                                 "the session is not started with a pointer");
      return;
    }
    GDBusConnection* m = self->portal_.mutter_connection();
    GVariant* options = nullptr;
    bool ok = false;
    if (std::strcmp(method, "NotifyPointerMotion") == 0) {
      double dx = 0, dy = 0;
      g_variant_get(parameters, "(o@a{sv}dd)", nullptr, &options, &dx, &dy);
      ok = mutter_call(m, kMutterRd, rd, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerMotionRelative",
                       g_variant_new("(dd)", dx, dy));
      if (ok) ++self->motion_events_;
    } else if (std::strcmp(method, "NotifyPointerMotionAbsolute") == 0) {
      std::uint32_t node = 0;
      double x = 0, y = 0;
      g_variant_get(parameters, "(o@a{sv}udd)", nullptr, &options, &node, &x, &y);
      auto it = streams.find(node);
      if (it != streams.end()) {
        ok = mutter_call(m, kMutterRd, rd, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerMotionAbsolute",
                         g_variant_new("(sdd)", it->second.c_str(), x, y));
      }
      if (ok) ++self->motion_events_;
    } else if (std::strcmp(method, "NotifyPointerAxis") == 0) {
      double dx = 0, dy = 0;
      g_variant_get(parameters, "(o@a{sv}dd)", nullptr, &options, &dx, &dy);
      gboolean finish = FALSE;
      g_variant_lookup(options, "finish", "b", &finish);
      // Mutter's flags: bit 0 ends a series of axis events.
      ok = mutter_call(m, kMutterRd, rd, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerAxis",
                       g_variant_new("(ddu)", dx, dy, finish ? 1u : 0u));
      if (ok) ++self->axis_events_;
    } else if (std::strcmp(method, "NotifyPointerAxisDiscrete") == 0) {
      std::uint32_t axis = 0;
      gint32 steps = 0;
      g_variant_get(parameters, "(o@a{sv}ui)", nullptr, &options, &axis, &steps);
      ok = mutter_call(m, kMutterRd, rd, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerAxisDiscrete",
                       g_variant_new("(ui)", axis, steps));
      if (ok) ++self->axis_events_;
    }
    if (options) g_variant_unref(options);
    if (ok) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", method);
    }
  }

  static void close_session(FakeRemoteDesktop* self, const std::string& path) {
    Session s;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->sessions_.find(path);
      if (it == self->sessions_.end()) return;
      s = it->second;
      self->sessions_.erase(it);
    }
    g_dbus_connection_unregister_object(self->portal_.connection(), s.object);
    if (!s.mutter_session.empty()) {
      mutter_call(self->portal_.mutter_connection(), kMutterRd, s.mutter_session,
                  "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr);
    }
  }
};

FakeRemoteDesktop::FakeRemoteDesktop(FakeScreenCastPortal& portal) : portal_(portal) {
  if (!portal_.ok()) return;
  // The calls run on the portal's own loop, as its ScreenCast calls do: an object dispatches in the context
  // that was the thread's default when it was registered, and the loop's thread owns that context, so the
  // object is registered there.
  struct Registration {
    FakeRemoteDesktop* self;
    std::promise<guint> done;
  } registration{this, {}};
  auto registered = registration.done.get_future();
  g_main_context_invoke(
      portal_.context(),
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Registration*>(data);
        const GDBusInterfaceVTable vtable = {Impl::call, Impl::get_property, nullptr, {}};
        r->done.set_value(g_dbus_connection_register_object(r->self->portal_.connection(), kPortalPath,
                                                            Impl::node()->interfaces[0], &vtable, r->self, nullptr,
                                                            nullptr));
        return G_SOURCE_REMOVE;
      },
      &registration);
  object_ = registered.get();
  portal_.select_sources_elsewhere = [this](const std::string& session, GVariant* options,
                                            GDBusMethodInvocation* invocation) {
    return Impl::select_sources(this, session, options, invocation);
  };
}

FakeRemoteDesktop::~FakeRemoteDesktop() {
  portal_.select_sources_elsewhere = nullptr;
  if (object_) g_dbus_connection_unregister_object(portal_.connection(), object_);
  std::vector<std::thread> starts;
  {
    std::lock_guard lock(mutex_);
    starts.swap(starts_);
  }
  for (auto& t : starts) t.join();
  std::map<std::string, Session> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
  for (auto& [path, s] : sessions) g_dbus_connection_unregister_object(portal_.connection(), s.object);
}

void FakeRemoteDesktop::end_sessions() {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto& [path, session] : sessions_) {
      if (!session.mutter_session.empty()) ended.push_back(std::exchange(session.mutter_session, {}));
    }
  }
  for (const auto& rd : ended) {
    mutter_call(portal_.mutter_connection(), kMutterRd, rd, "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr);
  }
}

int FakeRemoteDesktop::open_sessions() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(sessions_.size());
}

}  // namespace kestrovia::linux_test
