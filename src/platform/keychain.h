#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovia::platform {

// What a keychain call can answer besides success. The store tells these apart: a missing item is no
// error on reading or deleting, a duplicate on adding turns the add into an update.
enum class KeychainStatus {
  NotFound,
  Duplicate,
  Failed,
};

struct KeychainError {
  KeychainStatus status = KeychainStatus::Failed;
  int code = 0;         // the backend's own number for the failure, 0 when it has none
  std::string message;  // the backend's text for it
};

template <class T>
using KeychainResult = std::expected<T, KeychainError>;

// The user's secret storage: generic-password items, one per service and account, holding bytes.
// Calls may block (a locked keyring may ask the user), so they are never made on the main thread
// after start-up.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's data; NotFound when there is none.
  virtual KeychainResult<std::string> read(std::string_view service, std::string_view account) = 0;
  // Creates the item; Duplicate when one exists already.
  virtual KeychainResult<void> add(std::string_view service, std::string_view account, std::string_view data) = 0;
  // Replaces the data of an existing item; NotFound when there is none.
  virtual KeychainResult<void> update(std::string_view service, std::string_view account, std::string_view data) = 0;
  // Deletes the item; NotFound when there is none.
  virtual KeychainResult<void> remove(std::string_view service, std::string_view account) = 0;

  // A short name for logs ("Secret Service", "file keychain").
  virtual std::string_view name() const = 0;
};

}  // namespace kestrovia::platform
