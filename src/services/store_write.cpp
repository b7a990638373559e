/*
 * Writes JSON members into the store and tells the open windows what changed. store_write_core
 * reads an object text (the last of duplicate members wins) and writes values over kSpillThreshold
 * to blob files first. Then, under entries_mutex, it replaces each entry as spilled, keychain or
 * inline and marks the store dirty; the flusher is woken and secrets saved after the lock is
 * released. The apply and write-value paths build a change event from what was written, and
 * removal mirrors the write path. A change event naming a key that some window may not read is
 * split so each window gets only the keys it may read.
 */
#include <algorithm>
#include <map>

#include "core/json_raw.h"
#include "services/store_internal.h"

namespace kestrovia::services {

// Returns the applied members in the text's order, duplicates already collapsed to their last
// value; a failed read or blob write returns the error.
core::Result<std::vector<AppliedMember>> store_write_core(Store& store, std::string_view text) {
  auto& s = store.impl();
  auto members = core::read_raw_object(text, core::DuplicateMembers::KeepLast);
  if (!members) return core::fail(core::AppError::json(std::move(members.error())));
  // The wait happens before entries_mutex is taken, so the lock is never held while waiting.
  if (std::ranges::any_of(*members, [](const auto& m) { return store_is_secret_key(m.key); })) wait_for_secrets(s);

  std::vector<AppliedMember> applied;
  applied.reserve(members->size());
  bool secrets_changed = false;
  bool wake = false;
  {
    std::lock_guard lock(s.entries_mutex);
    // has_backend is read once under the lock, so both loops agree on which keys go to the
    // keychain.
    bool keychain = s.has_backend.load();
    auto to_keychain = [&](const std::string& key) { return keychain && store_is_secret_key(key); };

    // Every blob is written before any entry changes, so a failed blob write changes nothing in memory.
    for (const auto& m : *members) {
      // A keychain-bound value stays in its entry however long it is; any other value of more than
      // kSpillThreshold bytes goes to its blob file.
      bool spill = m.value.size() > kSpillThreshold && !to_keychain(m.key);
      if (spill) {
        if (auto written = store_write_file_atomic(store_blob_path(s.folder, m.key), m.value); !written) {
          return core::fail(written.error());
        }
      }
      applied.push_back({m.key, spill, m.value});
    }

    for (const auto& a : applied) {
      StoreEntry entry;
      if (a.spilled) {
        // A spilled entry keeps only the value's size in bytes; the value itself lives in the blob
        // file.
        entry = {StoreEntry::Kind::Spilled, {}, a.value.size()};
      } else if (to_keychain(a.key)) {
        entry = {StoreEntry::Kind::Keychain, std::string(a.value), 0};
        secrets_changed = true;
      } else {
        entry = {StoreEntry::Kind::Inline, std::string(a.value), 0};
      }
      // try_emplace adds a default entry only for a new key; an existing entry keeps its old kind
      // for the checks below until it is overwritten.
      auto [it, inserted] = s.entries.try_emplace(a.key);
      if (!inserted) {
        // A blob is queued as stale only when a spilled value gives way to an inline or keychain
        // one; a new spilled value was just written over the same blob path.
        if (it->second.kind == StoreEntry::Kind::Spilled && !a.spilled) s.stale_blobs.push_back(a.key);
        // Leaving the keychain also counts as a secrets change, so the secrets are saved again.
        if (it->second.kind == StoreEntry::Kind::Keychain && entry.kind != StoreEntry::Kind::Keychain) {
          secrets_changed = true;
        }
      }
      it->second = std::move(entry);
    }
    // The flusher is notified only when mark_dirty_locked says so, and only after the lock is
    // released.
    wake = mark_dirty_locked(s);
  }
  if (wake) s.flush_signal.notify_one();
  if (secrets_changed) store_save_secrets(s);
  return applied;
}

// Only "kestrovia_publish_secrets" is restricted, and only the "settings" window may read it; any
// other key is readable under any label, the empty one included.
bool store_key_readable_by(std::string_view key, std::string_view window_label) {
  return key != "kestrovia_publish_secrets" || window_label == "settings";
}

bool store_key_writable_by(std::string_view key, std::string_view window_label) {
  // The captures folder read at start-up is opened to the pages and swept: it is chosen in Settings only.
  if (key == "kestrovia_capture_folder") return window_label == "settings";
  // Letting assistants publish without asking is the person's choice alone, made in Settings.
  if (key == "kestrovia_ai_publish_without_asking" || key == "kestrovia_ai_publish_highest") {
    return window_label == "settings";
  }
  // Any other key falls back to the read rule, so the publish secrets are writable only from
  // "settings" as well.
  return store_key_readable_by(key, window_label);
}

void store_emit_changed_json(host::App& app, const Json& payload) {
  bool restricted = false;
  if (payload.is_object()) {
    for (const auto& [key, change] : payload.items()) {
      // The empty label asks whether every window may read the key; only the restricted key fails
      // this test.
      if (!store_key_readable_by(key, "")) restricted = true;
    }
  }
  // A payload with no restricted key, or one that is not an object, goes out as one broadcast.
  if (!restricted) {
    app.events().emit(kStoreChanged, payload);
    return;
  }
  // Each window gets its own copy holding the keys it may read; one left with none gets no event.
  // A payload with the publish secrets and one other key reaches "settings" whole and every other
  // window with the other key alone.
  for (const auto& window : app.host.windows()) {
    Json visible = Json::object();
    for (const auto& [key, change] : payload.items()) {
      if (store_key_readable_by(key, window.label)) visible[key] = change;
    }
    if (!visible.empty()) app.events().emit_to(window.label, kStoreChanged, visible);
  }
}

core::VoidResult store_emit_changed(host::App& app, std::string_view payload_text) {
  auto payload = core::parse_json(payload_text);
  if (!payload) return core::fail(core::AppError::json("the change event's payload is not JSON"));
  store_emit_changed_json(app, *payload);
  return {};
}

core::VoidResult store_apply_json(host::App& app, Store& store, std::string_view text) {
  auto applied = store_write_core(store, text);
  if (!applied) return core::fail(applied.error());
  // Ascending byte order of the keys; std::string compares its bytes unsigned.
  std::map<std::string, Json> sorted;
  for (const auto& a : *applied) {
    auto value = core::parse_json(a.value);
    if (!value) return core::fail(core::AppError::json(fmt::format("the value of {} cannot be read back", a.key)));
    sorted[a.key] = std::move(*value);
  }
  Json payload = Json::object();
  // Each written key becomes {"newValue": value}; store_announce_removed sends an empty object for
  // a removed key instead.
  for (auto& [key, value] : sorted) payload[key] = Json{{"newValue", std::move(value)}};
  store_emit_changed_json(app, payload);
  return {};
}

core::VoidResult store_write_value(host::App& app, Store& store, std::string_view key, std::string_view value_text) {
  // The value is spliced into an object text: anything but one JSON value could add members of its own.
  if (auto checked = core::check_json(value_text, core::DuplicateMembers::KeepLast); !checked) {
    return core::fail(core::AppError::json(std::move(checked.error())));
  }
  // json_string quotes and escapes the key, so no key text can break the object around it.
  std::string quoted_key = core::json_string(key);
  std::string object;
  object.reserve(quoted_key.size() + value_text.size() + 3);
  object += '{';
  object += quoted_key;
  object += ':';
  object += value_text;
  object += '}';
  if (auto applied = store_write_core(store, object); !applied) return core::fail(applied.error());
  // The event is built from the same value text, then parsed again by store_emit_changed; a parse
  // failure there returns an error although the write already happened.
  std::string payload = "{" + quoted_key + ":{\"newValue\":";
  payload += value_text;
  payload += "}}";
  return store_emit_changed(app, payload);
}

// Writes with no change event; fails as invalid when no Store is registered yet.
core::VoidResult store_write_silent(host::App& app, std::string_view text) {
  auto store = app.states.try_get<Store>();
  if (!store) return core::fail(core::AppError::invalid("the store is not open yet"));
  auto applied = store_write_core(*store, text);
  if (!applied) return core::fail(applied.error());
  return {};
}

std::vector<std::string> store_remove_keys(Store& store, const std::vector<std::string>& keys) {
  auto& s = store.impl();
  // As in the write path, the secrets wait comes before the lock.
  if (touches_secret_keys(keys)) wait_for_secrets(s);
  std::vector<std::string> removed;
  bool secrets_changed = false;
  bool wake = false;
  {
    std::lock_guard lock(s.entries_mutex);
    for (const auto& key : keys) {
      auto it = s.entries.find(key);
      // Unknown keys are skipped and left out of the returned list, so only keys that existed are
      // announced.
      if (it == s.entries.end()) continue;
      if (it->second.kind == StoreEntry::Kind::Spilled) remove_blob_file(s, key);
      if (it->second.kind == StoreEntry::Kind::Keychain) secrets_changed = true;
      s.entries.erase(it);
      removed.push_back(key);
    }
    // The store is marked dirty only when at least one key was removed.
    if (!removed.empty()) wake = mark_dirty_locked(s);
  }
  if (wake) s.flush_signal.notify_one();
  if (secrets_changed) store_save_secrets(s);
  return removed;
}

core::VoidResult store_announce_removed(host::App& app, const std::vector<std::string>& removed) {
  // No event is sent when nothing was removed.
  if (removed.empty()) return {};
  Json payload = Json::object();
  for (const auto& key : removed) payload[key] = Json::object();
  store_emit_changed_json(app, payload);
  return {};
}

}  // namespace kestrovia::services
