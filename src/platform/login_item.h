#pragma once

#include <filesystem>
#include <string>

#include "core/app_error.h"

namespace kestrovia::platform {

// Starting the application when the user logs in, with "--background".
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual core::Result<bool> is_enabled() = 0;
  // Writes the entry afresh, naming the running program.
  virtual core::VoidResult enable() = 0;
  virtual core::VoidResult disable() = 0;
  // Where the entry lives, for the check that it names the running copy.
  virtual std::filesystem::path entry_path() = 0;
};

}  // namespace kestrovia::platform
