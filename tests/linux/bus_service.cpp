/*
 * Runs a GLib main context on a thread of its own, and over it a private D-Bus connection that can
 * export one object and take a bus name. While BusService's constructor connects and registers, it
 * pushes the loop's context as the thread default, so the connection's dispatch and method calls
 * land in that context. It starts the loop thread only after that. Destruction stops the loop
 * first, so no call is dispatched while the connection closes.
 */
#include "bus_service.h"

namespace kestrovia::linux_test {

BusLoop::BusLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

BusLoop::~BusLoop() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BusLoop::start() {
  thread_ = std::thread([this] {
    // The context is also made the loop thread's default, for sources that are attached while it
    // runs.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

void BusLoop::stop() {
  if (!thread_.joinable()) return;
  // Quitting goes through an idle source on the loop's own context, so g_main_loop_quit runs on
  // the loop thread and the join below waits for the loop to end.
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
}

BusService::BusService(const std::string& address, std::optional<Served> served) {
  g_main_context_push_thread_default(loop_.context());
  // The connection is made synchronously. On failure connection_ stays null and ok() reports
  // false.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  served_ = served.has_value();
  if (connection_ && served) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(served->introspection, nullptr);
    // Only method calls are handled; the property getter and setter are left null.
    const GDBusInterfaceVTable vtable = {served->on_call, nullptr, nullptr, {}};  // copied by GIO
    // Only the node's first interface is exported.
    g_dbus_connection_register_object(connection_, served->object_path, node->interfaces[0], &vtable, served->user_data,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owns_name_ = own_name(served->bus_name);
  }
  g_main_context_pop_thread_default(loop_.context());
  loop_.start();
}

bool BusService::own_name(const char* bus_name) {
  if (!connection_) return false;
  // Owned once the bus has answered: a caller that goes on from here finds the service. The bound is one
  // only a bus that is gone reaches.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", bus_name, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
  // No reply, from a timeout or a bus that is gone, means the name is not owned.
  if (!reply) return false;
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  // Any other outcome, such as being queued or already being the owner, counts as not owned.
  return outcome == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

BusService::~BusService() {
  // The loop stops before the connection closes, so no on_call runs against a closing connection.
  loop_.stop();
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

}  // namespace kestrovia::linux_test
