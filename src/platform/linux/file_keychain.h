#pragma once

#include <filesystem>
#include <mutex>

#include "platform/keychain.h"

namespace kestrovia::platform {

// The keychain of a machine without a Secret Service: one file of items, readable by the user alone
// (mode 0600 in a folder of mode 0700), replaced whole and crash-safe on every change.
class FileKeychain : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path folder);

  KeychainResult<std::string> read(std::string_view service, std::string_view account) override;
  KeychainResult<void> add(std::string_view service, std::string_view account, std::string_view data) override;
  KeychainResult<void> update(std::string_view service, std::string_view account, std::string_view data) override;
  KeychainResult<void> remove(std::string_view service, std::string_view account) override;
  std::string_view name() const override { return "file keychain"; }

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::mutex mutex_;
};

}  // namespace kestrovia::platform
