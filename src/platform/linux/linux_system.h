#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/system.h"

namespace kestrovia::platform {

// Web addresses open in the user's default application through the desktop's opener (`xdg-open`, or
// $KESTROVIA_URL_OPENER), started on its own and never waited for: a browser that stays open must not hold
// the caller. The clipboard's text goes to `clipboard` (the window host keeps the real clipboard).
class LinuxSystem : public System {
 public:
  explicit LinuxSystem(std::shared_ptr<System> clipboard) : clipboard_(std::move(clipboard)) {}

  core::VoidResult open_url(const std::string& url) override;
  core::VoidResult clipboard_write_text(const std::string& text) override;
  // The file manager's own "show items" over the session bus when one answers, else the folder opened.
  core::VoidResult reveal_file(const std::filesystem::path& path) override;
  // Through `xdg-email` (or $KESTROVIA_MAIL_COMPOSER) when it is installed.
  bool can_compose_email() const override;
  core::VoidResult compose_email(const std::filesystem::path& attachment) override;

 private:
  std::shared_ptr<System> clipboard_;
};

// Starts `program` with `argument` as its one argument (no shell in between), detached: in a session of its
// own, never waited for by the caller. Io when it cannot be started.
core::VoidResult start_detached(const std::string& program, const std::string& argument);
core::VoidResult start_detached(const std::vector<std::string>& argv);

}  // namespace kestrovia::platform
