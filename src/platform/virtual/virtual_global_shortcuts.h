#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/global_shortcuts.h"

namespace kestrovia::platform {

// Key grabs on the virtual desktop: what the application holds, and the combinations that other programs
// hold (a test's switch). A press is delivered by the test, on the test's own thread.
class VirtualGlobalShortcuts : public GlobalShortcuts {
 public:
  core::VoidResult grab(const Accelerator& keys, std::function<void(bool pressed)> on_key) override;
  void release(const Accelerator& keys) override;

  // Another program holds (true) or lets go of (false) the combination.
  void set_taken_elsewhere(const Accelerator& keys, bool taken);
  // The user presses or releases the combination: its handler hears it. False when nothing holds it.
  bool press(const Accelerator& keys, bool pressed);
  // The combinations the application holds, as texts in canonical order.
  std::vector<std::string> grabbed();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::function<void(bool)>>> grabs_;
  std::set<std::string> elsewhere_;
};

}  // namespace kestrovia::platform
