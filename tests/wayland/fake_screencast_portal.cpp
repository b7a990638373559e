#include "fake_screencast_portal.h"

#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

namespace kestrovia::linux_test {

namespace {

constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kMutter[] = "org.gnome.Mutter.ScreenCast";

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

}  // namespace

struct FakeScreenCastPortal::Impl {
  static GDBusNodeInfo* node() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
  }

  static GVariant* get_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                                gpointer) {
    if (std::strcmp(name, "version") == 0) return g_variant_new_uint32(4);
    if (std::strcmp(name, "AvailableSourceTypes") == 0) return g_variant_new_uint32(1);
    if (std::strcmp(name, "AvailableCursorModes") == 0) return g_variant_new_uint32(1 | 2);
    return nullptr;
  }

  static void call(GDBusConnection* connection, const char* sender, const char* path, const char* interface,
                   const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeScreenCastPortal*>(data);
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
    } else if (std::strcmp(method, "SelectSources") == 0) {
      const char* handle = nullptr;
      g_variant_get_child(parameters, 0, "&o", &handle);
      bool ours = false;
      {
        std::lock_guard lock(self->mutex_);
        ours = self->sessions_.count(handle) > 0;
      }
      if (!ours && self->select_sources_elsewhere) {
        GVariant* options = g_variant_get_child_value(parameters, 1);
        const bool answered = self->select_sources_elsewhere(handle, options, invocation);
        g_variant_unref(options);
        if (answered) return;
      }
      GVariant* options = g_variant_get_child_value(parameters, 1);
      const std::string request = base + option_string(options, "handle_token");
      std::uint32_t cursor = 0, persist = 0;
      g_variant_lookup(options, "cursor_mode", "u", &cursor);
      g_variant_lookup(options, "persist_mode", "u", &persist);
      self->last_cursor_mode_ = cursor;
      self->last_persist_mode_ = persist;
      const std::string token = option_string(options, "restore_token");
      g_variant_unref(options);
      bool spared = false;
      {
        std::lock_guard lock(self->mutex_);
        spared = self->tokens_.erase(token) > 0;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      if (self->silent_) return;
      if (spared) {
        ++self->restored_;
      } else {
        ++self->dialogs_;
        if (self->refusing_) return respond(connection, me, request, 1, empty_results());
        if (self->holding_) {
          std::lock_guard lock(self->mutex_);
          self->held_.emplace_back(me, request);
          return;
        }
      }
      respond(connection, me, request, 0, empty_results());
    } else if (std::strcmp(method, "Start") == 0) {
      const char* session = nullptr;
      GVariant* options = nullptr;
      g_variant_get(parameters, "(&os@a{sv})", &session, nullptr, &options);
      const std::string request = base + option_string(options, "handle_token");
      g_variant_unref(options);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      std::lock_guard lock(self->mutex_);
      self->starts_.emplace_back(
          [self, connection, me, request, session = std::string(session), cursor = self->last_cursor_mode_.load()] {
            start_stream(self, connection, me, request, session, cursor);
          });
    } else if (std::strcmp(method, "OpenPipeWireRemote") == 0) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, self->pipewire_socket_.c_str(), sizeof(address.sun_path) - 1);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) close(fd);
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                                   "PipeWire does not answer");
        return;
      }
      GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
      g_object_unref(fds);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // The compositor's side of Start, on a thread of its own: a mutter session recording the monitor, its
  // PipeWire node waited for, then the Response with the stream and a new restore token.
  static void start_stream(FakeScreenCastPortal* self, GDBusConnection* portal, const std::string& destination,
                           const std::string& request, const std::string& session, std::uint32_t cursor_mode) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* m = self->mutter_connection_;
    auto fail = [&](const char* why) {
      g_printerr("fake portal: %s\n", why);
      respond(portal, destination, request, 2, empty_results());
    };
    GVariant* reply = g_dbus_connection_call_sync(m, kMutter, "/org/gnome/Mutter/ScreenCast", kMutter, "CreateSession",
                                                  g_variant_new_parsed("(@a{sv} {},)"), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
    if (!reply) {
      fail("mutter made no session");
    } else {
      const char* mutter_session = nullptr;
      g_variant_get(reply, "(&o)", &mutter_session);
      const std::string ms = mutter_session;
      g_variant_unref(reply);
      {
        std::lock_guard lock(self->mutex_);
        self->sessions_[session].mutter_session = ms;
      }
      // Portal modes 1 hidden, 2 embedded, 4 metadata; mutter's 0, 1, 2.
      const std::uint32_t mode = cursor_mode == 2 ? 1 : cursor_mode == 4 ? 2 : 0;
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "cursor-mode", g_variant_new_uint32(mode));
      reply = g_dbus_connection_call_sync(m, kMutter, ms.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                                          "RecordMonitor", g_variant_new("(sa{sv})", self->connector_.c_str(), &props),
                                          G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
      if (!reply) {
        fail("mutter recorded no monitor");
      } else {
        const char* stream = nullptr;
        g_variant_get(reply, "(&o)", &stream);
        const std::string sp = stream;
        g_variant_unref(reply);
        std::optional<std::uint32_t> node;
        const guint sub = g_dbus_connection_signal_subscribe(
            m, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", sp.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* p, gpointer data) {
              std::uint32_t id = 0;
              g_variant_get(p, "(u)", &id);
              *static_cast<std::optional<std::uint32_t>*>(data) = id;
            },
            &node, nullptr);
        reply = g_dbus_connection_call_sync(m, kMutter, ms.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start",
                                            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!node && std::chrono::steady_clock::now() < deadline)
          g_main_context_iteration(context, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g_dbus_connection_signal_unsubscribe(m, sub);
        if (!node) {
          fail("mutter gave no PipeWire node");
        } else {
          // Where the stream sits and how big it is, as mutter says.
          gint32 x = 0, y = 0, w = 1920, h = 1080;
          GVariant* parameters =
              g_dbus_connection_call_sync(m, kMutter, sp.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                          g_variant_new("(ss)", "org.gnome.Mutter.ScreenCast.Stream", "Parameters"),
                                          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
          if (parameters) {
            GVariant* inner = nullptr;
            g_variant_get(parameters, "(v)", &inner);
            g_variant_lookup(inner, "position", "(ii)", &x, &y);
            g_variant_lookup(inner, "size", "(ii)", &w, &h);
            g_variant_unref(inner);
            g_variant_unref(parameters);
          }
          std::string token;
          {
            std::lock_guard lock(self->mutex_);
            token = "restore" + std::to_string(++self->next_token_);
            self->tokens_.insert(token);
          }
          GVariantBuilder stream_props;
          g_variant_builder_init(&stream_props, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&stream_props, "{sv}", "position", g_variant_new("(ii)", x, y));
          g_variant_builder_add(&stream_props, "{sv}", "size", g_variant_new("(ii)", w, h));
          g_variant_builder_add(&stream_props, "{sv}", "source_type", g_variant_new_uint32(1));
          GVariantBuilder streams;
          g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
          g_variant_builder_add(&streams, "(ua{sv})", *node, &stream_props);
          GVariantBuilder results;
          g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
          g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
          respond(portal, destination, request, 0, g_variant_builder_end(&results));
        }
      }
    }
    g_main_context_pop_thread_default(context);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
  }

  static void close_session(FakeScreenCastPortal* self, const std::string& path) {
    PortalSession s;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->sessions_.find(path);
      if (it == self->sessions_.end()) return;
      s = it->second;
      self->sessions_.erase(it);
    }
    g_dbus_connection_unregister_object(self->connection_, s.object);
    if (!s.mutter_session.empty()) {
      GVariant* reply = g_dbus_connection_call_sync(self->mutter_connection_, kMutter, s.mutter_session.c_str(),
                                                    "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr, nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
  }
};

FakeScreenCastPortal::FakeScreenCastPortal(const std::string& bus_address, std::string pipewire_socket,
                                           std::string connector)
    : address_(bus_address), pipewire_socket_(std::move(pipewire_socket)), connector_(std::move(connector)) {
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  connection_ = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr);
  mutter_connection_ = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr);
  if (connection_ && mutter_connection_) {
    const GDBusInterfaceVTable vtable = {Impl::call, Impl::get_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection_, kPortalPath, Impl::node()->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        60000, nullptr, nullptr);
    if (reply) {
      guint32 outcome = 0;
      g_variant_get(reply, "(u)", &outcome);
      owns_name_ = outcome == 1;
      g_variant_unref(reply);
    }
  }
  g_main_context_pop_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

FakeScreenCastPortal::~FakeScreenCastPortal() {
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  thread_.join();
  std::vector<std::thread> starts;
  {
    std::lock_guard lock(mutex_);
    starts.swap(starts_);
  }
  for (auto& t : starts) t.join();
  for (auto* c : {connection_, mutter_connection_}) {
    if (!c) continue;
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FakeScreenCastPortal::stop_streams() {
  std::vector<std::string> mutter_sessions;
  {
    std::lock_guard lock(mutex_);
    for (auto& [path, session] : sessions_) {
      if (!session.mutter_session.empty()) mutter_sessions.push_back(std::exchange(session.mutter_session, {}));
    }
  }
  for (const auto& ms : mutter_sessions) {
    GVariant* reply =
        g_dbus_connection_call_sync(mutter_connection_, kMutter, ms.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                                    "Stop", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
}

int FakeScreenCastPortal::open_sessions() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(sessions_.size());
}

int FakeScreenCastPortal::held() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(held_.size());
}

void FakeScreenCastPortal::release_dialogs() {
  std::vector<std::pair<std::string, std::string>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (const auto& [caller, request] : held) respond(connection_, caller, request, 0, empty_results());
}

}  // namespace kestrovia::linux_test
