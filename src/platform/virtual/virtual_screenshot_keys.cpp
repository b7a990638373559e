/*
 * Keeps an in-memory on/off switch per screenshot-key id behind one mutex, so tests can script the
 * platform's keyboard-shortcut settings. enabled() reads a switch and set_enabled() changes the
 * listed ones. The test setters make reads or writes fail, hold writes back, or make a changing
 * write answer false.
 */
#include "platform/virtual/virtual_screenshot_keys.h"

#include <fmt/format.h>

namespace kestrovia::platform {

VirtualScreenshotKeys::VirtualScreenshotKeys() {
  // Only these six ids exist at first; enabled() answers false for any other id until set() adds
  // it, and set_enabled() skips ids it does not hold.
  for (const char* id : {"28", "29", "30", "31", "184", "181"}) on_[id] = true;
}

std::optional<bool> VirtualScreenshotKeys::enabled(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (unreadable_) return std::nullopt;
  auto it = on_.find(id);
  return it != on_.end() && it->second;
}

core::Result<bool> VirtualScreenshotKeys::set_enabled(const std::vector<std::string>& ids, bool on) {
  std::unique_lock lock(mutex_);
  // While hold_writes(true) is in force each write blocks here with the mutex released, until
  // hold_writes(false) notifies released_.
  released_.wait(lock, [this] { return !hold_; });
  if (unreadable_) return core::fail(core::AppError::invalid("macOS's keyboard shortcuts could not be read."));
  if (failure_) {
    return core::fail(
        core::AppError::invalid(fmt::format("macOS's keyboard shortcuts could not be written: {}", *failure_)));
  }
  bool changed = false;
  for (const auto& id : ids) {
    auto it = on_.find(id);
    if (it == on_.end() || it->second == on) continue;
    it->second = on;
    changed = true;
  }
  // A write that changes nothing succeeds with true and is not counted, whatever applies_now_
  // says.
  if (!changed) return true;
  ++writes_;
  return applies_now_;
}

void VirtualScreenshotKeys::set(const std::string& id, bool on) {
  std::lock_guard lock(mutex_);
  on_[id] = on;
}

void VirtualScreenshotKeys::set_unreadable(bool unreadable) {
  std::lock_guard lock(mutex_);
  unreadable_ = unreadable;
}

void VirtualScreenshotKeys::set_write_failure(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

void VirtualScreenshotKeys::set_applies_now(bool now) {
  std::lock_guard lock(mutex_);
  applies_now_ = now;
}

int VirtualScreenshotKeys::writes() {
  std::lock_guard lock(mutex_);
  return writes_;
}

void VirtualScreenshotKeys::hold_writes(bool hold) {
  {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  released_.notify_all();
}

}  // namespace kestrovia::platform
