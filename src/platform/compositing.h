#pragma once

#include <atomic>

namespace kestrovia::platform {

// Whether a compositing manager runs on the desktop's screen (on X11: some client owns the
// _NET_WM_CM_S<screen> selection). Translucent windows are blended only while one runs; without one, a
// window's clear pixels reach the screen, and any picture taken of it, as black. The window host follows
// the manager's start and stop and writes it here; whatever captures the screen reads it. False until a
// window host has looked (the headless host never does: nothing of it reaches a screen).
class Compositing {
 public:
  static bool active() { return state().load(std::memory_order_acquire); }
  static void set_active(bool running) { state().store(running, std::memory_order_release); }

 private:
  static std::atomic<bool>& state() {
    static std::atomic<bool> running{false};
    return running;
  }
};

}  // namespace kestrovia::platform
