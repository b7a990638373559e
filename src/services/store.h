#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/json_decode.h"
#include "core/state_registry.h"
#include "host/app.h"
#include "services/secret_backend.h"

// The settings store: text keys to JSON values, kept as the text they arrived as. Small values live in
// "index.json", values over 16384 bytes in files of their own under "blobs", the secret keys in the
// keychain. Every change reaches every window as "store://changed"; the index follows on the
// `store-flush` thread within a short delay.
namespace kestrovia::services {

inline constexpr std::string_view kStoreTarget = "kestrovia_lib::store";
inline constexpr std::string_view kStoreChanged = "store://changed";
// A value text longer than this is spilled to its own file.
inline constexpr std::size_t kSpillThreshold = 16384;
// Keys under this prefix last for one run: they are removed when the store opens.
inline constexpr std::string_view kSessionPrefix = "__session__/";

struct StoreOptions {
  // How long the flush thread gathers changes before it writes the index.
  std::chrono::milliseconds flush_delay{300};
  // Called after each index write (the flush thread's and the closing one) with its result.
  std::function<void(const core::VoidResult&)> on_index_write;
  // The keychain item is read on a thread of its own, so opening never waits for a keychain service that
  // is slow to answer; what touches a secret key waits for that reading instead.
  bool read_secrets_in_background = false;
};

// The one store of the process. Its state is private to the store's functions below; commands borrow
// it as a managed state.
class Store {
 public:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// What the pages' commands do besides the store itself, wired by the subsystems that own the windows.
// Each hook is called only when set.
struct StoreHooks {
  // After "store://changed" for a store_set, in this order: the camera bubble, the theme, the accent.
  std::function<void(host::App&)> on_capture_prefs_written;
  std::function<void(host::App&)> on_theme_written;
  std::function<void(host::App&)> on_accent_choice_changed;  // also on removal of the accent choice
};

// ---- opening and closing ----------------------------------------------------------------------------

// Opens the store in `folder` (created with its "blobs" folder, mode 0700) and starts `store-flush`.
// `secrets` holds the secret keys; without one (or when it cannot be read) they stay in the store's
// own files.
core::Result<std::shared_ptr<Store>> store_open(const std::filesystem::path& folder,
                                                std::shared_ptr<SecretBackend> secrets, StoreOptions options = {});

// Writes the index when changes are pending and ends `store-flush`. A failed write is logged. Safe to
// call twice; the store stays readable and writable in memory afterwards.
void store_close(Store& store);

// Writes the index now from the current entries when changes are pending; on success the pending flag
// is cleared unless something changed during the write.
core::VoidResult store_write_index(Store& store);

std::filesystem::path store_blob_path(const std::filesystem::path& folder, std::string_view key);

// The crash-safe write of the store's files: "<stem>.tmp" beside `path`, flushed to the disk, renamed
// over `path`, the folder flushed. Mode 0600: the store's files may hold secrets.
core::VoidResult store_write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// ---- writes and removals ----------------------------------------------------------------------------

// `text` is one JSON object of keys and values. Each announces "store://changed" as its name says.
core::VoidResult store_apply_json(host::App& app, Store& store, std::string_view text);
core::VoidResult store_write_value(host::App& app, Store& store, std::string_view key, std::string_view value_text);
// No event. Fails with "the store is not open yet" before the store is registered.
core::VoidResult store_write_silent(host::App& app, std::string_view text);

// Removes the keys that the store holds, in order, each once; answers those removed. No event.
std::vector<std::string> store_remove_keys(Store& store, const std::vector<std::string>& keys);
// Announces removed keys (nothing when none).
core::VoidResult store_announce_removed(host::App& app, const std::vector<std::string>& removed);
// Sends "store://changed" with a payload given as JSON text.
core::VoidResult store_emit_changed(host::App& app, std::string_view payload_text);

// One applied member of a write: its key, whether it went to a blob file, and its value text (a view
// into the written text).
struct AppliedMember {
  std::string key;
  bool spilled = false;
  std::string_view value;
};
// The write core shared by every write: nothing changes when it fails.
core::Result<std::vector<AppliedMember>> store_write_core(Store& store, std::string_view text);

// ---- reads ------------------------------------------------------------------------------------------

// The text of one JSON object: the listed keys that the store holds, in list order (spilled values
// after the others), or every key when `keys` is nullopt.
core::Result<std::string> store_get_json(Store& store, const std::optional<std::vector<std::string>>& keys);
// The key's value when it is a JSON boolean, else `fallback`; `fallback` too when no store is open yet.
core::Result<bool> store_get_bool(host::App& app, std::string_view key, bool fallback);
// The keys that begin with `prefix`, in ascending byte order.
std::vector<std::string> store_keys_with_prefix(Store& store, std::string_view prefix);
// Whether the store holds any key; it waits for the keychain item only when nothing else is there.
bool store_has_keys(Store& store);
// The bytes of the values' texts (spilled ones by their recorded size), over every key or the listed ones.
std::uint64_t store_bytes_in_use(Store& store, const std::optional<std::vector<std::string>>& keys);

bool store_is_secret_key(std::string_view key);

// Whether a page of the window with this label may read the key, through store_get and in
// "store://changed". The publishing secrets (client secrets and tokens) reach only Settings, where
// accounts are connected; the native side reads them itself.
bool store_key_readable_by(std::string_view key, std::string_view window_label);
// Whether a page of the window may write or remove the key through store_set, store_remove and store_clear:
// the publishing secrets and the captures folder's choice are changed only in Settings.
bool store_key_writable_by(std::string_view key, std::string_view window_label);
// "store://changed" with `payload` (key → change): every window receives the members it may read, and a
// window that may read none of them receives nothing.
void store_emit_changed_json(host::App& app, const Json& payload);

// ---- single values ----------------------------------------------------------------------------------

// One key's value in the form typed readers and writers exchange with the store: an object with that
// key as its one member. An absent key reads as no value.
template <class T>
struct Stored {
  std::optional<T> value;

  static core::Result<Stored<T>> read(Store& store, std::string_view key);
  // Writes the value and announces it.
  static core::VoidResult write(host::App& app, Store& store, std::string_view key, const Json& value) {
    return store_write_value(app, store, key, core::dump_json(value));
  }
};

// The value of one key as stored, parsed; nullopt when absent. Kind Json when the stored text or the
// answer cannot be read.
core::Result<std::optional<Json>> store_read_value(Store& store, std::string_view key);

template <class T>
core::Result<Stored<T>> Stored<T>::read(Store& store, std::string_view key) {
  auto value = store_read_value(store, key);
  if (!value) return core::fail(value.error());
  if (!*value) return Stored<T>{};
  auto decoded = core::decode_json<T>(**value);
  if (!decoded) return core::fail(core::AppError::json(std::move(decoded.error())));
  return Stored<T>{std::move(*decoded)};
}

}  // namespace kestrovia::services
