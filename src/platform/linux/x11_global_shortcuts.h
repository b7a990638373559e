#pragma once

#include <memory>
#include <string>

#include "core/app_error.h"
#include "platform/global_shortcuts.h"

namespace kestrovia::platform {

// Global shortcuts as key grabs on the X server's root window, on a connection of their own whose events
// are read by the `x11-keys` thread. Each combination is grabbed with and without NumLock and CapsLock,
// so the lock keys do not change what it means. A grab another client holds is refused by the server
// (BadAccess): "taken by another program".
class X11GlobalShortcuts : public GlobalShortcuts {
 public:
  // `display` empty: the environment's DISPLAY.
  static core::Result<std::shared_ptr<X11GlobalShortcuts>> open(const std::string& display = {});
  ~X11GlobalShortcuts() override;

  core::VoidResult grab(const Accelerator& keys, std::function<void(bool pressed)> on_key) override;
  void release(const Accelerator& keys) override;

  struct Impl;

 private:
  explicit X11GlobalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovia::platform
