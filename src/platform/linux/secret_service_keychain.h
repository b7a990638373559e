#pragma once

#include "platform/keychain.h"

namespace kestrovia::platform {

// The desktop's keyring through the freedesktop Secret Service (libsecret). Items carry the attributes
// "service" and "account" under the application's own schema; the Secret Service has no duplicates, so
// an add over an existing item replaces it.
class SecretServiceKeychain : public Keychain {
 public:
  KeychainResult<std::string> read(std::string_view service, std::string_view account) override;
  KeychainResult<void> add(std::string_view service, std::string_view account, std::string_view data) override;
  KeychainResult<void> update(std::string_view service, std::string_view account, std::string_view data) override;
  KeychainResult<void> remove(std::string_view service, std::string_view account) override;
  std::string_view name() const override { return "Secret Service"; }

  // Whether a Secret Service is running on the session bus now. Never starts a bus or a service: without
  // a session bus address it answers false at once.
  static bool available();
};

}  // namespace kestrovia::platform
