#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/screenshot_keys.h"

namespace kestrovia::platform {

// One of the desktop's screenshot keys as GSettings holds it: a key binding (a list of accelerators, or
// one accelerator text in older schemas) that is on while it holds an accelerator.
struct ScreenshotSetting {
  const char* id;
  const char* schema;
  const char* key;
};

// Where each screenshot key of the table lives, first match wins. The touch strip's key ("181") has none.
const std::vector<ScreenshotSetting>& screenshot_settings();

// The desktop's screenshot keys in GSettings. A schema or key that is not installed counts as a key that
// is switched off. Switching off empties the binding; switching on puts the desktop's default back.
class GSettingsScreenshotKeys : public ScreenshotKeys {
 public:
  std::optional<bool> enabled(const std::string& id) override;
  core::Result<bool> set_enabled(const std::vector<std::string>& ids, bool on) override;
};

}  // namespace kestrovia::platform
