#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "host/app.h"
#include "page_api/display_frames.h"
#include "page_api/window_kind.h"

namespace kestrovia::page_api {

struct Frame {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Frame&) const = default;
};

// What the window factory asks of other subsystems around a new window. Each subsystem fills in its
// own member when it is set up; an empty member is simply not called.
struct WindowHooks {
  std::function<void(bool)> dock_show;
  std::function<void(const std::string& label)> fullscreen_panel_apply;
  std::function<std::optional<host::Position>()> tray_place;
  std::function<void()> tray_follow;
  std::function<void(const std::string& label)> hide_window_buttons;
  std::function<void(const std::string& label)> note_own_window;
  std::function<void()> bubble_refresh;
  // A window is gone: the camera bubble no longer counts it as setting up the camera.
  std::function<void(const std::string& label)> bubble_forget_window;
  std::function<void(WindowKind, const std::string& label)> apply_theme;
  // The accent script a new page starts with.
  std::function<std::string()> accent_script;
  // Stored places, read through the settings store; nullopt when absent or unreadable.
  std::function<std::optional<Frame>()> camera_window_frame;
  std::function<std::optional<host::Position>()> bubble_position;
  std::function<std::optional<Frame>(const std::string& display_name)> teleprompter_frame;
  // Where a new scroll preview goes when its query gives no frame: beside what the running scrolling
  // capture captures, clear of it and of its controls; none leaves the place to the window system.
  std::function<std::optional<host::Position>(host::Size size)> scroll_preview_place;
};

// A place for a window of `size` (points) that covers none of `avoid` (a captured window or area first,
// then the application's other windows beside it), fully inside one display's work area, 12 points clear:
// beside the first rectangle on its own display where there is room (right, below, left, above), else on
// another display (bottom centre, as the recording controls sit), else none. What is captured never
// shows the windows that control the capture this way, even where the system cannot leave them out.
std::optional<host::Position> place_clear_of(const std::vector<Frame>& avoid, host::Size size,
                                             const std::vector<DisplayFrame>& displays);

// The frame carried in a window's query ("x", "y", "w", "h"), or none.
std::optional<Frame> parse_frame_query(std::optional<std::string_view> query);

// Same path and same query (both absent, or both present and equal).
bool same_page(std::string_view a, std::string_view b);

Frame teleprompter_default_frame(const std::optional<Frame>& saved, const DisplayFrame& display);

// The page address for a kind and an optional query.
std::string page_address(WindowKind kind, const std::optional<std::string>& query);

// Opens the window of a kind under a label, or brings back the one already open there. Callable from
// any thread. Answers the label.
core::Result<std::string> open_window(host::App& app, WindowKind kind, const std::string& label,
                                      const std::optional<std::string>& query);

}  // namespace kestrovia::page_api
