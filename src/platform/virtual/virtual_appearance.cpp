/*
 * Keeps the scripted theme and accent under one mutex and the observer under another. Reading the
 * colours therefore never waits for an observer call in flight, while replacing the observer does
 * wait for one.
 */
#include "platform/virtual/virtual_appearance.h"

namespace kestrovia::platform {

void VirtualAppearance::set_accent(std::optional<ColourComponents> colour) {
  std::lock_guard lock(mutex_);
  accent_ = colour;
}

void VirtualAppearance::set_theme(SystemTheme theme) {
  std::lock_guard lock(mutex_);
  theme_ = theme;
}

void VirtualAppearance::colours_changed() {
  std::lock_guard lock(observer_mutex_);
  if (observer_) observer_();
}

bool VirtualAppearance::watched() const {
  std::lock_guard lock(observer_mutex_);
  return static_cast<bool>(observer_);
}

std::optional<ColourComponents> VirtualAppearance::accent_colour() {
  std::lock_guard lock(mutex_);
  return accent_;
}

SystemTheme VirtualAppearance::theme() {
  std::lock_guard lock(mutex_);
  return theme_;
}

void VirtualAppearance::watch_colours(std::function<void()> changed) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(changed);
}

}  // namespace kestrovia::platform
