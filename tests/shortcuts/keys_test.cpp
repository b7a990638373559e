// The text form of key combinations: parsing, display pieces and the check that makes them canonical.

#include <gtest/gtest.h>

#include "platform/global_shortcuts.h"
#include "shortcuts/keys.h"

namespace kestrovia::shortcuts {
namespace {

// Each case gives the key name and then four flags; from the cases they read Ctrl, Alt, Shift,
// Cmd. The cases show modifier aliases (control, option, win, meta), letters and digits becoming
// KeyX and DigitN, empty segments and non-ASCII spaces skipped, a repeated modifier accepted, and
// a modifier written after the key.
TEST(KeysParse, ReadsModifiersAnywhereAndNormalisesTheKey) {
  struct Case {
    const char* text;
    ParsedKeys want;
  };
  const Case cases[] = {
      {"ctrl + alt + cmd + s", {"KeyS", true, true, false, true}},
      {"Cmd+shift+keya", {"KeyA", false, false, true, true}},
      {"Ctrl++KeyA", {"KeyA", true, false, false, false}},
      {"S+Control", {"KeyS", true, false, false, false}},
      {"option+7", {"Digit7", false, true, false, false}},
      {"win+digit5", {"Digit5", false, false, false, true}},
      {"Ctrl+space", {"space", true, false, false, false}},
      {"\u00a0Shift\u2003+F5", {"F5", false, false, true, false}},
      {"Meta+Ctrl+Ctrl+ArrowUp", {"ArrowUp", true, false, false, true}},
  };
  for (const auto& c : cases) {
    auto parsed = keys_parse(c.text);
    // When parsing fails the variant holds the refusal sentence instead, which the failure message
    // prints.
    ASSERT_TRUE(std::holds_alternative<ParsedKeys>(parsed)) << c.text << ": " << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<ParsedKeys>(parsed), c.want) << c.text;
  }
  // The canonical text orders modifiers Ctrl, Alt, Shift, Cmd, whatever order they were typed in.
  EXPECT_EQ(keys_canonical(std::get<ParsedKeys>(keys_parse("Cmd+shift+keya"))), "Shift+Cmd+KeyA");
}

TEST(KeysParse, RefusesNoKeyAndTwoKeys) {
  // "shift" is read as a modifier, so it counts as a text with no key, like the empty and
  // all-modifier texts.
  for (const char* text : {"", "Ctrl+Alt", " + ", "shift"}) {
    EXPECT_EQ(std::get<std::string>(keys_parse(text)), "Add a key to the modifiers.") << text;
  }
  EXPECT_EQ(std::get<std::string>(keys_parse("Ctrl+A+B")), "A shortcut is one key with modifiers.");
}

TEST(KeysDisplay, GlyphsFollowTheModifierOrderThenTheKey) {
  struct Case {
    const char* text;
    const char* display;
  };
  // Glyphs come out in ⌃⌥⇧⌘ order whatever the input order; some keys get a symbol or a name
  // (Escape, Numpad7, Backslash, Backquote), others such as PrintScreen or a lower-case "space"
  // print as written, and a text that does not parse displays as "".
  const Case cases[] = {
      {"ctrl+alt+cmd+s", "⌃⌥⌘S"},
      {"Shift+Cmd+Digit3", "⇧⌘3"},
      {"Ctrl+Shift+Numpad7", "⌃⇧Keypad 7"},
      {"Alt+Cmd+Escape", "⌥⌘⎋"},
      {"Cmd+Space", "⌘Space"},
      {"Ctrl+space", "⌃space"},
      {"Cmd+Backslash", "⌘\\"},
      {"Cmd+Backquote", "⌘`"},
      {"Ctrl+PrintScreen", "⌃PrintScreen"},
      {"Cmd+Shift+Ctrl+Alt+F5", "⌃⌥⇧⌘F5"},
      {"Ctrl+A+B", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_display(c.text), c.display) << c.text;
  // One piece per modifier followed by one for the key; a text with no key gives no pieces at all.
  EXPECT_EQ(keys_glyphs("Ctrl+Alt+Cmd+KeyS"), (std::vector<std::string>{"⌃", "⌥", "⌘", "S"}));
  EXPECT_TRUE(keys_glyphs("Ctrl+Alt").empty());
}

TEST(ShortcutActions, TableHoldsTwelveDistinctDefaults) {
  auto actions = shortcut_actions();
  ASSERT_EQ(actions.size(), 12u);
  for (size_t i = 0; i < actions.size(); ++i) {
    // The first eight actions are always on and the last four count only while recording, which is
    // why eight grabs stay registered outside a recording.
    EXPECT_EQ(actions[i].while_recording, i >= 8) << actions[i].id;
    // Compares every pair once, 66 comparisons for twelve actions.
    for (size_t j = i + 1; j < actions.size(); ++j) EXPECT_NE(actions[i].default_keys, actions[j].default_keys);
    // Every default is canonical and one the key grabs can listen for.
    auto parsed = keys_parse(actions[i].default_keys);
    EXPECT_EQ(keys_canonical(std::get<ParsedKeys>(parsed)), actions[i].default_keys);
    // The grab parser refuses some texts keys_parse accepts, so each default has to pass both.
    EXPECT_TRUE(platform::parse_accelerator(actions[i].default_keys)) << actions[i].default_keys;
  }
  EXPECT_EQ(shortcut_action_named("draw_pen")->label, "Draw with the Pen");
  EXPECT_EQ(shortcut_action_named("Screen"), nullptr);
}

TEST(Accelerators, TheFacilityParserKnowsOnlyKeysItCanGrab) {
  auto parsed = platform::parse_accelerator("super+shift+Digit3");
  ASSERT_TRUE(parsed);
  // "super" is read as Cmd, and text() gives the same canonical order as keys_canonical.
  EXPECT_EQ(parsed->text(), "Shift+Cmd+Digit3");
  EXPECT_EQ(platform::parse_accelerator("Escape")->text(), "Escape");
  // "Ctrl+space" parses in keys_parse but is refused here; F0, F25 and function numbers too large
  // for an int are refused, as are a lone modifier and two keys.
  for (const char* text : {"Ctrl+space", "Ctrl+Foo", "Ctrl+F0", "Ctrl+F25", "Ctrl+F2147483648", "F99999999999", "Ctrl",
                           "Ctrl+KeyA+KeyB"}) {
    EXPECT_FALSE(platform::parse_accelerator(text)) << text;
  }
}

}  // namespace
}  // namespace kestrovia::shortcuts
