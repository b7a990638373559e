/*
 * Serves the RemoteDesktop portal interface on the ScreenCast fake's connection and loop, keeping
 * one record per portal session: the device types asked for, the restore token, whether the
 * monitor was selected, and the compositor's session and streams once started. SelectDevices, and
 * the ScreenCast SelectSources that the constructor redirects here, fill the record and answer at
 * once. Start runs the scripted dialog and, when it is accepted, builds the mutter sessions on a
 * background thread and sends the Response. Pointer calls are then forwarded to the mutter
 * remote-desktop session, and closing a session or end_sessions stops it there; the records sit
 * under mutex_ and mutter is called outside it.
 */
#include "fake_remote_desktop.h"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace kestrovia::linux_test {

namespace {

constexpr char kMutterRd[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kMutterSc[] = "org.gnome.Mutter.ScreenCast";
// The pointer bit of the portal's device type mask; Start's results keep only this bit and bit 1.
constexpr std::uint32_t kPointer = 2;

}  // namespace

FakeRemoteDesktop::FakeRemoteDesktop(FakeScreenCastPortal& portal)
    : FakePortal("org.freedesktop.portal.RemoteDesktop",
                 method("SelectDevices", {"o", "a{sv}"}, "o") + method("Start", {"o", "s", "a{sv}"}, "o") +
                     method("NotifyPointerMotion", {"o", "a{sv}", "d", "d"}) +
                     method("NotifyPointerMotionAbsolute", {"o", "a{sv}", "u", "d", "d"}) +
                     method("NotifyPointerAxis", {"o", "a{sv}", "d", "d"}) +
                     method("NotifyPointerAxisDiscrete", {"o", "a{sv}", "u", "i"}),
                 {{"version", 2}, {"AvailableDeviceTypes", 1 | 2}}),
      portal_(portal) {
  // Without the ScreenCast fake's bus service there is nothing to serve on, so this fake stays
  // unserved and ok() is false.
  if (!portal_.ok()) return;
  // The calls run on the portal's own loop, as its ScreenCast calls do.
  serve(portal_.connection(), portal_.context());
  // ScreenCast SelectSources on a session this fake made comes here; select_sources returns false
  // for other sessions so the ScreenCast fake handles them itself.
  portal_.select_sources_elsewhere = [this](const std::string& session, GVariant* options,
                                            GDBusMethodInvocation* invocation) {
    return select_sources(session, options, invocation);
  };
}

FakeRemoteDesktop::~FakeRemoteDesktop() {
  // The order matters: the ScreenCast fake stops forwarding to this object first, then no portal
  // call can reach it, and last the background start_session threads, which use this fake's
  // records, are joined.
  portal_.select_sources_elsewhere = nullptr;
  stop_serving();
  join_background();
}

void FakeRemoteDesktop::on_session_created(const std::string& path, const std::string&) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing record as it is; a fresh one has no devices, no monitor and no
  // token.
  sessions_.try_emplace(path);
}

void FakeRemoteDesktop::on_call(const std::string& sender, const char* method, GVariant* parameters,
                                GDBusMethodInvocation* invocation) {
  const char* session_path = nullptr;
  // Every method of this interface takes the portal session path first; a session this fake never
  // made is refused with NotFound before anything else is parsed.
  g_variant_get_child(parameters, 0, "&o", &session_path);
  const std::string session = session_path;
  if (!has_session(session)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "no such session");
    return;
  }
  if (std::strcmp(method, "SelectDevices") == 0) {
    GVariant* options = g_variant_get_child_value(parameters, 1);
    // request_path answers the call with the request object, so the Response below follows that
    // reply.
    const std::string request = request_path(sender, options, invocation);
    std::uint32_t types = 0, persist = 0;
    // A missing types or persist_mode option stays 0.
    g_variant_lookup(options, "types", "u", &types);
    g_variant_lookup(options, "persist_mode", "u", &persist);
    last_persist_mode_ = persist;
    {
      std::lock_guard lock(mutex_);
      auto& s = sessions_[session];
      s.devices = types;
      s.token = option(options, "restore_token");
    }
    g_variant_unref(options);
    // SelectDevices shows no dialog: the Response comes at once with success.
    respond(sender, request, 0);
  } else if (std::strcmp(method, "Start") == 0) {
    GVariant* options = g_variant_get_child_value(parameters, 2);
    const std::string request = request_path(sender, options, invocation);
    g_variant_unref(options);
    // The token that SelectDevices brought decides in dialog() whether Start is restored without a
    // dialog or shows one.
    std::string token;
    {
      std::lock_guard lock(mutex_);
      token = sessions_[session].token;
    }
    // Accepting only starts the work: the mutter calls block while they wait for the PipeWire
    // node, so they run on a thread of their own while this loop keeps dispatching, and
    // start_session sends the Response.
    dialog(token, sender, request, [this, sender, request, session] {
      in_background([this, sender, request, session](GMainContext* context) {
        start_session(context, sender, request, session);
      });
    });
  } else {
    // Any other method is one of the pointer calls.
    notify(session, method, parameters, invocation);
  }
}

bool FakeRemoteDesktop::select_sources(const std::string& session, GVariant* options,
                                       GDBusMethodInvocation* invocation) {
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    // Not this fake's session: false makes the ScreenCast fake answer SelectSources on its own.
    if (it == sessions_.end()) return false;
    it->second.monitors = true;
  }
  const std::string sender = g_dbus_method_invocation_get_sender(invocation);
  // The monitor is taken without a dialog; the sender comes from the invocation because the
  // ScreenCast fake does not pass it.
  respond(sender, request_path(sender, options, invocation), 0);
  return true;
}

// A mutter remote-desktop session, with a screencast session of the monitor linked to it when the monitor
// was selected, then the Response.
void FakeRemoteDesktop::start_session(GMainContext* context, const std::string& destination, const std::string& request,
                                      const std::string& session) {
  GDBusConnection* m = portal_.mutter_connection();
  bool monitors = false;
  std::uint32_t devices = 0;
  {
    std::lock_guard lock(mutex_);
    monitors = sessions_[session].monitors;
    // With no_interaction_ set, the Response reports no devices, while the record keeps the types
    // SelectDevices asked for.
    devices = no_interaction_ ? 0 : sessions_[session].devices;
  }
  // Response code 2 ends the request as failed; each failing step below returns through it.
  auto fail = [&] { respond(destination, request, 2); };
  const std::string rd_path =
      mutter::call_for_path(m, kMutterRd, "/org/gnome/Mutter/RemoteDesktop", kMutterRd, "CreateSession", nullptr);
  if (rd_path.empty()) return fail();
  {
    std::lock_guard lock(mutex_);
    // Stored before Start, so closing the portal session or end_sessions stops it even when a
    // later step fails.
    sessions_[session].mutter_session = rd_path;
  }
  auto start = [&] {
    // Starting the remote-desktop session starts its linked screencast too.
    return mutter::call(m, kMutterRd, rd_path, "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr);
  };
  std::string stream_path;
  std::optional<std::uint32_t> node;
  if (monitors) {
    GVariant* id = nullptr;
    // The remote-desktop session's SessionId, passed as remote-desktop-session-id when the
    // screencast session is created, links the two so that the Start below starts both.
    if (!mutter::call(m, kMutterRd, rd_path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), &id)) {
      return fail();
    }
    GVariant* inner = nullptr;
    g_variant_get(id, "(v)", &inner);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id", inner);
    g_variant_unref(id);
    const std::string sc_path = mutter::call_for_path(m, kMutterSc, "/org/gnome/Mutter/ScreenCast", kMutterSc,
                                                      "CreateSession", g_variant_new("(a{sv})", &props));
    if (sc_path.empty()) return fail();
    GVariantBuilder record;
    g_variant_builder_init(&record, G_VARIANT_TYPE_VARDICT);
    stream_path = mutter::call_for_path(m, kMutterSc, sc_path, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                                        g_variant_new("(sa{sv})", portal_.connector().c_str(), &record));
    if (stream_path.empty()) return fail();
    // stream_node runs start itself and waits for the node, so the remote-desktop Start happens
    // only after the monitor is recorded and the node's announcement can be caught.
    node = mutter::stream_node(m, context, stream_path, start);
    if (!node) return fail();
  } else if (!start()) {
    return fail();
  }

  GVariantBuilder streams;
  g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
  if (node) mutter::add_stream(m, stream_path, *node, &streams);
  {
    std::lock_guard lock(mutex_);
    // The node maps to mutter's stream path, because NotifyPointerMotionAbsolute must name the
    // stream the way mutter knows it.
    if (node) sessions_[session].streams[*node] = stream_path;
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  // Only bits 1 and kPointer are reported: types 7 gives 3, types 2 gives 2, and no interaction
  // gives 0.
  g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(devices & (1 | kPointer)));
  g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
  // Each Start gives a new token; a later SelectDevices that brings it lets dialog() spare the
  // next Start's dialog once.
  g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(new_token("remote").c_str()));
  respond(destination, request, 0, g_variant_builder_end(&results));
}

void FakeRemoteDesktop::notify(const std::string& session, const char* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation) {
  std::string rd;
  std::map<std::uint32_t, std::string> streams;
  std::uint32_t devices = 0;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock so that the mutter calls below run without holding it.
    const auto& s = sessions_[session];
    rd = s.mutter_session;
    streams = s.streams;
    devices = s.devices;
  }
  // Pointer calls need a started mutter session and the pointer among the types SelectDevices
  // asked for.
  if (rd.empty() || !(devices & kPointer)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                               "the session is not started with a pointer");
    return;
  }
  GDBusConnection* m = portal_.mutter_connection();
  GVariant* options = nullptr;
  bool ok = false;
  if (std::strcmp(method, "NotifyPointerMotion") == 0) {
    double dx = 0, dy = 0;
    g_variant_get(parameters, "(o@a{sv}dd)", nullptr, &options, &dx, &dy);
    ok = mutter::call(m, kMutterRd, rd, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerMotionRelative",
                      g_variant_new("(dd)", dx, dy));
    if (ok) ++motion_events_;
  } else if (std::strcmp(method, "NotifyPointerMotionAbsolute") == 0) {
    std::uint32_t node = 0;
    double x = 0, y = 0;
    g_variant_get(parameters, "(o@a{sv}udd)", nullptr, &options, &node, &x, &y);
    // The portal names a PipeWire node but mutter wants its own stream path, so a node this
    // session never got leaves ok false and the call fails.
    auto it = streams.find(node);
    if (it != streams.end()) {
      ok = mutter::call(m, kMutterRd, rd, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerMotionAbsolute",
                        g_variant_new("(sdd)", it->second.c_str(), x, y));
    }
    if (ok) ++motion_events_;
  } else if (std::strcmp(method, "NotifyPointerAxis") == 0) {
    double dx = 0, dy = 0;
    g_variant_get(parameters, "(o@a{sv}dd)", nullptr, &options, &dx, &dy);
    gboolean finish = FALSE;
    // A missing finish option leaves the flags at 0.
    g_variant_lookup(options, "finish", "b", &finish);
    // Mutter's flags: bit 0 ends a series of axis events.
    ok = mutter::call(m, kMutterRd, rd, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerAxis",
                      g_variant_new("(ddu)", dx, dy, finish ? 1u : 0u));
    if (ok) ++axis_events_;
  } else if (std::strcmp(method, "NotifyPointerAxisDiscrete") == 0) {
    std::uint32_t axis = 0;
    gint32 steps = 0;
    g_variant_get(parameters, "(o@a{sv}ui)", nullptr, &options, &axis, &steps);
    ok = mutter::call(m, kMutterRd, rd, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerAxisDiscrete",
                      g_variant_new("(ui)", axis, steps));
    if (ok) ++axis_events_;
  }
  // The @a{sv} format hands out a new reference to options, which must be released.
  if (options) g_variant_unref(options);
  if (ok) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    // The error message carries the method name, which shows which call could not be forwarded.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", method);
  }
}

void FakeRemoteDesktop::on_session_closed(const std::string& path) {
  Session s;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(path);
    if (it == sessions_.end()) return;
    // The record is moved out under the lock, and mutter is called only after the lock is
    // released.
    s = std::move(it->second);
    sessions_.erase(it);
  }
  // A session that never started has no mutter session to stop.
  if (!s.mutter_session.empty()) {
    mutter::call(portal_.mutter_connection(), kMutterRd, s.mutter_session, "org.gnome.Mutter.RemoteDesktop.Session",
                 "Stop", nullptr);
  }
}

void FakeRemoteDesktop::end_sessions() {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto& [path, session] : sessions_) {
      // exchange empties mutter_session, so a later close or end_sessions does not stop it again
      // and pointer calls now fail; the portal sessions themselves stay open.
      if (!session.mutter_session.empty()) ended.push_back(std::exchange(session.mutter_session, {}));
    }
  }
  for (const auto& rd : ended) {
    mutter::call(portal_.mutter_connection(), kMutterRd, rd, "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr);
  }
}

}  // namespace kestrovia::linux_test
