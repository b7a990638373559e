/*
 * Holds the table of actions with their default combinations and converts combination text between
 * parsed, canonical, glyph and display forms. `keys_parse` splits on '+', trims each piece,
 * recognises modifier words in any case and takes exactly one other piece as the key, normalised
 * to Key and Digit codes. `keys_canonical` writes the modifiers in the fixed order Ctrl, Alt,
 * Shift, Cmd, so two spellings of one combination yield the same text. `keys_glyphs` re-parses
 * text into one symbol per modifier plus a key label, and `keys_display` joins them, trading
 * symbols for the desktop's words when it names its keys.
 */
#include "shortcuts/keys.h"

#include <array>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/desktop_words.h"

namespace kestrovia::shortcuts {

namespace {

// Ids are the key-map entries and the names the pages send; the defaults are already canonical, so
// a reset stores them unchanged.
constexpr std::array<ShortcutAction, 12> kActions = {{
    {"screen", "Capture a Screen", "Ctrl+Alt+Cmd+KeyS", false},
    {"area", "Capture an Area", "Ctrl+Alt+Cmd+KeyA", false},
    {"window", "Capture a Window", "Ctrl+Alt+Cmd+KeyW", false},
    {"all", "All-in-One Capture", "Ctrl+Alt+Cmd+KeyC", false},
    {"record", "Start or Stop Recording", "Ctrl+Alt+Cmd+KeyR", false},
    {"pause", "Pause or Resume Recording", "Ctrl+Alt+Cmd+KeyP", false},
    {"studio", "Open Studio", "Ctrl+Alt+Cmd+KeyO", false},
    {"recorder", "Open Recorder", "Ctrl+Shift+Cmd+KeyR", false},
    {"auto_scroll", "Auto-Scroll", "Ctrl+Shift+KeyS", true},
    {"draw_pen", "Draw with the Pen", "Ctrl+Shift+KeyA", true},
    {"draw_ellipse", "Draw an Ellipse", "Ctrl+Shift+KeyC", true},
    {"draw_rect", "Draw a Rectangle", "Ctrl+Shift+KeyR", true},
}};

struct Glyph {
  std::string_view code;
  std::string_view piece;
};

// Key codes not listed here are shown as their code text.
constexpr std::array<Glyph, 25> kGlyphs = {{
    {"Tab", "⇥"},         {"Enter", "↩"},        {"Escape", "⎋"},     {"Backspace", "⌫"}, {"Delete", "⌦"},
    {"Space", "Space"},   {"Minus", "-"},        {"Equal", "="},      {"Quote", "'"},     {"Comma", ","},
    {"Period", "."},      {"Slash", "/"},        {"ArrowUp", "↑"},    {"ArrowDown", "↓"}, {"ArrowLeft", "←"},
    {"ArrowRight", "→"},  {"Home", "↖"},         {"End", "↘"},        {"PageUp", "⇞"},    {"PageDown", "⇟"},
    {"BracketLeft", "["}, {"BracketRight", "]"}, {"Backslash", "\\"}, {"Semicolon", ";"}, {"Backquote", "`"},
}};

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// "q" becomes "KeyQ", "7" becomes "Digit7", "keyq" becomes "KeyQ" and "digit7" becomes "Digit7";
// any other piece is kept as typed.
std::string normalise_key(std::string_view piece) {
  if (piece.size() == 1 && ascii_upper(piece[0]) >= 'A' && ascii_upper(piece[0]) <= 'Z') {
    return std::string("Key") + ascii_upper(piece[0]);
  }
  if (piece.size() == 1 && piece[0] >= '0' && piece[0] <= '9') return std::string("Digit") + piece[0];
  if (piece.size() == 4 && iequals(piece.substr(0, 3), "Key")) return std::string("Key") + ascii_upper(piece[3]);
  if (piece.size() == 6 && iequals(piece.substr(0, 5), "Digit")) return std::string("Digit") + ascii_upper(piece[5]);
  return std::string(piece);
}

}  // namespace

std::span<const ShortcutAction> shortcut_actions() {
  return kActions;
}

const ShortcutAction* shortcut_action_named(std::string_view id) {
  for (const auto& a : kActions) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// "ctrl + shift + a" gives ctrl, shift and code "KeyA"; empty pieces are skipped; "A+B" is refused
// as two keys; "Ctrl+Shift" is refused as no key; a repeated modifier only sets its flag again.
std::variant<ParsedKeys, std::string> keys_parse(std::string_view text) {
  ParsedKeys out;
  bool have_key = false;
  size_t start = 0;
  while (true) {
    auto end = text.find('+', start);
    auto piece = common::trim_white_space(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) {
      auto word = ascii_lower(piece);
      if (word == "ctrl" || word == "control") {
        out.ctrl = true;
      } else if (word == "alt" || word == "option") {
        out.alt = true;
      } else if (word == "shift") {
        out.shift = true;
      } else if (word == "cmd" || word == "command" || word == "meta" || word == "super" || word == "win" ||
                 word == "windows") {
        out.cmd = true;
      } else {
        if (have_key) return std::string(kOneKey);
        out.code = normalise_key(piece);
        have_key = true;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!have_key) return std::string(kAddAKey);
  return out;
}

// Text that does not parse gives an empty list; "Ctrl+Alt+Cmd+KeyS" gives three modifier symbols
// then "S", and a Numpad code becomes "Keypad " plus its rest.
std::vector<std::string> keys_glyphs(std::string_view text) {
  auto parsed = keys_parse(text);
  const auto* keys = std::get_if<ParsedKeys>(&parsed);
  if (!keys) return {};
  std::vector<std::string> out;
  if (keys->ctrl) out.emplace_back("⌃");
  if (keys->alt) out.emplace_back("⌥");
  if (keys->shift) out.emplace_back("⇧");
  if (keys->cmd) out.emplace_back("⌘");
  const auto& code = keys->code;
  if (code.starts_with("Key")) {
    out.push_back(code.substr(3));
  } else if (code.starts_with("Digit")) {
    out.push_back(code.substr(5));
  } else if (code.starts_with("Numpad")) {
    out.push_back("Keypad " + code.substr(6));
  } else {
    std::string piece = code;
    for (const auto& g : kGlyphs) {
      if (g.code == code) piece = std::string(g.piece);
    }
    out.push_back(std::move(piece));
  }
  return out;
}

namespace {

// A desktop that names its keys reads the glyphs as the names printed on the keys, as the pages show them.
constexpr std::array<Glyph, 13> kKeyNames = {{
    {"Tab", "⇥"},
    {"Enter", "↩"},
    {"Esc", "⎋"},
    {"Backspace", "⌫"},
    {"Delete", "⌦"},
    {"Up", "↑"},
    {"Down", "↓"},
    {"Left", "←"},
    {"Right", "→"},
    {"Home", "↖"},
    {"End", "↘"},
    {"Page Up", "⇞"},
    {"Page Down", "⇟"},
}};

// Modifier symbols become the desktop's word with a trailing "+", named glyphs turn back into key
// names, and anything else stays as it is.
std::string key_name(const std::string& piece, const platform::DesktopWords& w) {
  if (piece == "⌃") return fmt::format("{}+", w.ctrl);
  if (piece == "⌥") return fmt::format("{}+", w.alt);
  if (piece == "⇧") return fmt::format("{}+", w.shift);
  if (piece == "⌘") return fmt::format("{}+", w.cmd);
  for (const auto& k : kKeyNames) {
    if (k.piece == piece) return std::string(k.code);
  }
  return piece;
}

}  // namespace

std::string keys_display(std::string_view text) {
  const auto& words = platform::desktop_words();
  std::string out;
  // Without key names the glyphs are joined with no separator between them.
  for (const auto& piece : keys_glyphs(text)) out += words.key_names ? key_name(piece, words) : piece;
  return out;
}

// A parse of "shift+cmd+q" gives "Shift+Cmd+KeyQ", the form stored and compared everywhere.
std::string keys_canonical(const ParsedKeys& keys) {
  std::string out;
  if (keys.ctrl) out += "Ctrl+";
  if (keys.alt) out += "Alt+";
  if (keys.shift) out += "Shift+";
  if (keys.cmd) out += "Cmd+";
  return out + keys.code;
}

}  // namespace kestrovia::shortcuts
