/*
 * Builds and reads XDG autostart entries. desktop_exec_value rejects paths that are not UTF-8 or
 * hold control characters, then escapes the path twice: as a quoted Exec argument, then as a
 * desktop-file string value. autostart_entry_text wraps that in a minimal entry. XdgAutostart
 * resolves the entry path and the program at every call, writes the entry atomically on enable and
 * removes it on disable. is_enabled reads Hidden=true out of the entry's text.
 */
#include "platform/linux/login_item.h"

#include <cerrno>
#include <sstream>

#include "core/fs.h"
#include "core/paths.h"

namespace kestrovia::platform {

namespace {

// Whole UTF-8 sequences only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  // The lead byte gives the count of continuation bytes and the payload bits they extend; ASCII
  // bytes pass alone.
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence's last byte sits at i + extra and must fall inside the string: at size 2, a
    // three-byte lead at i = 0 fails because 2 >= 2.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point per length rejects overlong forms; C0 80 decodes to 0 with one
    // continuation byte, below 0x80, so it fails.
    constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Trailing \r is stripped as well, so entries with CRLF line ends compare equal; an all-blank line
// gives an empty string.
std::string trimmed(std::string_view s) {
  auto begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(" \t\r");
  return std::string(s.substr(begin, end - begin + 1));
}

}  // namespace

core::Result<std::string> desktop_exec_value(const std::filesystem::path& program) {
  const std::string& path = program.native();
  if (!valid_utf8(path)) {
    return core::fail(core::AppError::invalid(fmt::format(
        "the program path {} is not UTF-8 text and cannot be named in an autostart entry", program.string())));
  }
  // Inside double quotes of an Exec argument.
  std::string quoted = "\"";
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    // Newline, tab and carriage return pass this check and are written as escapes by the second
    // pass; every other byte below 0x20, and DEL, fails.
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7F) {
      return core::fail(core::AppError::invalid(
          fmt::format("the program path {} holds a control character and cannot be named in an autostart entry",
                      core::dump_json(Json(path)))));
    }
    // Traced for /opt/a$b: this pass gives "/opt/a\$b" --background with the quotes, and the
    // second pass doubles the backslash, so the file holds "/opt/a\\$b" --background.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" --background";
  // Then as a string value of the file format, where the backslash is the escape character.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

core::Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
  auto exec = desktop_exec_value(program);
  if (!exec) return core::fail(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n",
      core::kProductName, *exec);
}

bool autostart_entry_hidden(std::string_view text) {
  bool in_entry = false;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string t = trimmed(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[') {
      // Only the exact [Desktop Entry] header opens the group; any other header closes it, so
      // Hidden in other groups is ignored.
      in_entry = t == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Key and value are trimmed around the first =, so "Hidden = true" counts, but the value must
    // be exactly true.
    if (trimmed(std::string_view(t).substr(0, eq)) == "Hidden" &&
        trimmed(std::string_view(t).substr(eq + 1)) == "true") {
      return true;
    }
  }
  return false;
}

XdgAutostart::XdgAutostart() = default;

XdgAutostart::XdgAutostart(std::filesystem::path autostart_folder) : folder_(std::move(autostart_folder)) {}

void XdgAutostart::set_program(std::optional<std::filesystem::path> program) {
  std::lock_guard lock(mutex_);
  program_ = std::move(program);
}

std::filesystem::path XdgAutostart::entry_path() {
  // A folder given at construction is fixed; otherwise it is derived anew each call. An empty
  // result makes is_enabled answer false, enable fail and disable do nothing.
  std::filesystem::path folder = folder_ ? *folder_ : core::Paths::from_environment().config_dir / "autostart";
  if (folder.empty()) return {};
  return folder / kEntryName;
}

core::Result<std::filesystem::path> XdgAutostart::program() {
  std::optional<std::filesystem::path> chosen;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, which is released before any filesystem work.
    chosen = program_;
  }
  std::error_code ec;
  // Only read_symlink sets ec; a chosen path leaves it clear, and an empty chosen path fails as
  // ENOENT below.
  std::filesystem::path exe = chosen ? *chosen : std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(core::AppError::io(ec));
  if (exe.empty()) return core::fail(core::AppError::io_errno(ENOENT));
  // canonical needs the file to exist and resolves every symlink, so the entry names the real
  // executable.
  auto resolved = std::filesystem::canonical(exe, ec);
  if (ec) return core::fail(core::AppError::io(ec));
  return resolved;
}

core::Result<std::string> XdgAutostart::check_text(const std::filesystem::path& program) {
  auto exec = desktop_exec_value(program);
  if (!exec) return core::fail(exec.error());
  // The whole line: a longer Exec line (another argument after "--background") must not pass.
  return "\nExec=" + *exec + "\n";
}

core::Result<bool> XdgAutostart::is_enabled() {
  auto entry = entry_path();
  if (entry.empty()) return false;
  std::error_code ec;
  // The error code separates an unreadable folder, reported as io, from a plain absent entry.
  if (!std::filesystem::exists(entry, ec)) {
    if (ec) return core::fail(core::AppError::io(ec));
    return false;
  }
  auto text = core::read_file(entry);
  if (!text) return core::fail(text.error());
  return !autostart_entry_hidden(*text);
}

core::VoidResult XdgAutostart::enable() {
  auto entry = entry_path();
  if (entry.empty()) return core::fail(core::AppError::io("no folder for the autostart entry"));
  auto exe = program();
  if (!exe) return core::fail(exe.error());
  auto text = autostart_entry_text(*exe);
  if (!text) return core::fail(text.error());
  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return core::fail(core::AppError::io(ec));
  // Written atomically with mode 0644, so a reader never sees a half-written entry.
  return core::write_file_atomic(entry, *text, 0644);
}

core::VoidResult XdgAutostart::disable() {
  auto entry = entry_path();
  if (entry.empty()) return {};
  std::error_code ec;
  std::filesystem::remove(entry, ec);
  if (ec) return core::fail(core::AppError::io(ec));
  return {};
}

}  // namespace kestrovia::platform
