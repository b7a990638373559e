#pragma once

// The store's state, shared by the store's own source files only.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "services/store.h"

namespace kestrovia::services {

struct StoreEntry {
  enum class Kind { Inline, Spilled, Keychain };
  Kind kind = Kind::Inline;
  std::string text;        // Inline and Keychain: the value's JSON text as received
  std::uint64_t size = 0;  // Spilled: the byte length of the text in the blob file
};

struct Store::Impl {
  std::filesystem::path folder;
  StoreOptions options;

  // Guards everything down to `stale_blobs`. Keychain calls and index file writes never happen under it,
  // so readers and writers wait for neither.
  std::mutex entries_mutex;
  std::condition_variable flush_signal;
  std::unordered_map<std::string, StoreEntry> entries;
  bool dirty = false;
  bool closed = false;
  // Counts changes, so that an index write made from a snapshot knows whether it is still current.
  std::uint64_t generation = 0;
  // Keys whose blob file no longer backs a spilled entry. The file is deleted only once an index that does
  // not name it as spilled is on the disk: a crash before then keeps the older value readable.
  std::vector<std::string> stale_blobs;

  // Serialises index writes (the flush thread, close, the exit sequence).
  std::mutex index_mutex;

  // Present while the keychain works; dropped for the rest of the run at the first failed save.
  std::mutex backend_mutex;
  std::shared_ptr<SecretBackend> backend;
  // Mirrors `backend` for the write core, which decides under the entries lock alone (the two locks are
  // never held together). Cleared before a dropped backend's entries are turned back into file entries,
  // so a write racing with the drop lands in the files either way.
  std::atomic<bool> has_backend{false};
  // Serialises keychain saves; taken before the entries or backend lock, never after.
  std::mutex save_mutex;

  std::mutex thread_mutex;
  std::thread flusher;

  // Set while the keychain item is read on a thread of its own: the secret keys are not known until it
  // has been merged, so whatever touches one of them (or every key) waits for it; other keys never do.
  std::mutex secrets_mutex;
  std::condition_variable secrets_merged;
  bool secrets_reading = false;
  std::thread secrets_reader;
};

// Marks a change made under the entries lock; answers whether the flush thread must be woken.
inline bool mark_dirty_locked(Store::Impl& s) {
  ++s.generation;
  bool wake = !s.dirty;
  s.dirty = true;
  return wake;
}

std::shared_ptr<SecretBackend> current_backend(Store::Impl& s);

// Waits until the keychain item has been merged, when it is still being read.
void wait_for_secrets(Store::Impl& s);
// Whether any of the keys (all keys, when none are named) may be a secret one.
bool touches_secret_keys(const std::optional<std::vector<std::string>>& keys);
bool secret_key_with_prefix(std::string_view prefix);

// Opening: merges the keychain item into the entries built from the index and installs the backend.
void secrets_open(Store::Impl& s, std::shared_ptr<SecretBackend> backend);
// Writes the current keychain entries to the item (deletes it when there are none); on failure the
// backend is dropped and the secrets go back into the store's files.
void store_save_secrets(Store::Impl& s);

enum class StoreFileRead { Value, Missing };
// Reads a file of the store folder whole into `out`.
core::Result<StoreFileRead> read_store_file(const std::filesystem::path& path, std::string& out);

// Deletes a blob file; a failure leaves it behind.
void remove_blob_file(const Store::Impl& s, std::string_view key);

}  // namespace kestrovia::services
