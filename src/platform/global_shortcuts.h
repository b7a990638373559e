#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How the desktop hands the application its keys.
enum class ShortcutDelivery {
  KeyGrabs,        // the application grabs each combination itself (X11, the virtual desktop)
  Portal,          // the desktop's shortcut portal binds named actions; the desktop has the last word on the keys
  DesktopCommand,  // no facility: the desktop's own custom shortcuts run `kestrovia --shortcut ACTION`
};

// One action as a desktop that binds shortcuts by name shows it to the person.
struct NamedShortcut {
  std::string id;                        // the action id ("screen")
  std::string description;               // what the desktop's dialog and settings show ("Capture a Screen")
  std::optional<Accelerator> preferred;  // the keys the application would like; none when unbound
};

// The X server time of the key event whose handlers run on this thread now; 0 when the backend knows none
// (the desktop's portal, a virtual desktop). A window the key opens comes forward by it.
std::uint32_t key_event_time();

// Held by a backend while it calls the handlers of one key event that carries a time.
class KeyEventTime {
 public:
  explicit KeyEventTime(std::uint32_t time);
  ~KeyEventTime();
  KeyEventTime(const KeyEventTime&) = delete;
  KeyEventTime& operator=(const KeyEventTime&) = delete;

 private:
  std::uint32_t previous_;
};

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

  virtual ShortcutDelivery delivery() const { return ShortcutDelivery::KeyGrabs; }
  // The actions and the keys they would like. A desktop that binds shortcuts by name asks the person for the
  // whole set at once, and a grab then listens for the action whose keys it names; entries replace earlier
  // ones of the same id. Key grabs need no names.
  virtual void describe(const std::vector<NamedShortcut>& shortcuts) { (void)shortcuts; }
  // Whether the desktop has given the action `id` keys. Where the application grabs its keys itself, a grab
  // that succeeded is all there is to know; where the desktop's own shortcuts run the command, nothing tells.
  virtual bool keys_given(std::string_view id) const {
    (void)id;
    return true;
  }
};

}  // namespace kestrovia::platform
