/*
 * Base for the fake desktop portals. It builds introspection XML for a portal interface
 * (CreateSession, the subclass's members and read-only uint32 properties) and for
 * org.freedesktop.portal.Session. It registers the portal object on a loop's context and routes
 * each call through the static dispatch to create_session, a session's Close, or the subclass's
 * on_call. Handles follow kFakePortalPath/request or /session, then the escaped sender and a
 * token, and answers go out as Response signals on the request path. dialog scripts the user's
 * choice. The mutter helpers make blocking ScreenCast calls and collect PipeWire stream nodes.
 */
#include "fake_portal.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <utility>

namespace kestrovia::linux_test {

namespace {

// The caller's unique name as a portal writes it in object paths: ':' dropped, '.' as '_'.
std::string escaped(const std::string& sender) {
  // For example ":1.42" becomes "1_42". A name without a leading colon only has its dots replaced.
  std::string out = sender;
  if (!out.empty() && out[0] == ':') out.erase(0, 1);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

}  // namespace

FakePortal::FakePortal(const char* interface, const std::string& members,
                       std::map<std::string, std::uint32_t> properties)
    : properties_(std::move(properties)) {
  // CreateSession always comes first, then the subclass's members. interfaces[0] is the portal and
  // interfaces[1] the Session interface, and serve and create_session pick them by those indexes.
  std::string xml =
      std::string("<node><interface name=\"") + interface + "\">" + method("CreateSession", {"a{sv}"}, "o") + members;
  // Each entry becomes a read-only "u" property, which property() answers from properties_.
  for (const auto& [name, _] : properties_) xml += "<property name=\"" + name + "\" type=\"u\" access=\"read\"/>";
  xml += R"(</interface><interface name="org.freedesktop.portal.Session"><method name="Close"/></interface></node>)";
  node_ = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
}

// Input args keep their given order, and a null out adds no output. For example, ("ListShortcuts",
// {"o", "a{sv}"}, "o") gives two in args and one out arg.
std::string FakePortal::method(const char* name, std::initializer_list<const char*> in, const char* out) {
  std::string xml = std::string("<method name=\"") + name + "\">";
  for (const char* type : in) xml += std::string("<arg type=\"") + type + "\" direction=\"in\"/>";
  if (out) xml += std::string("<arg type=\"") + out + "\" direction=\"out\"/>";
  return xml + "</method>";
}

FakePortal::~FakePortal() {
  // Objects are unregistered and background threads joined before the connection reference taken
  // in serve is dropped and node_ is freed.
  stop_serving();
  join_background();
  if (connection_) g_object_unref(connection_);
  g_dbus_node_info_unref(node_);
}

void FakePortal::serve(GDBusConnection* connection, GMainContext* context) {
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  // An object dispatches in the context that was the thread's default when it was registered: the
  // registration runs on the loop's own thread (queued there until the loop runs).
  struct Registration {
    std::promise<guint> done;
    // Set last. GLib's queue hands the registration to the loop's thread through locks of its own, which
    // ThreadSanitizer cannot see: the loop's thread reads the portal through this atomic, so that what this
    // thread wrote before (the connection, the promise) is ordered before its reads in the sanitizer's view
    // too, when the loop had no wake-up to read (it was only starting).
    std::atomic<FakePortal*> self{nullptr};
  } registration;
  // get() blocks until the callback has run wherever the context dispatches it, so the stack-held
  // Registration outlives every use of it.
  auto registered = registration.done.get_future();
  registration.self.store(this, std::memory_order_release);
  auto register_object = [](gpointer data) -> gboolean {
    auto* r = static_cast<Registration*>(data);
    FakePortal* self = r->self.load(std::memory_order_acquire);
    // Method calls go to dispatch and property reads to property. There is no setter, which
    // matches the read-only properties.
    const GDBusInterfaceVTable vtable = {dispatch, property, nullptr, {}};
    r->done.set_value(g_dbus_connection_register_object(self->connection_, kFakePortalPath,
                                                        self->node_->interfaces[0], &vtable, self, nullptr, nullptr));
    return G_SOURCE_REMOVE;
  };
  g_main_context_invoke(context, register_object, &registration);
  object_ = registered.get();
}

void FakePortal::stop_serving() {
  // Does nothing before serve. Sessions are swapped out under the lock and unregistered outside
  // it. object_ is zeroed, so a second call from the base destructor after a subclass's leaves
  // nothing to redo.
  if (!connection_) return;
  std::map<std::string, guint> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
  for (const auto& [_, object] : sessions) g_dbus_connection_unregister_object(connection_, object);
  if (object_) g_dbus_connection_unregister_object(connection_, object_);
  object_ = 0;
}

int FakePortal::open_sessions() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(sessions_.size());
}

bool FakePortal::has_session(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return sessions_.contains(path);
}

void FakePortal::dispatch(GDBusConnection*, const char* sender, const char* path, const char* interface,
                          const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakePortal*>(data);
  // A Close removes the session under the lock and unregisters it outside the lock.
  // on_session_closed fires only for a session still known. An unknown or already closed path
  // still gets an empty reply.
  if (std::strcmp(interface, "org.freedesktop.portal.Session") == 0) {
    guint object = 0;
    {
      std::lock_guard lock(self->mutex_);
      if (auto it = self->sessions_.find(path); it != self->sessions_.end()) {
        object = it->second;
        self->sessions_.erase(it);
      }
    }
    if (object) {
      g_dbus_connection_unregister_object(self->connection_, object);
      self->on_session_closed(path);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // A null sender becomes an empty string for create_session and on_call alike.
  if (std::strcmp(method, "CreateSession") == 0)
    return self->create_session(sender ? sender : "", parameters, invocation);
  self->on_call(sender ? sender : "", method, parameters, invocation);
}

GVariant* FakePortal::property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer data) {
  const auto& properties = static_cast<FakePortal*>(data)->properties_;
  auto it = properties.find(name);
  // An unknown property name yields null rather than a value.
  return it == properties.end() ? nullptr : g_variant_new_uint32(it->second);
}

void FakePortal::create_session(const std::string& sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
  ++created_;
  GVariant* options = g_variant_get_child_value(parameters, 0);
  // A missing session_handle_token leaves the path's last element empty. A second CreateSession
  // with the same sender and token overwrites the map entry for that path.
  const std::string session =
      std::string(kFakePortalPath) + "/session/" + escaped(sender) + "/" + option(options, "session_handle_token");
  const GDBusInterfaceVTable vtable = {dispatch, nullptr, nullptr, {}};
  // The session object gets only dispatch, so Close is the only call served there.
  const guint object = g_dbus_connection_register_object(connection_, session.c_str(), node_->interfaces[1], &vtable,
                                                         this, nullptr, nullptr);
  {
    std::lock_guard lock(mutex_);
    sessions_[session] = object;
  }
  // The subclass learns of the session before the reply and Response go out, so it knows the
  // session before the caller can use it.
  on_session_created(session, sender);
  const std::string request = request_path(sender, options, invocation);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
  respond(sender, request, 0, g_variant_builder_end(&results));
  g_variant_unref(options);
}

std::string FakePortal::request_path(const std::string& sender, GVariant* options, GDBusMethodInvocation* invocation) {
  const std::string request =
      std::string(kFakePortalPath) + "/request/" + escaped(sender) + "/" + option(options, "handle_token");
  // With a null invocation, nothing is replied and only the path is returned.
  if (invocation) g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  return request;
}

std::string FakePortal::option(GVariant* options, const char* key) {
  const char* value = nullptr;
  // A missing key, a wrong type or a null value all give "". The "&s" format borrows the string
  // from options instead of copying it.
  return g_variant_lookup(options, key, "&s", &value) && value ? value : "";
}

GVariant* FakePortal::empty_results() {
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

void FakePortal::respond(const std::string& destination, const std::string& request, std::uint32_t code,
                         GVariant* results) const {
  // A null results becomes an empty a{sv}. The signal is addressed to the one destination, from
  // the request path.
  g_dbus_connection_emit_signal(connection_, destination.c_str(), request.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(u@a{sv})", code, results ? results : empty_results()),
                                nullptr);
}

void FakePortal::dialog(const std::string& token, const std::string& sender, const std::string& request,
                        std::function<void()> accept) {
  // The checks run in order. First, silent sends nothing. Next, a token from new_token is consumed
  // and accepted as restored, without counting as a dialog, even when refusing. Otherwise the
  // dialog is counted. Then refusal sends code 1, holding parks accept for release_dialogs, and
  // anything left is accepted at once.
  if (silent_) return;
  bool spared = false;
  {
    std::lock_guard lock(mutex_);
    spared = tokens_.erase(token) > 0;
  }
  if (spared) {
    ++restored_;
    return accept();
  }
  ++dialogs_;
  if (refusing_) return respond(sender, request, 1);
  if (holding_) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(accept));
    return;
  }
  accept();
}

int FakePortal::held() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(held_.size());
}

void FakePortal::release_dialogs() {
  // Callbacks are moved out under the lock and run after it, so an accept can take mutex_ itself
  // without deadlocking.
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (auto& accept : held) accept();
}

std::string FakePortal::new_token(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  // Tokens are the prefix plus a counter from 1, e.g. "r" gives "r1", then "r2". Each one is
  // recorded, so exactly one later dialog with it is skipped.
  std::string token = prefix + std::to_string(++next_token_);
  tokens_.insert(token);
  return token;
}

void FakePortal::in_background(std::function<void(GMainContext* context)> work) {
  std::lock_guard lock(mutex_);
  // Each thread makes a fresh context its thread default for the work. It then drains pending
  // sources without blocking before freeing the context. Threads are kept for join_background and
  // never detached.
  background_.emplace_back([work = std::move(work)] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    work(context);
    g_main_context_pop_thread_default(context);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
  });
}

void FakePortal::join_background() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Joins happen outside the lock, so a thread still running can take mutex_ while it is being
    // joined.
    threads.swap(background_);
  }
  for (auto& t : threads) t.join();
}

namespace mutter {

bool call(GDBusConnection* m, const char* name, const std::string& path, const char* interface, const char* method,
          GVariant* parameters, GVariant** out) {
  // Blocks up to 30 seconds. On failure it prints the error and returns false. When out is given,
  // the caller owns the reply and must unref it.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(m, name, path.c_str(), interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  if (!reply) {
    g_printerr("fake portal: %s.%s: %s\n", interface, method, error ? error->message : "no answer");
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

std::string call_for_path(GDBusConnection* m, const char* name, const std::string& path, const char* interface,
                          const char* method, GVariant* parameters) {
  GVariant* reply = nullptr;
  // Returns "" when the call fails or the reply is not a single object path.
  if (!call(m, name, path, interface, method, parameters, &reply)) return {};
  std::string out;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(o)"))) {
    const char* answered = nullptr;
    g_variant_get(reply, "(&o)", &answered);
    out = answered;
  }
  g_variant_unref(reply);
  return out;
}

std::optional<std::uint32_t> stream_node(GDBusConnection* m, GMainContext* context, const std::string& stream,
                                         const std::function<bool()>& start) {
  std::optional<std::uint32_t> node;
  // The subscription exists before start runs, so a PipeWireStreamAdded sent in answer to start
  // cannot be missed. GDBus runs the handler in the context that was the thread default at
  // subscription, and the loop below iterates context, so the two must be the same. The handler
  // writes the id through a pointer to the local node.
  const guint subscription = g_dbus_connection_signal_subscribe(
      m, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* p, gpointer data) {
        std::uint32_t id = 0;
        g_variant_get(p, "(u)", &id);
        *static_cast<std::optional<std::uint32_t>*>(data) = id;
      },
      &node, nullptr);
  const bool started = start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 5 ms for up to 30 seconds. If start failed, nothing is awaited and the result is
  // empty even if a node arrived.
  while (started && !node && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(context, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The handler points at the local node, so the subscription must end before this function
  // returns.
  g_dbus_connection_signal_unsubscribe(m, subscription);
  return started ? node : std::nullopt;
}

void add_stream(GDBusConnection* m, const std::string& stream, std::uint32_t node, GVariantBuilder* streams) {
  // These defaults stand when Parameters cannot be read or lacks a key.
  gint32 x = 0, y = 0, w = 1920, h = 1080;
  GVariant* parameters = nullptr;
  if (call(m, "org.gnome.Mutter.ScreenCast", stream, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.gnome.Mutter.ScreenCast.Stream", "Parameters"), &parameters)) {
    GVariant* inner = nullptr;
    // Get answers (v), and the inner a{sv} supplies position and size.
    g_variant_get(parameters, "(v)", &inner);
    g_variant_lookup(inner, "position", "(ii)", &x, &y);
    g_variant_lookup(inner, "size", "(ii)", &w, &h);
    g_variant_unref(inner);
    g_variant_unref(parameters);
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&props, "{sv}", "position", g_variant_new("(ii)", x, y));
  g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", w, h));
  g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
  // Passing &props makes the format end that builder into the stream's dictionary.
  g_variant_builder_add(streams, "(ua{sv})", node, &props);
}

}  // namespace mutter

}  // namespace kestrovia::linux_test
