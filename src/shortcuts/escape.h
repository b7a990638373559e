#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "host/app.h"

// The Escape key, shared by the tools that end on it: the first claim registers it as a global shortcut,
// the last release lets it go, and one handler ends whatever of them runs.
namespace kestrovia::shortcuts {

enum EscapeHolder : std::uint8_t {
  kEscapeAutoScroll = 1,
  kEscapeDrawing = 2,
  kEscapeScrollCapture = 4,
};

// Managed state, registered at start-up.
struct EscapeHolders {
  std::mutex mutex;
  std::uint8_t holders = 0;
  // The recording countdown holds Escape for itself, outside the holder bits: while it does, a press only
  // cancels the countdown.
  std::function<void()> countdown;
};

void escape_hold(host::App& app, std::uint8_t holder);
void escape_release(host::App& app, std::uint8_t holder);
void escape_on_event(host::App& app, bool pressed);

// The countdown's claim: `on_press` runs on the main thread at each press until the release.
void escape_hold_countdown(host::App& app, std::function<void()> on_press);
void escape_release_countdown(host::App& app);

}  // namespace kestrovia::shortcuts
