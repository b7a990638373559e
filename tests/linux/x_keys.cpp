/*
 * Opens its own Xlib connection to the test's display, held in State from the constructor to the
 * destructor, and uses it to grab keys on the root window and to fake key presses through XTest.
 * The other methods assume ok() was true. A grab's refusal is learnt through an error handler that
 * sets a file-level variable while the grab is synced.
 */
#include "x_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kestrovia::linux_test {

namespace {

// Error code of the last X error seen during a grab; zero means none.
int refused = 0;

int note_error(Display*, XErrorEvent* e) {
  refused = e->error_code;
  return 0;
}

}  // namespace

struct XKeys::State {
  Display* display = nullptr;
};

XKeys::XKeys(const std::string& display) : s_(std::make_unique<State>()) {
  s_->display = XOpenDisplay(display.c_str());
}

XKeys::~XKeys() {
  if (s_->display) XCloseDisplay(s_->display);
}

bool XKeys::ok() const {
  return s_->display != nullptr;
}

bool XKeys::grab(const std::string& key, const std::vector<std::string>& modifiers) {
  unsigned mask = 0;
  for (const auto& m : modifiers) {
    if (m == "Control") mask |= ControlMask;
    if (m == "Shift") mask |= ShiftMask;
    if (m == "Mod1") mask |= Mod1Mask;
    if (m == "Mod4") mask |= Mod4Mask;
  }
  KeyCode code = XKeysymToKeycode(s_->display, XStringToKeysym(key.c_str()));
  // Flushes earlier requests first, so their errors are not counted against this grab.
  XSync(s_->display, False);
  auto* old = XSetErrorHandler(note_error);
  refused = 0;
  XGrabKey(s_->display, code, mask, DefaultRootWindow(s_->display), False, GrabModeAsync, GrabModeAsync);
  // X errors arrive asynchronously: this round trip makes a refused grab reach note_error before
  // the previous handler is put back.
  XSync(s_->display, False);
  XSetErrorHandler(old);
  return refused == 0;
}

void XKeys::type(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    XTestFakeKeyEvent(s_->display, XKeysymToKeycode(s_->display, XStringToKeysym(k.c_str())), True, CurrentTime);
  }
  // Releasing in reverse keeps modifiers held around the key: {"Control_L", "k"} presses Control,
  // k, then releases k, Control.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    XTestFakeKeyEvent(s_->display, XKeysymToKeycode(s_->display, XStringToKeysym(it->c_str())), False, CurrentTime);
  }
  XSync(s_->display, False);
}

void XKeys::tap(const std::string& key) {
  type({key});
}

}  // namespace kestrovia::linux_test
