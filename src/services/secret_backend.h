#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain.h"

namespace kestrovia::services {

inline constexpr std::string_view kSecretService = "com.kestrovia.desktop.secrets";

struct SecretError {
  int code = 0;
  std::string text;
};

// Where the store keeps the values of its secret keys: one item holding them all.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // The item's data; nullopt when there is no item.
  virtual std::expected<std::optional<std::string>, SecretError> read() = 0;
  virtual std::expected<void, SecretError> write(std::string_view data) = 0;
  // Deleting an item that is not there succeeds.
  virtual std::expected<void, SecretError> remove() = 0;
};

// The backend over the platform's keychain: the item of service "com.kestrovia.desktop.secrets" and the
// given account (the store folder's path as text).
std::shared_ptr<SecretBackend> keychain_secret_backend(std::shared_ptr<platform::Keychain> keychain,
                                                       std::string account);


}  // namespace kestrovia::services
