#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/login_item.h"

namespace kestrovia::platform {

// The login item as an XDG autostart entry, "Kestrovia.desktop" in $XDG_CONFIG_HOME/autostart, whose Exec
// line starts the running program with "--background". The item is on while that entry exists and is not
// marked Hidden=true (the desktop's own way of switching an entry off).
class XdgAutostart : public LoginItem {
 public:
  static constexpr std::string_view kEntryName = "Kestrovia.desktop";

  // The autostart folder is looked up in the environment at every call ($XDG_CONFIG_HOME, else
  // $HOME/.config), so a process whose environment points at another home follows it.
  XdgAutostart();
  explicit XdgAutostart(std::filesystem::path autostart_folder);

  // The program the entry names; by default the running executable. Tests pretend to run from
  // elsewhere; an empty path makes program() fail.
  void set_program(std::optional<std::filesystem::path> program);

  core::Result<bool> is_enabled() override;
  core::VoidResult enable() override;
  core::VoidResult disable() override;
  std::filesystem::path entry_path() override;
  core::Result<std::filesystem::path> program() override;
  core::Result<std::string> check_text(const std::filesystem::path& program) override;

 private:
  std::optional<std::filesystem::path> folder_;
  std::mutex mutex_;
  std::optional<std::filesystem::path> program_;
};

// The Exec value that starts `program` with "--background", escaped for the desktop-entry format: the
// path quoted as one argument (with ", `, $ and \ escaped inside the quotes, % doubled), then the whole
// value escaped as a string value (\ doubled; newline, tab and carriage return written as \n, \t, \r).
// Fails for a path that is not UTF-8 or holds another control character.
core::Result<std::string> desktop_exec_value(const std::filesystem::path& program);

// The whole entry as enable() writes it.
core::Result<std::string> autostart_entry_text(const std::filesystem::path& program);

// Whether an entry's text switches it off: Hidden=true in its [Desktop Entry] group.
bool autostart_entry_hidden(std::string_view text);

}  // namespace kestrovia::platform
