#include "fake_global_shortcuts.h"

#include <cstring>
#include <vector>

namespace kestrovia::linux_test {

namespace {

constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.GlobalShortcuts";

std::string escaped(const std::string& sender) {
  std::string out = sender;
  if (!out.empty() && out[0] == ':') out.erase(0, 1);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

std::string option(GVariant* options, const char* key) {
  const char* value = nullptr;
  return g_variant_lookup(options, key, "&s", &value) && value ? value : "";
}

void respond(GDBusConnection* connection, const std::string& destination, const std::string& request,
             std::uint32_t code, GVariant* results) {
  g_dbus_connection_emit_signal(connection, destination.c_str(), request.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
}

GVariant* shortcuts_results(const std::map<std::string, std::string>& shortcuts) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& [id, trigger] : shortcuts) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(id.c_str()));
    g_variant_builder_add(&properties, "{sv}", "trigger_description", g_variant_new_string(trigger.c_str()));
    g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&properties));
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&list));
  return g_variant_builder_end(&results);
}

}  // namespace

struct FakeGlobalShortcuts::Impl {
  static GDBusNodeInfo* node() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
  }

  static GVariant* get_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                                gpointer) {
    return std::strcmp(name, "version") == 0 ? g_variant_new_uint32(1) : nullptr;
  }

  static void call(GDBusConnection* connection, const char* sender, const char* path, const char* interface,
                   const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeGlobalShortcuts*>(data);
    const std::string me = sender ? sender : "";
    if (std::strcmp(interface, "org.freedesktop.portal.Session") == 0) {
      guint object = 0;
      {
        std::lock_guard lock(self->mutex_);
        if (auto it = self->sessions_.find(path); it != self->sessions_.end()) {
          object = it->second.object;
          self->sessions_.erase(it);
        }
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (object) g_dbus_connection_unregister_object(connection, object);
      return;
    }
    const std::string base = std::string(kPortalPath) + "/request/" + escaped(me) + "/";
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    const std::string request = base + option(options, "handle_token");
    if (std::strcmp(method, "CreateSession") == 0) {
      const std::string session =
          std::string(kPortalPath) + "/session/" + escaped(me) + "/" + option(options, "session_handle_token");
      const GDBusInterfaceVTable vtable = {Impl::call, nullptr, nullptr, {}};
      const guint object = g_dbus_connection_register_object(connection, session.c_str(), node()->interfaces[1],
                                                             &vtable, self, nullptr, nullptr);
      {
        std::lock_guard lock(self->mutex_);
        self->sessions_[session] = Session{me, ++self->next_order_, object};
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      respond(connection, me, request, 0, g_variant_builder_end(&results));
    } else if (std::strcmp(method, "BindShortcuts") == 0) {
      GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
      std::map<std::string, std::string> wanted;
      GVariantIter it;
      g_variant_iter_init(&it, shortcuts);
      const char* id = nullptr;
      GVariant* properties = nullptr;
      while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &properties)) {
        wanted[id] = option(properties, "preferred_trigger");
        g_variant_unref(properties);
      }
      g_variant_unref(shortcuts);
      ++self->binds_;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      std::map<std::string, std::string> kept;
      {
        std::lock_guard lock(self->mutex_);
        self->preferred_ = wanted;
        if (self->holding_) {
          self->held_.push_back(Held{me, request, wanted});
          self->held_changed_.notify_all();
          g_variant_unref(options);
          return;
        }
        if (!self->refusing_ && !self->silent_) {
          // The person accepts the preferred keys, and gives keys to whatever had none.
          for (const auto& [name, trigger] : wanted) self->kept_[name] = trigger.empty() ? "F12" : trigger;
        }
        kept = self->kept_;
      }
      if (self->silent_) {
        g_variant_unref(options);
        return;
      }
      if (self->refusing_) {
        respond(connection, me, request, 1, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
      } else {
        respond(connection, me, request, 0, shortcuts_results(kept));
      }
    } else if (std::strcmp(method, "ListShortcuts") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      std::map<std::string, std::string> kept;
      {
        std::lock_guard lock(self->mutex_);
        kept = self->kept_;
      }
      respond(connection, me, request, 0, shortcuts_results(kept));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
    g_variant_unref(options);
  }
};

FakeGlobalShortcuts::FakeGlobalShortcuts(GDBusConnection* portal_connection) : connection_(portal_connection) {
  context_ = g_main_context_new();
  // Calls to the object are answered on the context that is the thread's default when it is registered.
  g_main_context_push_thread_default(context_);
  const GDBusInterfaceVTable vtable = {Impl::call, Impl::get_property, nullptr, {}};
  object_ = g_dbus_connection_register_object(connection_, kPortalPath, Impl::node()->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
  g_main_context_pop_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

FakeGlobalShortcuts::~FakeGlobalShortcuts() {
  if (object_) g_dbus_connection_unregister_object(connection_, object_);
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, s] : sessions_) g_dbus_connection_unregister_object(connection_, s.object);
    sessions_.clear();
  }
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
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::map<std::string, std::string> FakeGlobalShortcuts::preferred() const {
  std::lock_guard lock(mutex_);
  return preferred_;
}

void FakeGlobalShortcuts::forget() {
  std::lock_guard lock(mutex_);
  kept_.clear();
}

bool FakeGlobalShortcuts::wait_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return held_changed_.wait_for(lock, limit, [&] { return !held_.empty(); });
}

void FakeGlobalShortcuts::answer_held(bool accept) {
  std::vector<Held> held;
  std::map<std::string, std::string> kept;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
    for (const auto& h : held) {
      if (!accept) continue;
      for (const auto& [name, trigger] : h.wanted) kept_[name] = trigger.empty() ? "F12" : trigger;
    }
    kept = kept_;
  }
  for (const auto& h : held) {
    respond(connection_, h.destination, h.request, accept ? 0 : 1,
            accept ? shortcuts_results(kept) : g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  }
}

std::pair<std::string, std::string> FakeGlobalShortcuts::newest_session() const {
  std::lock_guard lock(mutex_);
  std::pair<std::string, std::string> out;
  std::uint64_t newest = 0;
  for (const auto& [path, s] : sessions_) {
    if (s.order > newest) {
      newest = s.order;
      out = {s.owner, path};
    }
  }
  return out;
}

bool FakeGlobalShortcuts::activate(const std::string& id, bool pressed) {
  auto [owner, session] = newest_session();
  {
    std::lock_guard lock(mutex_);
    if (session.empty() || !kept_.contains(id)) return false;
  }
  GVariant* parameters =
      g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), static_cast<guint64>(g_get_monotonic_time() / 1000),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  return g_dbus_connection_emit_signal(connection_, owner.c_str(), kPortalPath, kInterface,
                                       pressed ? "Activated" : "Deactivated", parameters, nullptr);
}

}  // namespace kestrovia::linux_test
