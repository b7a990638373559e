#pragma once

#include <string>

#include "core/app_error.h"

namespace kestrovia::platform {

// Opening web addresses with the user's default application, and the clipboard's text.
class System {
 public:
  virtual ~System() = default;
  virtual core::VoidResult open_url(const std::string& url) = 0;
  virtual core::VoidResult clipboard_write_text(const std::string& text) = 0;
};

}  // namespace kestrovia::platform
