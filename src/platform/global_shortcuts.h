#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace kestrovia::platform {

// A key combination as the desktop's key grabs take it: the modifiers and one key code of the UI Events
// standard ("KeyS", "Digit3", "F5", "Escape"). `super` is the key the combinations call "Cmd".
struct Accelerator {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string code;

  // The text in the order Ctrl, Alt, Shift, Cmd, then the code ("Ctrl+Alt+Cmd+KeyS").
  std::string text() const;
  bool operator==(const Accelerator&) const = default;
};

// The facility's own parser: modifier words (any case: ctrl, control, alt, option, shift, cmd, command,
// super, meta) and exactly one key code that the desktop can grab, joined by "+". Fails with a sentence
// naming what is wrong.
core::Result<Accelerator> parse_accelerator(std::string_view text);

// Whether the facility can listen for a key code (exact, case-sensitive).
bool key_code_known(std::string_view code);

// Keys the application hears whichever application is in front. The handler of a grab is called for each
// press (true) and release (false), on a thread of the backend's own; it must not call back into the
// backend. A key held down reports one press, however long it is held.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails with "taken by another program" when another program holds the combination.
  virtual core::VoidResult grab(const Accelerator& keys, std::function<void(bool pressed)> on_key) = 0;
  // Lets the combination go; nothing when it is not held.
  virtual void release(const Accelerator& keys) = 0;
};

}  // namespace kestrovia::platform
