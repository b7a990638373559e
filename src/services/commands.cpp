/*
 * Binds the settings store and the analytics queue to page commands. Store commands take the
 * calling window's label through CallerLabel and filter keys with store_key_readable_by or
 * store_key_writable_by before touching the store. Writes and removals then announce the change
 * and run any StoreHooks callback registered for the theme, accent or capture-preference keys.
 * Analytics commands hand their work to the blocking pool and answer through the responder from
 * there; analytics_track also emits kAnalyticsQueued after a successful enqueue.
 */
#include "services/commands.h"

#include <algorithm>
#include <exception>

#include "core/json_raw.h"
#include "services/analytics.h"
#include "services/store.h"
#include "page_api/blocking.h"

namespace kestrovia::services {

namespace {

using page_api::AppHandle;
using page_api::Arg;
using page_api::OptionalArg;
using page_api::Raw;
using page_api::RawRequest;
using page_api::Respond;
using page_api::State;

// Writing any of these keys runs its StoreHooks callback in store_set; removing kAccentKey also
// runs its hook in store_remove.
constexpr std::string_view kCapturePrefsKey = "kestrovia_capture_prefs";
constexpr std::string_view kThemeKey = "kestrovia_theme";
constexpr std::string_view kAccentKey = "kestrovia_follow_system_accent";

using Keys = std::optional<std::vector<std::string>>;

// The calling window's label; a web view outside any window has none and reads as no window at all.
struct CallerLabel {
  using value_type = std::string;
  page_api::ParamInfo info() const { return {page_api::ParamInfo::Kind::Window, {}}; }
  // A call with no label decodes to the empty string, so the permission checks receive "" for a
  // web view outside any window.
  std::expected<std::string, Json> decode(page_api::CallContext& ctx) const { return ctx.call.label.value_or(""); }
  static std::string& pass(std::string& v) { return v; }
};

// With no keys asked, every key in the store (prefix "") is listed first, so both paths go through
// the same readable filter; asking ["a","b"] where b is not readable fetches only a.
core::Result<Json> store_get(Store& store, const std::string& window_label, const Keys& asked) {
  // Keys the window may not read are left out as if the store did not hold them.
  std::vector<std::string> keys = asked ? *asked : store_keys_with_prefix(store, "");
  std::erase_if(keys, [&](const std::string& key) { return !store_key_readable_by(key, window_label); });
  auto text = store_get_json(store, keys);
  if (!text) return core::fail(text.error());
  auto value = core::parse_json(*text);
  // Text the store answered but that does not parse is reported as a JSON error rather than passed
  // through.
  if (!value) return core::fail(core::AppError::json("the stored values cannot be read"));
  return std::move(*value);
}

// "store://changed" for a store_set: spilled members by a flag (a window fetches them), the others with
// their text exactly as in the body.
std::string set_payload(const std::vector<AppliedMember>& applied) {
  // The object is built by hand so each value's text goes in verbatim instead of being reparsed;
  // applied x with value "1" and a spilled y give {"x":{"newValue":1},"y":{"spilled":true}}.
  std::string out = "{";
  for (size_t i = 0; i < applied.size(); ++i) {
    if (i > 0) out += ',';
    core::append_json_string(out, applied[i].key);
    if (applied[i].spilled) {
      out += ":{\"spilled\":true}";
    } else {
      out += ":{\"newValue\":";
      out += applied[i].value;
      out += '}';
    }
  }
  out += '}';
  return out;
}

// Takes a pointer to a StoreHooks member; does nothing when no StoreHooks state is registered or
// that callback is empty.
void run_hook(App& app, std::function<void(App&)> StoreHooks::*hook) {
  auto hooks = app.states.try_get<StoreHooks>();
  if (hooks && (*hooks).*hook) ((*hooks).*hook)(app);
}

// Why a window may not write the key (store_key_writable_by).
std::string not_writable(std::string_view key) {
  if (key == "kestrovia_capture_folder") return "The captures folder is chosen in Settings.";
  if (key.starts_with("kestrovia_ai_publish_")) return "Whether assistants publish without asking is chosen in Settings.";
  // Every unwritable key other than the two cases above gets this message.
  return "Publishing accounts are changed in Settings.";
}

core::Result<Json> store_set(App& app, Store& store, const std::string& window_label, const RawRequest& request) {
  const auto* body = request.bytes();
  if (!body) return core::fail(core::AppError::invalid("store_set takes a raw JSON body"));
  // A body naming a key the window may not write changes nothing at all; a body that is not one JSON object
  // is left to the write core's own answer.
  if (auto members = core::read_raw_object(*body, core::DuplicateMembers::KeepLast)) {
    // Every member is checked before store_write_core runs, so one forbidden key refuses the whole
    // body and nothing is written.
    for (const auto& m : *members) {
      if (!store_key_writable_by(m.key, window_label)) return core::fail(core::AppError::invalid(not_writable(m.key)));
    }
  }
  auto applied = store_write_core(store, *body);
  if (!applied) return core::fail(applied.error());
  // When announcing fails, the command fails after store_write_core has already applied the
  // members, and no hook runs.
  if (auto sent = store_emit_changed(app, set_payload(*applied)); !sent) return core::fail(sent.error());
  // Looks only at the applied list, so each hook runs at most once per call whichever keys were
  // written alongside it.
  auto wrote = [&](std::string_view key) {
    return std::any_of(applied->begin(), applied->end(), [&](const AppliedMember& a) { return a.key == key; });
  };
  if (wrote(kCapturePrefsKey)) run_hook(app, &StoreHooks::on_capture_prefs_written);
  if (wrote(kThemeKey)) run_hook(app, &StoreHooks::on_theme_written);
  if (wrote(kAccentKey)) run_hook(app, &StoreHooks::on_accent_choice_changed);
  // Success answers JSON null.
  return nullptr;
}

// Keys the window may not change are left as they are, as if the store did not hold them (the window
// cannot see them either).
core::Result<Json> store_remove(App& app, Store& store, const std::string& window_label,
                                std::vector<std::string> keys) {
  // Unwritable keys are dropped without an error, and the accent hook runs only when kAccentKey is
  // among the keys store_remove_keys reports as removed.
  std::erase_if(keys, [&](const std::string& key) { return !store_key_writable_by(key, window_label); });
  auto removed = store_remove_keys(store, keys);
  if (std::find(removed.begin(), removed.end(), kAccentKey) != removed.end()) {
    run_hook(app, &StoreHooks::on_accent_choice_changed);
  }
  if (auto sent = store_announce_removed(app, removed); !sent) return core::fail(sent.error());
  return nullptr;
}

// The analytics commands do their work on the blocking pool and answer from there.
template <class F>
page_api::Deferred on_blocking_pool(App& app, host::Responder& responder, F work) {
  // Failures reaching the pool are answered with this message, the cause filling the {}
  // placeholder.
  return page_api::on_blocking_pool(app, responder, "the analytics queue could not be reached: {}", std::move(work));
}

}  // namespace

void register_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command(
      "store_get", [](Store& store, std::string& label, const Keys& keys) { return store_get(store, label, keys); },
      State<Store>{}, CallerLabel{}, OptionalArg<std::vector<std::string>>{"keys"}));

  table.add(page_api::async_command(
      "store_set",
      [](App& app, Store& store, std::string& label, RawRequest request) {
        return store_set(app, store, label, request);
      },
      AppHandle{}, State<Store>{}, CallerLabel{}, Raw{}));

  table.add(page_api::async_command(
      "store_remove",
      [](App& app, Store& store, std::string& label, std::vector<std::string> keys) {
        return store_remove(app, store, label, std::move(keys));
      },
      AppHandle{}, State<Store>{}, CallerLabel{}, Arg<std::vector<std::string>>{"keys"}));

  table.add(page_api::async_command(
      "store_clear",
      [](App& app, Store& store, std::string& label) {
        // A clear is a removal of every key, so keys the window may not write survive it.
        return store_remove(app, store, label, store_keys_with_prefix(store, ""));
      },
      AppHandle{}, State<Store>{}, CallerLabel{}));

  table.add(page_api::async_command(
      "store_bytes_in_use", [](Store& store, const Keys& keys) -> Json { return store_bytes_in_use(store, keys); },
      State<Store>{}, OptionalArg<std::vector<std::string>>{"keys"}));

  table.add(page_api::async_command(
      "analytics_track",
      [](App& app, std::vector<Tracked> events, Analytics&, host::Responder& respond) {
        // The work runs later on the pool, so the events are moved into the closure and the
        // Analytics state is looked up there.
        return on_blocking_pool(app, respond, [&app, events = std::move(events)](const host::Responder& r) {
          auto analytics = app.states.try_get<Analytics>();
          // The time comes from analytics->now(), so a clock set through set_clock applies; a
          // refusal answers the error's JSON and emits nothing.
          if (auto queued = analytics_enqueue(*analytics, events, analytics->now()); !queued) {
            r.err(queued.error().to_json());
            return;
          }
          app.events().emit(kAnalyticsQueued, nullptr);
          r.ok(nullptr);
        });
      },
      AppHandle{}, Arg<std::vector<Tracked>>{"events"}, State<Analytics>{}, Respond{}));

  table.add(page_api::async_command(
      "analytics_take",
      [](App& app, std::uint64_t max, Analytics&, host::Responder& respond) {
        return on_blocking_pool(app, respond, [&app, max](const host::Responder& r) {
          Json out = Json::array();
          // analytics_take holds the count between 1 and 25, so a max of 100 still answers at most
          // 25 events.
          for (const auto& e : analytics_take(*app.states.try_get<Analytics>(), max)) out.push_back(e.to_json());
          r.ok(std::move(out));
        });
      },
      AppHandle{}, Arg<std::uint64_t>{"max"}, State<Analytics>{}, Respond{}));

  table.add(page_api::async_command(
      "analytics_restore",
      [](App& app, std::vector<QueuedEvent> events, Analytics&, host::Responder& respond) {
        return on_blocking_pool(app, respond, [&app, events = std::move(events)](const host::Responder& r) mutable {
          // The events go back at the front of the queue, and only the first 25 of them are kept.
          analytics_restore(*app.states.try_get<Analytics>(), std::move(events));
          r.ok(nullptr);
        });
      },
      AppHandle{}, Arg<std::vector<QueuedEvent>>{"events"}, State<Analytics>{}, Respond{}));
}

}  // namespace kestrovia::services
