/*
 * Parses key-combination text into an Accelerator, decides which key codes can be listened for,
 * and renders an Accelerator back as text. Modifier words are matched in any case, while key codes
 * must match exactly. Each thread also keeps the time of the key event it is handling: a
 * KeyEventTime sets it and puts the earlier value back when it is destroyed, so key_event_time
 * reads whatever the innermost holder on that thread set.
 */
#include "platform/global_shortcuts.h"

#include <array>

#include <fmt/format.h>

#include "core/numbers.h"

namespace kestrovia::platform {

namespace {

// Fixed names only; letters, digits, numpad digits and F1 to F24 are matched by pattern in
// key_code_known.
constexpr std::array kNamedCodes = {
    "Space",       "Tab",           "Enter",          "Escape",         "Backspace",    "Delete",        "Insert",
    "ArrowUp",     "ArrowDown",     "ArrowLeft",      "ArrowRight",     "Home",         "End",           "PageUp",
    "PageDown",    "Minus",         "Equal",          "BracketLeft",    "BracketRight", "Backslash",     "Semicolon",
    "Quote",       "Backquote",     "Comma",          "Period",         "Slash",        "PrintScreen",   "Pause",
    "ScrollLock",  "NumpadAdd",     "NumpadSubtract", "NumpadMultiply", "NumpadDivide", "NumpadDecimal", "NumpadEnter",
    "NumpadEqual", "IntlBackslash", "ContextMenu",
};

// Only A to Z change, so UTF-8 bytes pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One value per thread, 0 while no KeyEventTime lives on it.
thread_local std::uint32_t current_key_time = 0;

}  // namespace

std::uint32_t key_event_time() {
  return current_key_time;
}

// Saving the earlier value lets nested holders unwind in order.
KeyEventTime::KeyEventTime(std::uint32_t time) : previous_(current_key_time) {
  current_key_time = time;
}

KeyEventTime::~KeyEventTime() {
  current_key_time = previous_;
}

std::string Accelerator::text() const {
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  // Written as "Cmd", which parse_accelerator reads back as super.
  if (super) out += "Cmd+";
  return out + code;
}

bool key_code_known(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return true;
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return true;
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') return true;
  // A leading zero is refused: "F12" passes, while "F05", "F0" and "F25" fail. A bare "F" falls
  // through to the named list and is not found.
  if (code.size() >= 2 && code.front() == 'F' && all_digits(code.substr(1))) {
    auto n = core::parse_integer<int>(code.substr(1));
    return n && *n >= 1 && *n <= 24 && code[1] != '0';
  }
  for (const char* named : kNamedCodes) {
    if (code == named) return true;
  }
  return false;
}

core::Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator out;
  bool have_key = false;
  size_t start = 0;
  // Splits on '+'. Empty pieces, such as those in "Ctrl++KeyS" or from a leading or trailing '+',
  // are skipped.
  while (start <= text.size()) {
    auto end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = trim(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) {
      if (end == text.size()) break;
      continue;
    }
    // Only modifier words are lowercased; the key piece stays as written, so "keys" fails where
    // "KeyS" passes.
    auto word = ascii_lower(piece);
    if (word == "ctrl" || word == "control") {
      out.ctrl = true;
    } else if (word == "alt" || word == "option") {
      out.alt = true;
    } else if (word == "shift") {
      out.shift = true;
    } else if (word == "cmd" || word == "command" || word == "super" || word == "meta") {
      out.super = true;
    } else {
      // A second key fails even when it repeats the first, as in "KeyA+KeyA". A repeated modifier
      // only sets its flag again.
      if (have_key) return core::fail(core::AppError::shell(fmt::format("more than one key in {}", text)));
      if (!key_code_known(piece)) return core::fail(core::AppError::shell(fmt::format("unknown key code {}", piece)));
      out.code = std::string(piece);
      have_key = true;
    }
    if (end == text.size()) break;
  }
  // Empty text, or text made only of modifiers, ends here.
  if (!have_key) return core::fail(core::AppError::shell(fmt::format("no key in {}", text)));
  return out;
}

}  // namespace kestrovia::platform
