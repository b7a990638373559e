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
  // Writes the entry afresh, naming program() with "--background".
  virtual core::VoidResult enable() = 0;
  virtual core::VoidResult disable() = 0;
  // Where the entry lives; empty when there is no place for it (no home folder).
  virtual std::filesystem::path entry_path() = 0;
  // The running program, resolved (links and relative parts), as the entry names it.
  virtual core::Result<std::filesystem::path> program() = 0;
  // The text that an entry starting `program` with "--background" contains, exactly as enable() writes
  // it; finding it in the entry proves that the entry names that program. Fails when the path cannot be
  // written in the entry's format at all.
  virtual core::Result<std::string> check_text(const std::filesystem::path& program) = 0;
};

}  // namespace kestrovia::platform
