/*
 * Keeps keychain items in a map keyed by the (service, account) pair, guarded by one mutex. Each
 * of the four operations counts its call first, then returns the error set through fail() for that
 * operation if there is one, and only after that looks at the items. A failed call is therefore
 * still counted and leaves the items untouched. put() and item() read and write the map directly,
 * with no counting and no injected failure, so a test can arrange and inspect state without
 * changing calls().
 */
#include "platform/virtual/virtual_keychain.h"

namespace kestrovia::platform {

namespace {

// The error that read, update and remove all return for an absent item.
KeychainError not_found() {
  return {KeychainStatus::NotFound, -25300, "The specified item could not be found in the keychain."};
}

}  // namespace

KeychainResult<std::string> VirtualKeychain::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::Read];
  if (auto f = failures_.find(Op::Read); f != failures_.end()) return std::unexpected(f->second);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::unexpected(not_found());
  return it->second;
}

KeychainResult<void> VirtualKeychain::add(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::Add];
  if (auto f = failures_.find(Op::Add); f != failures_.end()) return std::unexpected(f->second);
  // try_emplace leaves an existing item as it is, so a second add of the same pair reports
  // Duplicate and keeps the first data.
  auto [it, inserted] = items_.try_emplace({std::string(service), std::string(account)}, std::string(data));
  if (!inserted) {
    return std::unexpected(
        KeychainError{KeychainStatus::Duplicate, -25299, "The specified item already exists in the keychain."});
  }
  return {};
}

KeychainResult<void> VirtualKeychain::update(std::string_view service, std::string_view account,
                                             std::string_view data) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::Update];
  if (auto f = failures_.find(Op::Update); f != failures_.end()) return std::unexpected(f->second);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::unexpected(not_found());
  it->second = std::string(data);
  return {};
}

KeychainResult<void> VirtualKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::Remove];
  if (auto f = failures_.find(Op::Remove); f != failures_.end()) return std::unexpected(f->second);
  // erase returns how many items it removed; zero means the pair was absent.
  if (items_.erase({std::string(service), std::string(account)}) == 0) return std::unexpected(not_found());
  return {};
}

void VirtualKeychain::fail(Op op, std::optional<KeychainError> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    failures_[op] = std::move(*error);
  } else {
    failures_.erase(op);
  }
}

void VirtualKeychain::put(const std::string& service, const std::string& account, std::string data) {
  std::lock_guard lock(mutex_);
  // Unlike add, this overwrites any item already stored under the pair.
  items_[{service, account}] = std::move(data);
}

std::optional<std::string> VirtualKeychain::item(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

size_t VirtualKeychain::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  // An operation that was never called has no entry and counts as 0.
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace kestrovia::platform
