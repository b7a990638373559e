#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"

namespace kestrovia::platform {

// The desktop's own screenshot keys, named by the ids of the application's table of them ("28" saves a
// picture of the screen, "29" copies it, "30" and "31" do the same for an area, "184" opens the
// screenshot tool, "181" is the touch strip's picture). Each may be switched on or off.
class ScreenshotKeys {
 public:
  virtual ~ScreenshotKeys() = default;
  // Whether the desktop has the key on; none when its settings cannot be read. A desktop that has no such
  // key answers false.
  virtual std::optional<bool> enabled(const std::string& id) = 0;
  // Switches the keys on or off; true when the desktop applies it at once, false when only from the next
  // sign-in. Ids the desktop does not have are skipped. Blocking: called on the blocking pool.
  virtual core::Result<bool> set_enabled(const std::vector<std::string>& ids, bool on) = 0;
};

}  // namespace kestrovia::platform
