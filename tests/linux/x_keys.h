#pragma once

#include <memory>
#include <string>
#include <vector>

// Keys on a test's X server: another program's key grab, and keys typed through XTest. Kept free of
// Xlib's headers (their macros clash with GoogleTest).
namespace kestrovia::linux_test {

class XKeys {
 public:
  explicit XKeys(const std::string& display);
  ~XKeys();
  bool ok() const;

  // Grabs the key (a keysym name such as "j") with the modifiers ("Control", "Shift", "Mod1", "Mod4") on
  // the root window, as another program would; false when the server refuses.
  bool grab(const std::string& key, const std::vector<std::string>& modifiers);
  // Presses the keys in order, then releases them in reverse order; each a keysym name ("Control_L", "k").
  void type(const std::vector<std::string>& keys);
  // Presses and releases one key ("Caps_Lock").
  void tap(const std::string& key);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kestrovia::linux_test
