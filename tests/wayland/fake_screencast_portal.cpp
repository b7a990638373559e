/*
 * Serves the ScreenCast portal interface on a bus service of its own that owns the portal's name,
 * and backs its sessions with real mutter screencasts reached over a second connection.
 * SelectSources runs the scripted dialog and records the cursor mode, the persist mode and the
 * restore token. Start then records a monitor in mutter on a background thread, waits for its
 * PipeWire node, and sends the Response with the stream and a new token. OpenPipeWireRemote hands
 * out a fresh connection to the PipeWire socket. Each portal session's mutter session is kept
 * under mutex_, so closing the session or stop_streams can stop it.
 */
#include "fake_screencast_portal.h"

#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

namespace kestrovia::linux_test {

namespace {

constexpr char kMutter[] = "org.gnome.Mutter.ScreenCast";

}  // namespace

FakeScreenCastPortal::FakeScreenCastPortal(const std::string& bus_address, std::string pipewire_socket,
                                           std::string connector)
    : FakePortal("org.freedesktop.portal.ScreenCast",
                 method("SelectSources", {"o", "a{sv}"}, "o") + method("Start", {"o", "s", "a{sv}"}, "o") +
                     method("OpenPipeWireRemote", {"o", "a{sv}"}, "h"),
                 {{"version", 4}, {"AvailableSourceTypes", 1}, {"AvailableCursorModes", 1 | 2}}),
      pipewire_socket_(std::move(pipewire_socket)),
      connector_(std::move(connector)),
      service_(std::make_unique<BusService>(bus_address, std::nullopt)) {
  // A second connection to the same bus carries the mutter calls, apart from the service's
  // connection whose loop dispatches the portal calls.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  mutter_connection_ = g_dbus_connection_new_for_address_sync(bus_address.c_str(), flags, nullptr, nullptr, nullptr);
  // When either connection is missing, nothing is served and ok() stays false, which also keeps
  // the RemoteDesktop fake from serving.
  if (service_->ok() && mutter_connection_) {
    serve(service_->connection(), service_->context());
    owns_name_ = service_->own_name("org.freedesktop.portal.Desktop");
  }
}

FakeScreenCastPortal::~FakeScreenCastPortal() {
  // The service's loop stops first; the background start_stream threads are then joined while
  // mutter_connection_ still exists, and only after that are the objects unregistered and the
  // connections closed.
  service_->stop();
  join_background();
  stop_serving();
  service_.reset();
  if (mutter_connection_) {
    g_dbus_connection_close_sync(mutter_connection_, nullptr, nullptr);
    g_object_unref(mutter_connection_);
  }
}

void FakeScreenCastPortal::on_call(const std::string& sender, const char* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation) {
  if (std::strcmp(method, "SelectSources") == 0) {
    select_sources(sender, parameters, invocation);
  } else if (std::strcmp(method, "Start") == 0) {
    // Counted for every Start, including those whose stream later fails.
    ++starts_;
    const char* session = nullptr;
    const char* parent = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&o&s@a{sv})", &session, &parent, &options);
    {
      std::lock_guard lock(parent_mutex_);
      last_parent_ = parent;
    }
    const std::string request = request_path(sender, options, invocation);
    g_variant_unref(options);
    // There is no dialog here, because the person answered at SelectSources. The cursor mode is
    // read now, so a later SelectSources cannot change this stream's mode.
    in_background([this, sender, request, session = std::string(session), cursor = last_cursor_mode_.load()](
                      GMainContext* context) { start_stream(context, sender, request, session, cursor); });
  } else if (std::strcmp(method, "OpenPipeWireRemote") == 0) {
    open_pipewire_remote(invocation);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

void FakeScreenCastPortal::select_sources(const std::string& sender, GVariant* parameters,
                                          GDBusMethodInvocation* invocation) {
  const char* handle = nullptr;
  g_variant_get_child(parameters, 0, "&o", &handle);
  GVariant* options = g_variant_get_child_value(parameters, 1);
  // A session this fake did not make may belong to the RemoteDesktop fake; only when that handler
  // declines does the call fall through to be handled here.
  if (!has_session(handle) && select_sources_elsewhere && select_sources_elsewhere(handle, options, invocation)) {
    g_variant_unref(options);
    return;
  }
  const std::string request = request_path(sender, options, invocation);
  std::uint32_t cursor = 0, persist = 0;
  // Missing options leave 0, which start_stream maps to mutter's cursor mode 0.
  g_variant_lookup(options, "cursor_mode", "u", &cursor);
  g_variant_lookup(options, "persist_mode", "u", &persist);
  last_cursor_mode_ = cursor;
  last_persist_mode_ = persist;
  const std::string token = option(options, "restore_token");
  {
    std::lock_guard lock(mutex_);
    last_restore_token_ = token;
  }
  g_variant_unref(options);
  // The token may spare the dialog; an accepted or restored request gets success with empty
  // results, and the stream itself comes at Start.
  dialog(token, sender, request, [this, sender, request] { respond(sender, request, 0); });
}

void FakeScreenCastPortal::open_pipewire_remote(GDBusMethodInvocation* invocation) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address was zeroed, so sun_path still ends in a zero byte at the length limit.
  std::strncpy(address.sun_path, pipewire_socket_.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) close(fd);
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                               "PipeWire does not answer");
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  // Handle 0 is the index of the descriptor in the list sent with the reply.
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
  g_object_unref(fds);
}

// A mutter session recording the monitor, its PipeWire node waited for, then the Response with the stream
// and a new restore token.
void FakeScreenCastPortal::start_stream(GMainContext* context, const std::string& destination,
                                        const std::string& request, const std::string& session,
                                        std::uint32_t cursor_mode) {
  GDBusConnection* m = mutter_connection_;
  auto fail = [&](const char* why) {
    g_printerr("fake portal: %s\n", why);
    respond(destination, request, 2);
  };
  const std::string ms = mutter::call_for_path(m, kMutter, "/org/gnome/Mutter/ScreenCast", kMutter, "CreateSession",
                                               g_variant_new_parsed("(@a{sv} {},)"));
  if (ms.empty()) return fail("mutter made no session");
  {
    std::lock_guard lock(mutex_);
    // Recorded before RecordMonitor and Start, so a close or stop_streams reaches the mutter
    // session even when a later step fails.
    mutter_sessions_[session] = ms;
  }
  // Portal modes 1 hidden, 2 embedded, 4 metadata; mutter's 0, 1, 2.
  const std::uint32_t mode = cursor_mode == 2 ? 1 : cursor_mode == 4 ? 2 : 0;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  // For example, cursor_mode 2 gives mutter 1, 4 gives 2, and 1, 0 or any other value gives 0.
  g_variant_builder_add(&props, "{sv}", "cursor-mode", g_variant_new_uint32(mode));
  const std::string stream =
      mutter::call_for_path(m, kMutter, ms, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                            g_variant_new("(sa{sv})", connector_.c_str(), &props));
  if (stream.empty()) return fail("mutter recorded no monitor");
  // The lambda reports success whatever Start answers, so a session that did not start shows up
  // only as no node, and fails there.
  const auto node = mutter::stream_node(m, context, stream, [&] {
    mutter::call(m, kMutter, ms, "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr);
    return true;
  });
  if (!node) return fail("mutter gave no PipeWire node");
  GVariantBuilder streams;
  g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
  mutter::add_stream(m, stream, *node, &streams);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
  // Each Start gives a new token, which the application can bring to SelectSources to spare the
  // next dialog once.
  g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(new_token("restore").c_str()));
  respond(destination, request, 0, g_variant_builder_end(&results));
}

void FakeScreenCastPortal::on_session_closed(const std::string& path) {
  std::string ms;
  {
    std::lock_guard lock(mutex_);
    auto it = mutter_sessions_.find(path);
    // A session that never started has nothing in mutter to stop.
    if (it == mutter_sessions_.end()) return;
    ms = std::move(it->second);
    mutter_sessions_.erase(it);
  }
  if (!ms.empty())
    mutter::call(mutter_connection_, kMutter, ms, "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr);
}

void FakeScreenCastPortal::stop_streams() {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto& [path, ms] : mutter_sessions_) {
      // exchange empties each entry, so a later close skips the Stop, while the portal sessions
      // themselves stay open.
      if (!ms.empty()) ended.push_back(std::exchange(ms, {}));
    }
  }
  for (const auto& ms : ended) {
    mutter::call(mutter_connection_, kMutter, ms, "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr);
  }
}

}  // namespace kestrovia::linux_test
