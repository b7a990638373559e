#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/status_item.h"

namespace kestrovia::host::gtk {

// The status item on screen: an AppIndicator in the desktop's status area, its menu rebuilt from the
// item's model after every change. Lives on the main thread; no GTK header reaches the code that
// includes this one.
class StatusIndicator {
 public:
  // `chosen` hears the id of every entry the user activates, after the menu's own signal has returned.
  StatusIndicator(const std::string& id, std::function<void(const std::string& id)> chosen);
  ~StatusIndicator();
  StatusIndicator(const StatusIndicator&) = delete;
  StatusIndicator& operator=(const StatusIndicator&) = delete;

  void show(const StatusItemView& view);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovia::host::gtk
