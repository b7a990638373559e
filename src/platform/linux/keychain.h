#pragma once

#include <filesystem>
#include <memory>

#include "platform/keychain.h"

namespace kestrovia::platform {

// The keychain of this machine: the Secret Service when one runs on the session bus, otherwise the
// private file keychain in `fallback_folder`.
std::shared_ptr<Keychain> linux_keychain(const std::filesystem::path& fallback_folder);

}  // namespace kestrovia::platform
