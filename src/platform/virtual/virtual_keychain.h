#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.h"

namespace kestrovia::platform {

// A keychain held in memory, for tests and machines without one. Tests put items in, look at them and
// make any operation fail.
class VirtualKeychain : public Keychain {
 public:
  enum class Op { Read, Add, Update, Remove };

  KeychainResult<std::string> read(std::string_view service, std::string_view account) override;
  KeychainResult<void> add(std::string_view service, std::string_view account, std::string_view data) override;
  KeychainResult<void> update(std::string_view service, std::string_view account, std::string_view data) override;
  KeychainResult<void> remove(std::string_view service, std::string_view account) override;
  std::string_view name() const override { return "virtual keychain"; }

  // Every later call of `op` fails with this code and text, until cleared with nullopt.
  void fail(Op op, std::optional<KeychainError> error);

  void put(const std::string& service, const std::string& account, std::string data);
  std::optional<std::string> item(const std::string& service, const std::string& account) const;
  size_t calls(Op op) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::map<Op, KeychainError> failures_;
  std::map<Op, size_t> calls_;
};

}  // namespace kestrovia::platform
