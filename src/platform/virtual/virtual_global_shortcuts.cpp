/*
 * Tracks the application's key grabs in a map keyed by the accelerator's text, beside a set of
 * texts that other programs hold. grab refuses a text found in either one. Handlers are stored
 * through shared_ptr, so press can copy one out and call it after unlocking.
 */
#include "platform/virtual/virtual_global_shortcuts.h"

#include <memory>

namespace kestrovia::platform {

core::VoidResult VirtualGlobalShortcuts::grab(const Accelerator& keys, std::function<void(bool pressed)> on_key) {
  std::lock_guard lock(mutex_);
  auto text = keys.text();
  // A second grab of the same combination by the application is refused with the same message.
  if (elsewhere_.contains(text) || grabs_.contains(text)) {
    return core::fail(core::AppError::shell("taken by another program"));
  }
  grabs_[text] = std::make_shared<std::function<void(bool)>>(std::move(on_key));
  return {};
}

void VirtualGlobalShortcuts::release(const Accelerator& keys) {
  std::lock_guard lock(mutex_);
  grabs_.erase(keys.text());
}

void VirtualGlobalShortcuts::set_taken_elsewhere(const Accelerator& keys, bool taken) {
  std::lock_guard lock(mutex_);
  if (taken) {
    elsewhere_.insert(keys.text());
  } else {
    elsewhere_.erase(keys.text());
  }
}

bool VirtualGlobalShortcuts::press(const Accelerator& keys, bool pressed) {
  std::shared_ptr<std::function<void(bool)>> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = grabs_.find(keys.text());
    if (it == grabs_.end()) return false;
    // The copied shared_ptr keeps the handler alive even if it is released before the call below.
    handler = it->second;
  }
  // Outside the lock: the handler may grab or release keys itself.
  (*handler)(pressed);
  return true;
}

std::vector<std::string> VirtualGlobalShortcuts::grabbed() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // std::map iterates in key order, so the texts come back sorted.
  for (const auto& [text, _] : grabs_) out.push_back(text);
  return out;
}

}  // namespace kestrovia::platform
