/*
 * Talks to the desktop portal over a private session-bus connection that has its own GMainContext.
 * Bus::connect opens the connection with that context as the thread default, then derives
 * `sender_` from the unique name so request and session paths can be predicted. Bus::request
 * subscribes to Response on the predicted path and arms a timer before making the call. It then
 * iterates the context until an answer, the timeout or abandon(), and drains the context before
 * the stack-held Pending goes. Bus::call and Bus::property cover methods that reply at once, and
 * the dialog-parent provider is a mutex-guarded global.
 */
#include "platform/wayland/portal_request.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/log.h"

namespace kestrovia::platform::portal {

namespace {

constexpr std::string_view kTarget = "kestrovia::portal";

// State shared by one request's stack frame and the signal and timer callbacks. Once set,
// `results` is owned here until request hands it to a Variant or unrefs it.
struct Pending {
  bool answered = false;
  std::uint32_t code = 2;
  GVariant* results = nullptr;
  bool timed_out = false;
};

void on_response(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                 gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Only the first well-typed Response counts, so a repeated signal cannot replace `results` that
  // are already owned.
  if (pending->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  pending->answered = true;
  // "@a{sv}" hands out a new reference to the results dictionary.
  g_variant_get(parameters, "(u@a{sv})", &pending->code, &pending->results);
}

gboolean on_bound(gpointer data) {
  static_cast<Pending*>(data)->timed_out = true;
  // One-shot: after setting the flag, the timer removes itself from the context.
  return G_SOURCE_REMOVE;
}

std::string no_answer(const char* method) {
  return fmt::format("The desktop portal did not answer ({}).", method);
}

// Runs the context as the thread's default while it lives, so that signal subscriptions dispatch there.
class ThreadDefault {
 public:
  explicit ThreadDefault(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ThreadDefault() { g_main_context_pop_thread_default(context_); }

 private:
  GMainContext* context_;
};

std::mutex parent_mutex;
std::function<std::string()> parent_provider;

}  // namespace

void set_dialog_parent_provider(std::function<std::string()> provider) {
  std::lock_guard lock(parent_mutex);
  parent_provider = std::move(provider);
}

// The provider is copied under the lock and called outside it, so a slow provider does not block
// set_dialog_parent_provider. With no provider set, the result is empty.
std::string dialog_parent() {
  std::function<std::string()> provider;
  {
    std::lock_guard lock(parent_mutex);
    provider = parent_provider;
  }
  return provider ? provider() : std::string();
}

std::shared_ptr<Bus> Bus::connect(std::string* why_not) {
  GError* error = nullptr;
  // The address is resolved here and the connection is made with new_for_address, so the
  // connection belongs to this Bus alone rather than being the process's shared session-bus
  // object.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    if (why_not) *why_not = error ? error->message : "no session bus";
    g_clear_error(&error);
    return nullptr;
  }
  std::shared_ptr<Bus> bus(new Bus());
  bus->context_ = g_main_context_new();
  {
    // The connection's own signal routing belongs to this bus's context, not to whichever thread connects.
    ThreadDefault on(bus->context_);
    bus->connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  g_free(address);
  if (!bus->connection_) {
    if (why_not) *why_not = error ? error->message : "the session bus did not answer";
    g_clear_error(&error);
    return nullptr;
  }
  // Keeps a closed bus from ending the process.
  g_dbus_connection_set_exit_on_close(bus->connection_, FALSE);
  std::string sender = g_dbus_connection_get_unique_name(bus->connection_);
  // For example, ":1.42" becomes "1_42", the sender element of the portal's object paths.
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  bus->sender_ = sender;
  return bus;
}

Bus::~Bus() {
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (context_) {
    // Let whatever the connection queued here go before the context does.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
}

std::string Bus::request_path(std::string_view token) const {
  return fmt::format("{}/request/{}/{}", kPortalPath, sender_, token);
}

std::string Bus::session_path(std::string_view token) const {
  return fmt::format("{}/session/{}/{}", kPortalPath, sender_, token);
}

// A pid plus an atomic process-wide counter keeps tokens distinct across threads. For example,
// prefix "kestrovia", pid 1234 and counter 7 give "kestrovia_1234_7".
std::string Bus::new_token(std::string_view prefix) {
  static std::atomic<std::uint64_t> next{1};
  // Object path elements: letters, digits and '_' only.
  return fmt::format("{}_{}_{}", prefix, static_cast<unsigned>(::getpid()), next.fetch_add(1));
}

Answer<Variant> Bus::request(const char* interface, const char* method,
                             const std::function<GVariant*(const std::string& token)>& make_parameters,
                             std::chrono::milliseconds bound, GUnixFDList* fds) {
  // The context stays the thread default for the whole call, so the subscription and timer below
  // dispatch where this thread iterates.
  ThreadDefault on(context_);
  const std::string token = new_token("kestrovia");
  std::string path = request_path(token);
  Pending pending;
  auto subscribe = [&](const std::string& p) {
    return g_dbus_connection_signal_subscribe(connection_, nullptr, "org.freedesktop.portal.Request", "Response",
                                              p.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &pending,
                                              nullptr);
  };
  // The subscription is made before the call, so a Response sent right after the call's reply is
  // not lost.
  guint subscription = subscribe(path);
  // Bounds under 1 ms become 1. The timer starts before the call, so the time the call itself
  // takes counts against the same bound.
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(1, bound.count())));
  g_source_set_callback(timer, on_bound, &pending, nullptr);
  g_source_attach(timer, context_);
  // Every exit after subscribing goes through this, because both the timer and the subscription
  // point at `pending` on this frame.
  auto finish = [&] {
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
    // A late Response may still sit in the context; it must not reach `pending` once this frame is gone.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  };

  GError* error = nullptr;
  // The token passed to make_parameters is the one `path` was built from, so the portal's request
  // object lands where the subscription listens.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_, kPortalName, kPortalPath, interface, method, make_parameters(token), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(std::max<std::int64_t>(1, bound.count())), fds, nullptr, nullptr,
      &error);
  if (!reply) {
    std::string message = error ? error->message : no_answer(method);
    // A call timeout gets the same sentence as a missing Response, so callers see one wording for
    // silence.
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) message = no_answer(method);
    g_clear_error(&error);
    finish();
    if (pending.results) g_variant_unref(pending.results);
    return std::unexpected(message);
  }
  const char* handle = nullptr;
  // "&o" borrows from `reply`. `path` takes a copy before `reply` is unreffed.
  g_variant_get(reply, "(&o)", &handle);
  if (handle && path != handle) {
    // A portal older than handle tokens picks its own path: listen there instead.
    path = handle;
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
    subscription = subscribe(path);
  }
  g_variant_unref(reply);

  while (!pending.answered && !pending.timed_out && !abandoned_.load()) g_main_context_iteration(context_, TRUE);
  finish();
  if (!pending.answered) {
    if (!pending.timed_out) {
      // Closing the request tells the portal to drop its dialog. The call is not awaited, so the
      // flush makes sure it is sent before returning, since nothing iterates this context
      // afterwards.
      g_dbus_connection_call(connection_, kPortalName, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      return std::unexpected(fmt::format("{} was abandoned", method));
    }
    core::log_warn(kTarget, "portal: {}.{} got no answer in {} ms", interface, method, bound.count());
    g_dbus_connection_call(connection_, kPortalName, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    return std::unexpected(no_answer(method));
  }
  // The Variant takes ownership of `results`. For code 0, an empty a{sv} is made if none came, so
  // callers can always look keys up.
  Variant results(pending.results);
  if (pending.code == 0) {
    if (!results) results.reset(g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    return results;
  }
  core::log_info(kTarget, "portal: {}.{} answered {}", interface, method, pending.code);
  // Code 1 gives kDeclined, and any other nonzero code gives kPortalFailed.
  return std::unexpected(std::string(pending.code == 1 ? kDeclined : kPortalFailed));
}

Answer<Variant> Bus::call(const char* interface, const char* method, GVariant* parameters,
                          std::chrono::milliseconds bound, GUnixFDList** out_fds) {
  GError* error = nullptr;
  // No reply type is checked here, so the caller gets whatever tuple the method returns; `out_fds`
  // receives any descriptors it carried.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_, kPortalName, kPortalPath, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(std::max<std::int64_t>(1, bound.count())), nullptr, out_fds, nullptr, &error);
  if (!reply) {
    std::string message = error ? error->message : no_answer(method);
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) message = no_answer(method);
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return Variant(reply);
}

void Bus::abandon() {
  abandoned_.store(true);
  // The flag is never cleared. The wakeup lets a wait that is blocked in request see it, and each
  // later request also ends as abandoned once its call returns.
  g_main_context_wakeup(context_);
}

std::optional<Variant> Bus::property(const char* interface, const char* name) {
  auto reply =
      call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), std::chrono::seconds(5));
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  // Properties.Get answers "(v)". `inner` is a new reference owned by the returned Variant, while
  // `reply` is released when it leaves scope.
  g_variant_get(reply->get(), "(v)", &inner);
  return Variant(inner);
}

}  // namespace kestrovia::platform::portal
