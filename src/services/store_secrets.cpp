/*
 * Keeps the store's secret keys in one keychain item, a JSON object of those keys. A fixed list of
 * seven names says which keys are secret; a backend reads, adds or updates, and removes the item.
 * At open, secrets_open merges the item into the entries built from the index, turns inline
 * secrets into keychain entries and saves them. After each change, store_save_secrets writes the
 * item; when that fails, the backend is dropped and the secrets go back into the index. Whatever
 * may touch a secret key calls wait_for_secrets, which blocks until `secrets_reading` is false.
 */
#include <algorithm>
#include <array>

#include "core/json_raw.h"
#include "core/log.h"
#include "services/store_internal.h"

namespace kestrovia::services {

namespace {

// In this order: the order of the checks at open and of the fallback.
constexpr std::array<std::string_view, 7> kSecretKeys = {
    "kestrovia_publish_secrets",        "kestrovia_drive_token",           "kestrovia_drive_refresh_token",
    "kestrovia_dropbox_token",          "kestrovia_dropbox_refresh_token", "kestrovia_onedrive_token",
    "kestrovia_onedrive_refresh_token",
};

// Adapts a platform keychain to SecretBackend, holding one item under `kSecretService` and the
// given account.
class KeychainSecretBackend : public SecretBackend {
 public:
  KeychainSecretBackend(std::shared_ptr<platform::Keychain> keychain, std::string account)
      : keychain_(std::move(keychain)), account_(std::move(account)) {}

  // A NotFound status is not an error: it answers an empty optional, so a missing item reads as no
  // secrets.
  std::expected<std::optional<std::string>, SecretError> read() override {
    auto data = keychain_->read(kSecretService, account_);
    if (data) return std::optional<std::string>(std::move(*data));
    if (data.error().status == platform::KeychainStatus::NotFound) return std::optional<std::string>();
    return std::unexpected(error(data.error()));
  }

  std::expected<void, SecretError> write(std::string_view data) override {
    // The add fails with Duplicate when the item already exists; only then is it updated in place.
    auto added = keychain_->add(kSecretService, account_, data);
    if (!added && added.error().status == platform::KeychainStatus::Duplicate) {
      added = keychain_->update(kSecretService, account_, data);
    }
    if (!added) return std::unexpected(error(added.error()));
    return {};
  }

  // An item that is already gone counts as removed, so deleting twice succeeds.
  std::expected<void, SecretError> remove() override {
    auto removed = keychain_->remove(kSecretService, account_);
    if (!removed && removed.error().status != platform::KeychainStatus::NotFound) {
      return std::unexpected(error(removed.error()));
    }
    return {};
  }

 private:
  static SecretError error(const platform::KeychainError& e) {
    // An empty message is replaced by the code, e.g. code 5 with no message becomes "error code
    // 5".
    return {e.code, e.message.empty() ? fmt::format("error code {}", e.code) : e.message};
  }

  std::shared_ptr<platform::Keychain> keychain_;
  std::string account_;
};

// The item's data: one object of the keychain entries, in the map's order, without white space.
std::string build_item(const Store::Impl& s, bool& any) {
  // The caller holds the entries lock. `any` tells whether a keychain entry was found, so the
  // caller deletes the item rather than saving "{}".
  std::string out = "{";
  any = false;
  for (const auto& [key, entry] : s.entries) {
    if (entry.kind != StoreEntry::Kind::Keychain) continue;
    if (any) out += ',';
    any = true;
    core::append_json_string(out, key);
    out += ':';
    out += entry.text;
  }
  out += '}';
  return out;
}

}  // namespace

// Exact match only; a key that merely begins with a secret name is not secret.
bool store_is_secret_key(std::string_view key) {
  for (auto secret : kSecretKeys) {
    if (key == secret) return true;
  }
  return false;
}

std::shared_ptr<SecretBackend> keychain_secret_backend(std::shared_ptr<platform::Keychain> keychain,
                                                       std::string account) {
  // A null keychain gives a null backend, which secrets_open logs before leaving the secrets in
  // the files.
  if (!keychain) return nullptr;
  return std::make_shared<KeychainSecretBackend>(std::move(keychain), std::move(account));
}

void wait_for_secrets(Store::Impl& s) {
  std::unique_lock lock(s.secrets_mutex);
  s.secrets_merged.wait(lock, [&] { return !s.secrets_reading; });
}

bool touches_secret_keys(const std::optional<std::vector<std::string>>& keys) {
  // nullopt stands for every key, which includes the secret ones.
  return !keys || std::ranges::any_of(*keys, [](const std::string& key) { return store_is_secret_key(key); });
}

bool secret_key_with_prefix(std::string_view prefix) {
  // E.g. the prefix "kestrovia_drive" matches two secret names, and an empty prefix matches all
  // seven.
  return std::ranges::any_of(kSecretKeys, [&](std::string_view key) { return key.starts_with(prefix); });
}

std::shared_ptr<SecretBackend> current_backend(Store::Impl& s) {
  std::lock_guard lock(s.backend_mutex);
  return s.backend;
}

void secrets_open(Store::Impl& s, std::shared_ptr<SecretBackend> backend) {
  if (!backend) {
    core::log_error(kStoreTarget, "store: keychain unreadable ({}); secrets stay in the store's file this run",
                    "no keychain on this system");
    return;
  }
  auto item = backend->read();
  if (!item) {
    core::log_error(kStoreTarget, "store: keychain unreadable ({}); secrets stay in the store's file this run",
                    item.error().text);
    return;
  }
  bool save = false;
  bool wake = false;
  {
    std::lock_guard lock(s.entries_mutex);
    if (*item) {
      auto members = core::read_raw_object(**item, core::DuplicateMembers::Refuse);
      if (!members) {
        core::log_error(kStoreTarget, "store: keychain item unreadable ({}); replacing it", members.error());
        save = true;
      } else {
        // An entry from the index file wins over the item; names that are not secret keys are dropped.
        for (const auto& m : *members) {
          if (store_is_secret_key(m.key) && !s.entries.contains(m.key)) {
            s.entries.emplace(m.key, StoreEntry{StoreEntry::Kind::Keychain, std::string(m.value), 0});
          }
        }
      }
    }
    // Inline secrets read from the index become keychain entries and mark the store dirty, so the
    // index is rewritten without them. A spilled secret keeps its text in its blob file and is
    // left there.
    for (auto key : kSecretKeys) {
      auto it = s.entries.find(std::string(key));
      if (it == s.entries.end()) continue;
      if (it->second.kind == StoreEntry::Kind::Inline) {
        it->second.kind = StoreEntry::Kind::Keychain;
        wake = mark_dirty_locked(s) || wake;
        save = true;
      } else if (it->second.kind == StoreEntry::Kind::Spilled) {
        core::log_warn(kStoreTarget, "store: {} is spilled; left in the file", key);
      }
    }
  }
  {
    // Installed only after the merge, so a save made before this point finds no backend and
    // returns at once.
    std::lock_guard lock(s.backend_mutex);
    s.backend = backend;
    s.has_backend = true;
  }
  if (save) {
    store_save_secrets(s);
    // The save may have dropped the backend on failure, so success is logged only if it is still
    // present.
    if (current_backend(s)) core::log_info(kStoreTarget, "store: secret entries kept in the keychain");
  }
  // The index still holds the secrets in the clear until it is written again: the flush thread, which
  // may be asleep with nothing to do (the item is read on a thread of its own), writes it now that the
  // keychain has them.
  if (wake) s.flush_signal.notify_one();
}

void store_save_secrets(Store::Impl& s) {
  auto backend = current_backend(s);
  if (!backend) return;
  // Taken before the entries lock, as the lock order requires. Saves run one at a time, so an
  // older snapshot cannot land after a newer one.
  std::lock_guard save_lock(s.save_mutex);
  bool any = false;
  std::string data;
  {
    std::lock_guard lock(s.entries_mutex);
    data = build_item(s, any);
  }
  // With no keychain entries left, the item is deleted instead of written empty.
  auto saved = any ? backend->write(data) : backend->remove();
  if (saved) return;
  core::log_error(kStoreTarget, "store: keychain write failed ({}); secrets stay in the store's file",
                  saved.error().text);
  {
    std::lock_guard lock(s.backend_mutex);
    s.has_backend = false;
    s.backend.reset();
  }
  bool wake = false;
  {
    std::lock_guard lock(s.entries_mutex);
    for (auto key : kSecretKeys) {
      auto it = s.entries.find(std::string(key));
      if (it != s.entries.end() && it->second.kind == StoreEntry::Kind::Keychain) {
        it->second.kind = StoreEntry::Kind::Inline;
      }
    }
    // Marked dirty even when no entry changed kind, so an index write follows every failed save.
    wake = mark_dirty_locked(s);
  }
  if (wake) s.flush_signal.notify_one();
  (void)backend->remove();
}

}  // namespace kestrovia::services
