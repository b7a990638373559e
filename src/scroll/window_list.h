#pragma once

#include <cstdint>
#include <vector>

#include "host/app.h"
#include "platform/screen.h"

// Which windows are on screen now, front to back, and where: the window under a scrolled area, under the
// pointer, or the one an outline follows. Safe from any thread; keeps no state.
namespace kestrovia::scroll {

struct OnscreenWindow {
  double x = 0;  // global points, y downwards
  double y = 0;
  double width = 0;
  double height = 0;
  std::uint32_t number = 0;  // the window's id, as capture targets name it
  std::int32_t layer = 0;    // 0 for ordinary application windows
  std::int32_t pid = 0;      // 0 when the owner is not known
  bool operator==(const OnscreenWindow&) const = default;
};

// The on-screen windows of one snapshot, in its order; a window without usable bounds is left out.
std::vector<OnscreenWindow> onscreen_windows(const platform::ShareableContent& content);

// The same from a fresh snapshot; empty when the system gives none. Never fails, never on the main thread.
std::vector<OnscreenWindow> list_onscreen_windows(host::App& app);

}  // namespace kestrovia::scroll
