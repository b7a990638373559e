/*
 * Picks the Secret Service keychain when it is available, and otherwise a file keychain kept in
 * the given fallback folder.
 */
#include "platform/linux/keychain.h"

#include "platform/linux/file_keychain.h"
#include "platform/linux/secret_service_keychain.h"

namespace kestrovia::platform {

std::shared_ptr<Keychain> linux_keychain(const std::filesystem::path& fallback_folder) {
  if (SecretServiceKeychain::available()) return std::make_shared<SecretServiceKeychain>();
  return std::make_shared<FileKeychain>(fallback_folder);
}

}  // namespace kestrovia::platform
