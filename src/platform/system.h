#pragma once

#include <filesystem>
#include <string>

#include "core/app_error.h"
#include "core/file_url.h"

namespace kestrovia::platform {

// Opening web addresses with the user's default application, and the clipboard's text.
class System {
 public:
  virtual ~System() = default;
  virtual core::VoidResult open_url(const std::string& url) = 0;
  virtual core::VoidResult clipboard_write_text(const std::string& text) = 0;
  // Shows one file selected in the file manager. Where the desktop offers nothing better, its folder is
  // opened with the URL opener.
  virtual core::VoidResult reveal_file(const std::filesystem::path& path) {
    return open_url(core::file_url(path.parent_path()));
  }
  // A new e-mail in the user's mail program with the file attached; only where the desktop has one.
  virtual bool can_compose_email() const { return false; }
  virtual core::VoidResult compose_email(const std::filesystem::path&) {
    return core::fail(core::AppError::unsupported("no mail program on this desktop"));
  }
};

}  // namespace kestrovia::platform
