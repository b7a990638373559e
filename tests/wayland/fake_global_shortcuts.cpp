/*
 * Answers BindShortcuts and ListShortcuts on top of FakePortal's sessions and requests, on its own
 * BusLoop thread. Each bind records the wanted triggers, then does one of four things: parks the
 * call for answer_held, refuses, stays silent, or merges the triggers into kept_ and replies with
 * them. kept_ outlives sessions until forget. Sessions are numbered as they are created, so
 * activate can signal the newest one. mutex_ guards the maps and the held list, because tests call
 * in from their own threads while the loop thread answers.
 */
#include "fake_global_shortcuts.h"

#include <cstring>
#include <vector>

namespace kestrovia::linux_test {

namespace {

constexpr char kInterface[] = "org.freedesktop.portal.GlobalShortcuts";

// Builds {"shortcuts": a(sa{sv})}. Each id serves as its own description, and its trigger becomes
// trigger_description. Ids come in map order, and an empty map gives an empty list.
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

FakeGlobalShortcuts::FakeGlobalShortcuts(GDBusConnection* portal_connection)
    : FakePortal(
          kInterface,
          method("BindShortcuts", {"o", "a(sa{sv})", "s", "a{sv}"}, "o") +
              method("ListShortcuts", {"o", "a{sv}"}, "o") +
              R"(<signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
                        <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>)",
          {{"version", 1}}) {
  // The loop must run before serve, because serve queues the object registration onto the loop's
  // context and waits for it.
  loop_.start();
  serve(portal_connection, loop_.context());
}

FakeGlobalShortcuts::~FakeGlobalShortcuts() {
  stop_serving();
  loop_.stop();
}

void FakeGlobalShortcuts::on_session_created(const std::string& path, const std::string& owner) {
  std::lock_guard lock(mutex_);
  sessions_[path] = Session{owner, ++next_order_};
}

void FakeGlobalShortcuts::on_session_closed(const std::string& path) {
  std::lock_guard lock(mutex_);
  sessions_.erase(path);
}

void FakeGlobalShortcuts::on_call(const std::string& sender, const char* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation) {
  // The options dictionary is the last argument of both methods. It is unreferenced at the end in
  // every branch.
  GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
  if (std::strcmp(method, "BindShortcuts") == 0) {
    // request_path replies to the method call with the request handle first, so the later Response
    // goes to a path the caller already holds.
    bind_shortcuts(sender, request_path(sender, options, invocation), parameters);
  } else if (std::strcmp(method, "ListShortcuts") == 0) {
    const std::string request = request_path(sender, options, invocation);
    std::map<std::string, std::string> kept;
    {
      std::lock_guard lock(mutex_);
      kept = kept_;
    }
    respond(sender, request, 0, shortcuts_results(kept));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
  g_variant_unref(options);
}

void FakeGlobalShortcuts::bind_shortcuts(const std::string& sender, const std::string& request, GVariant* parameters) {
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
  // The counter and preferred_ are updated before the outcome is chosen, so held, refused and
  // silent binds show in them too.
  ++binds_;
  std::map<std::string, std::string> kept;
  {
    std::lock_guard lock(mutex_);
    preferred_ = wanted;
    if (holding_) {
      held_.push_back(Held{sender, request, wanted});
      held_changed_.notify_all();
      return;
    }
    if (!refusing() && !silent()) {
      // The person accepts the preferred keys, and gives keys to whatever had none.
      for (const auto& [name, trigger] : wanted) kept_[name] = trigger.empty() ? "F12" : trigger;
    }
    kept = kept_;
  }
  // Silent sends no Response, so the caller keeps waiting. A refusal sends code 1 with empty
  // results.
  if (silent()) return;
  if (refusing()) {
    respond(sender, request, 1);
  } else {
    respond(sender, request, 0, shortcuts_results(kept));
  }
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

// Held calls are taken out under the lock and answered outside it. Accepting merges each call's
// wanted keys in turn, so a later call wins for a shared id. Every held call then receives the
// same merged list.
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
  for (const auto& h : held)
    respond(h.destination, h.request, accept ? 0 : 1, accept ? shortcuts_results(kept) : nullptr);
}

// Keeps the session with the highest creation number. Numbers start at 1, so with no sessions both
// strings stay empty.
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
    // Nothing is sent unless some session exists and the id has a kept trigger. The check reads
    // only kept_, not which session bound the id.
    if (session.empty() || !kept_.contains(id)) return false;
  }
  // The timestamp is the monotonic clock in milliseconds, and the options are empty. The signal
  // goes only to the session owner's name.
  GVariant* parameters =
      g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), static_cast<guint64>(g_get_monotonic_time() / 1000),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  return g_dbus_connection_emit_signal(connection_, owner.c_str(), kFakePortalPath, kInterface,
                                       pressed ? "Activated" : "Deactivated", parameters, nullptr);
}

}  // namespace kestrovia::linux_test
