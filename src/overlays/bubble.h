#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "capture/targets.h"
#include "host/app.h"

// The camera bubble's native half: whether the bubble is wanted now, the refresh that tells every page and
// opens the bubble window, the windows that are setting up the camera, and the bubble's move onto the
// recorded display and back.
namespace kestrovia::overlays {

inline constexpr std::string_view kBubbleLog = "kestrovia_lib::bubble";

struct CameraBubble {
  std::mutex setting_up_mutex;
  std::set<std::string> setting_up;  // labels of windows setting up the camera

  std::mutex return_mutex;
  std::optional<host::Position> return_place;  // where the bubble stood before a recording moved it

  // The assistant's recording claim: true when the recording it is starting or running (without the
  // camera) must not show the bubble. Filled in by the assistant bridge; unset, it never suppresses.
  std::function<bool(host::App&)> assistant_suppresses = [](host::App&) { return false; };
};

// The value of `flow` in a window URL's query, read as form data after any leading question marks.
std::optional<std::string> url_query_value(std::string_view url, std::string_view key);

bool camera_bubble_wanted(host::App& app);
void bubble_refresh(host::App& app);
void bubble_setting_up(host::App& app, const std::string& label, bool open);
// The window is gone: it no longer counts as setting up the camera.
void bubble_forget_window(host::App& app, const std::string& label);
// Moves the open bubble onto the display that shows the recorded target, remembering where it stood.
void bubble_bring_to_display(host::App& app, capture::TargetKind kind, std::uint32_t id);
void bubble_put_back(host::App& app);

core::VoidResult bubble_setup(host::App& app);

}  // namespace kestrovia::overlays
