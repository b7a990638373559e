#include "platform/wayland/portal_shortcuts.h"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/linux/gnome_custom_shortcuts.h"
#include "platform/wayland/portal_request.h"
#include "platform/wayland/portal_session.h"

namespace kestrovia::platform {

namespace {

constexpr std::string_view kTarget = "kestrovia::portal";
constexpr char kInterface[] = "org.freedesktop.portal.GlobalShortcuts";

// The facility's own error texts: the shortcuts feature logs them and wraps them in its own sentences.
constexpr std::string_view kDialogDeclined = "the desktop's shortcut dialog was declined";
constexpr std::string_view kPortalFailed = "the desktop's shortcut portal could not bind the shortcuts";
constexpr std::string_view kNotAnAction = "the desktop's shortcut portal binds only Kestrovia's own actions";
constexpr std::string_view kNotBound = "the desktop gave this action no keys";

struct KeyName {
  std::string_view code;
  std::string_view sym;
};

// UI Events key codes and their xkb keysym names.
constexpr std::array kKeyNames = {
    KeyName{"Space", "space"},
    KeyName{"Tab", "Tab"},
    KeyName{"Enter", "Return"},
    KeyName{"Escape", "Escape"},
    KeyName{"Backspace", "BackSpace"},
    KeyName{"Delete", "Delete"},
    KeyName{"Insert", "Insert"},
    KeyName{"ArrowUp", "Up"},
    KeyName{"ArrowDown", "Down"},
    KeyName{"ArrowLeft", "Left"},
    KeyName{"ArrowRight", "Right"},
    KeyName{"Home", "Home"},
    KeyName{"End", "End"},
    KeyName{"PageUp", "Page_Up"},
    KeyName{"PageDown", "Page_Down"},
    KeyName{"Minus", "minus"},
    KeyName{"Equal", "equal"},
    KeyName{"BracketLeft", "bracketleft"},
    KeyName{"BracketRight", "bracketright"},
    KeyName{"Backslash", "backslash"},
    KeyName{"Semicolon", "semicolon"},
    KeyName{"Quote", "apostrophe"},
    KeyName{"Backquote", "grave"},
    KeyName{"Comma", "comma"},
    KeyName{"Period", "period"},
    KeyName{"Slash", "slash"},
    KeyName{"PrintScreen", "Print"},
    KeyName{"Pause", "Pause"},
    KeyName{"ScrollLock", "Scroll_Lock"},
    KeyName{"NumpadAdd", "KP_Add"},
    KeyName{"NumpadSubtract", "KP_Subtract"},
    KeyName{"NumpadMultiply", "KP_Multiply"},
    KeyName{"NumpadDivide", "KP_Divide"},
    KeyName{"NumpadDecimal", "KP_Decimal"},
    KeyName{"NumpadEnter", "KP_Enter"},
    KeyName{"NumpadEqual", "KP_Equal"},
    KeyName{"IntlBackslash", "less"},
    KeyName{"ContextMenu", "Menu"},
};

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The portal's answers in the words of this facility.
std::string sentence(const std::string& portal_error) {
  if (portal_error == portal::kDeclined) return std::string(kDialogDeclined);
  if (portal_error == portal::kPortalFailed) return std::string(kPortalFailed);
  return portal_error;
}

// The ids of a Response's `shortcuts` (a(sa{sv})).
std::set<std::string> shortcut_ids(GVariant* results) {
  std::set<std::string> out;
  GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (!list) return out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const char* id = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &properties)) {
    out.emplace(id);
    g_variant_unref(properties);
  }
  g_variant_unref(list);
  return out;
}

}  // namespace

std::string portal_trigger(const Accelerator& keys) {
  const std::string& c = keys.code;
  std::string key;
  if (c.size() == 4 && c.starts_with("Key") && c[3] >= 'A' && c[3] <= 'Z') {
    key = std::string(1, static_cast<char>(c[3] - 'A' + 'a'));
  } else if (c.size() == 6 && c.starts_with("Digit") && digits(c.substr(5))) {
    key = c.substr(5);
  } else if (c.size() == 7 && c.starts_with("Numpad") && digits(c.substr(6))) {
    key = "KP_" + c.substr(6);
  } else if (c.size() >= 2 && c[0] == 'F' && c[1] != '0' && digits(c.substr(1))) {
    key = c;
  } else {
    for (const auto& named : kKeyNames) {
      if (c == named.code) key = named.sym;
    }
  }
  if (key.empty()) return {};
  std::string out;
  if (keys.ctrl) out += "CTRL+";
  if (keys.alt) out += "ALT+";
  if (keys.shift) out += "SHIFT+";
  if (keys.super) out += "LOGO+";
  return out + key;
}

struct PortalGlobalShortcuts::Impl {
  Bounds bounds;

  // Set by the thread's first look, before `ready`.
  std::shared_ptr<portal::Bus> bus;
  bool portal = false;
  std::string owner;  // the portal's unique name: the only sender whose signals count
  std::promise<void> ready_promise;
  std::shared_future<void> ready = ready_promise.get_future().share();
  std::thread thread;
  std::atomic<bool> stopping{false};

  // The `portal-keys` thread's own.
  portal::OpenSession session;  // none before one
  std::vector<guint> subscriptions;
  std::map<std::string, std::string> accepted;  // id -> the trigger it had when the desktop last bound it
  // Each (id, trigger) the desktop refused since it last bound: asked again only once something differs, so
  // that putting the old keys back after a refusal asks nothing.
  std::set<std::pair<std::string, std::string>> refused;
  bool passing = false;  // a pass runs, maybe waiting for the desktop's dialog

  // Any thread.
  struct Grab {
    std::string id;
    std::shared_ptr<std::function<void(bool)>> on_key;
    bool down = false;
  };
  struct Named {
    NamedShortcut shortcut;
    std::string trigger;
    std::uint64_t order = 0;
  };
  std::mutex mutex;  // `named`, `grabs`, `bound`, `wanted`, `scheduled`
  std::map<std::string, Named> named;
  std::uint64_t sequence = 0;
  std::map<std::string, Grab> grabs;  // by the keys' text
  std::set<std::string> bound;        // action ids the desktop has keys for
  // (id, trigger) of the grabs since the last pass looked, even those released since: an action that is
  // held only at times is still bound when its keys are set.
  std::set<std::pair<std::string, std::string>> wanted;
  bool scheduled = false;  // a pass is queued on the thread
  std::mutex dispatch;     // held while handlers run, so that a release waits for its handler

  void main() {
    pthread_setname_np(pthread_self(), "portal-keys");
    std::string why = "no GlobalShortcuts interface";
    bus = portal::Bus::connect(&why);
    if (bus && portal::uint_property(*bus, kInterface, "version")) {
      owner = name_owner();
      portal = !owner.empty();
    }
    if (portal) {
      core::log_info(kTarget, "shortcuts: through the desktop's shortcut portal");
    } else {
      core::log_info(kTarget,
                     "shortcuts: the portal has no shortcuts ({}); the desktop's own shortcuts can run "
                     "`kestrovia --shortcut ACTION`",
                     why);
    }
    ready_promise.set_value();
    if (!bus) return;
    GMainContext* context = bus->context();
    g_main_context_push_thread_default(context);
    while (!stopping.load()) g_main_context_iteration(context, TRUE);
    forget_session(true);
    g_main_context_pop_thread_default(context);
  }

  std::string name_owner() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", portal::kPortalName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(bounds.call.count()), nullptr, nullptr);
    if (!reply) return {};
    const char* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    std::string out = name ? name : "";
    g_variant_unref(reply);
    return out;
  }

  // Caller holds `mutex`. Queues a pass on the `portal-keys` thread unless one is queued already; a pass
  // that is waiting for the desktop takes the new grabs up when its answer has come, all in one bind.
  void want_pass(const std::string& id, const std::string& trigger) {
    wanted.emplace(id, trigger);
    if (scheduled) return;
    scheduled = true;
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          static_cast<Impl*>(data)->passes();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, bus->context());
    g_source_unref(source);
  }

  // ---- the `portal-keys` thread ----

  void set_bound(std::set<std::string> ids) {
    std::lock_guard lock(mutex);
    bound = std::move(ids);
  }

  void forget_session(bool close) {
    for (guint s : subscriptions) g_dbus_connection_signal_unsubscribe(bus->connection(), s);
    subscriptions.clear();
    if (close) {
      session.close();
    } else {
      session.forget();
    }
    set_bound({});
    accepted.clear();
    refused.clear();
  }

  std::optional<std::string> create_session() {
    auto created = portal::create_session(*bus, kInterface, "kestrovia_keys", bounds.call);
    if (!created) return sentence(created.error());
    session = portal::OpenSession(bus, *created, bounds.call);
    auto subscribe = [&](const char* interface, const char* member, const char* path, GDBusSignalCallback callback) {
      subscriptions.push_back(g_dbus_connection_signal_subscribe(bus->connection(), owner.c_str(), interface, member,
                                                                 path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, callback,
                                                                 this, nullptr));
    };
    subscribe(kInterface, "Activated", portal::kPortalPath, on_activated);
    subscribe(kInterface, "Deactivated", portal::kPortalPath, on_deactivated);
    subscribe(kInterface, "ShortcutsChanged", portal::kPortalPath, on_changed);
    subscribe("org.freedesktop.portal.Session", "Closed", session.handle().c_str(), on_closed);
    core::log_info(kTarget, "shortcuts: the portal's session {}", session.handle());
    return std::nullopt;
  }

  // Runs passes while grabs keep coming. Re-entered from the wait for a dialog (the bus's requests run
  // this thread's context meanwhile), it leaves the new grabs to the pass that waits.
  void passes() {
    {
      std::lock_guard lock(mutex);
      scheduled = false;
    }
    if (passing || stopping.load()) return;
    passing = true;
    while (!stopping.load()) {
      std::set<std::pair<std::string, std::string>> wants;
      std::vector<std::pair<NamedShortcut, std::string>> all;
      {
        std::lock_guard lock(mutex);
        if (wanted.empty()) break;
        wants.swap(wanted);
        for (const auto& [_, n] : named) all.emplace_back(n.shortcut, n.trigger);
      }
      bind(wants, all);
    }
    passing = false;
  }

  // Makes sure the desktop has been asked for every grabbed action at its trigger: a session, what the
  // desktop kept from an earlier run, then the whole set bound again when an action is new to it or wants
  // other keys. A refusal is remembered and logged; those actions stay without keys until theirs change.
  void bind(const std::set<std::pair<std::string, std::string>>& wants,
            const std::vector<std::pair<NamedShortcut, std::string>>& all) {
    auto settled = [&] {
      return std::ranges::all_of(wants, [&](const auto& want) {
        auto it = accepted.find(want.first);
        return (it != accepted.end() && it->second == want.second) || refused.contains(want);
      });
    };
    if (settled()) return;
    auto refuse = [&](const std::string& why) {
      if (stopping.load()) return;
      core::log_warn(kTarget, "shortcuts: the desktop did not bind the actions: {}", why);
      for (const auto& [shortcut, t] : all) refused.emplace(shortcut.id, t);
    };
    if (session.handle().empty()) {
      if (auto failed = create_session()) return refuse(*failed);
      auto listed = bus->request(
          kInterface, "ListShortcuts",
          [&](const std::string& token) {
            return g_variant_new("(o@a{sv})", session.handle().c_str(), portal::Options(token).end());
          },
          bounds.call);
      if (!listed) return refuse(sentence(listed.error()));
      auto kept = shortcut_ids(listed->get());
      // What the desktop kept from an earlier run stands as it is; the person changes it in its settings.
      for (const auto& [shortcut, t] : all) {
        if (kept.contains(shortcut.id)) accepted[shortcut.id] = t;
      }
      set_bound(std::move(kept));
      if (settled()) return;
    }
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [shortcut, t] : all) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(shortcut.description.c_str()));
      if (!t.empty()) g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(t.c_str()));
      g_variant_builder_add(&shortcuts, "(s@a{sv})", shortcut.id.c_str(), g_variant_builder_end(&properties));
    }
    GVariant* list = g_variant_ref_sink(g_variant_builder_end(&shortcuts));
    auto answer = bus->request(
        kInterface, "BindShortcuts",
        [&](const std::string& token) {
          return g_variant_new("(o@a(sa{sv})s@a{sv})", session.handle().c_str(), list, "",
                               portal::Options(token).end());
        },
        bounds.dialog);
    g_variant_unref(list);
    if (!answer) return refuse(sentence(answer.error()));
    auto given = shortcut_ids(answer->get());
    refused.clear();
    for (const auto& [shortcut, t] : all) accepted[shortcut.id] = t;
    core::log_info(kTarget, "shortcuts: the desktop bound {} of {} actions", given.size(), all.size());
    for (const auto& [id, _] : wants) {
      if (!given.contains(id)) core::log_warn(kTarget, "shortcuts: {}: {}", id, kNotBound);
    }
    set_bound(std::move(given));
  }

  void deliver(const std::string& id, bool pressed) {
    std::vector<std::shared_ptr<std::function<void(bool)>>> heard;
    std::unique_lock lock(mutex);
    for (auto& [_, g] : grabs) {
      if (g.id != id || g.down == pressed) continue;
      g.down = pressed;
      heard.push_back(g.on_key);
    }
    std::lock_guard running(dispatch);
    lock.unlock();
    for (auto& on_key : heard) (*on_key)(pressed);
  }

  // A signal of this session from the portal itself; anything else is ignored.
  bool ours(const char* sender, GVariant* parameters, const char* type) const {
    if (!sender || owner != sender || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(type))) return false;
    GVariant* handle = g_variant_get_child_value(parameters, 0);
    const bool same = session.handle() == g_variant_get_string(handle, nullptr);
    g_variant_unref(handle);
    return same;
  }

  static void on_key_signal(const char* sender, const char* member, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->ours(sender, parameters, "(osta{sv})")) return;
    const char* id = nullptr;
    g_variant_get_child(parameters, 1, "&s", &id);
    self->deliver(id, std::string_view(member) == "Activated");
  }
  static void on_activated(GDBusConnection*, const char* sender, const char*, const char*, const char* member,
                           GVariant* parameters, gpointer data) {
    on_key_signal(sender, member, parameters, data);
  }
  static void on_deactivated(GDBusConnection*, const char* sender, const char*, const char*, const char* member,
                             GVariant* parameters, gpointer data) {
    on_key_signal(sender, member, parameters, data);
  }
  // The person changed the keys in the desktop's settings: what has keys now.
  static void on_changed(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                         GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->ours(sender, parameters, "(oa(sa{sv}))")) return;
    GVariant* list = g_variant_get_child_value(parameters, 1);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "shortcuts", list);
    g_variant_unref(list);
    GVariant* wrapped = g_variant_ref_sink(g_variant_builder_end(&results));
    self->set_bound(shortcut_ids(wrapped));
    g_variant_unref(wrapped);
  }
  static void on_closed(GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant*,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!sender || self->owner != sender) return;
    core::log_info(kTarget, "shortcuts: the portal closed the session {}", self->session.handle());
    self->forget_session(false);
  }
};

PortalGlobalShortcuts::PortalGlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<PortalGlobalShortcuts> PortalGlobalShortcuts::open(Bounds bounds) {
  auto impl = std::make_unique<Impl>();
  impl->bounds = bounds;
  auto* raw = impl.get();
  std::shared_ptr<PortalGlobalShortcuts> out(new PortalGlobalShortcuts(std::move(impl)));
  raw->thread = std::thread([raw] { raw->main(); });
  return out;
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() {
  impl_->ready.wait();
  impl_->stopping.store(true);
  if (impl_->bus) {
    // A dialog still open ends here: quitting waits for no answer of the person's.
    impl_->bus->abandon();
    g_main_context_wakeup(impl_->bus->context());
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->bus.reset();
}

ShortcutDelivery PortalGlobalShortcuts::delivery() const {
  impl_->ready.wait();
  return impl_->portal ? ShortcutDelivery::Portal : ShortcutDelivery::DesktopCommand;
}

void PortalGlobalShortcuts::describe(const std::vector<NamedShortcut>& shortcuts) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& s : shortcuts) {
    impl_->named[s.id] = Impl::Named{s, s.preferred ? portal_trigger(*s.preferred) : std::string(), ++impl_->sequence};
  }
}

bool PortalGlobalShortcuts::keys_given(std::string_view id) const {
  impl_->ready.wait();
  // Without the portal the keys are the desktop's own custom shortcuts: given where one of GNOME's runs this
  // program with the action; elsewhere the application cannot see them, and does not know.
  if (!impl_->portal) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return !ec && gnome_shortcut_actions(self).contains(std::string(id));
  }
  std::lock_guard lock(impl_->mutex);
  return impl_->bound.contains(std::string(id));
}

core::VoidResult PortalGlobalShortcuts::grab(const Accelerator& keys, std::function<void(bool pressed)> on_key) {
  impl_->ready.wait();
  const std::string text = keys.text();
  std::lock_guard lock(impl_->mutex);
  if (impl_->grabs.contains(text)) return core::fail(core::AppError::shell("taken by another program"));
  // The action most recently described with these keys.
  std::string id, trigger;
  std::uint64_t newest = 0;
  for (const auto& [name, n] : impl_->named) {
    if (n.shortcut.preferred && *n.shortcut.preferred == keys && n.order > newest) {
      newest = n.order;
      id = name;
      trigger = n.trigger;
    }
  }
  if (impl_->portal && id.empty()) return core::fail(core::AppError::shell(std::string(kNotAnAction)));
  // Without the portal nothing is heard here: the desktop's own shortcut runs the action through a second
  // launch, and the grab only records that the action is bound. With it, the desktop answers in its own
  // time, on the `portal-keys` thread: the grab waits for no dialog.
  impl_->grabs[text] = Impl::Grab{id, std::make_shared<std::function<void(bool)>>(std::move(on_key)), false};
  if (impl_->portal) impl_->want_pass(id, trigger);
  return {};
}

void PortalGlobalShortcuts::release(const Accelerator& keys) {
  std::unique_lock lock(impl_->mutex);
  if (impl_->grabs.erase(keys.text()) == 0) return;
  lock.unlock();
  // An activation read just before the release may still be on its way to the handler.
  std::lock_guard done(impl_->dispatch);
}

}  // namespace kestrovia::platform
