#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The twelve shortcut actions and the text form of a key combination: parse, display and the table of
// defaults. Nothing here has state.
namespace kestrovia::shortcuts {

struct ShortcutAction {
  std::string_view id;
  std::string_view label;         // the action's name in sentences
  std::string_view default_keys;  // canonical
  bool while_recording = false;
};

// In table order: the eight always-on actions, then the four while-recording ones.
std::span<const ShortcutAction> shortcut_actions();
// Exact, case-sensitive.
const ShortcutAction* shortcut_action_named(std::string_view id);

struct ParsedKeys {
  std::string code;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool cmd = false;
  bool operator==(const ParsedKeys&) const = default;
};

inline constexpr std::string_view kAddAKey = "Add a key to the modifiers.";
inline constexpr std::string_view kOneKey = "A shortcut is one key with modifiers.";

// A `ParsedKeys`, or the refusal sentence.
std::variant<ParsedKeys, std::string> keys_parse(std::string_view text);
// The modifier glyphs in the order ⌃ ⌥ ⇧ ⌘, then one piece for the key; empty when the text does not parse.
std::vector<std::string> keys_glyphs(std::string_view text);
std::string keys_display(std::string_view text);
// "Ctrl", "Alt", "Shift", "Cmd" as present, then the code, joined with "+".
std::string keys_canonical(const ParsedKeys& keys);

}  // namespace kestrovia::shortcuts
