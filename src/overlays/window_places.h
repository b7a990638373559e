#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"

// Where the camera bubble, the camera window and the teleprompter were last left, as their pages keep it
// in the settings store. The window factory reads these places when it builds those windows again; a
// place that is absent, incomplete, not numeric or not finite counts as no place, and the window opens at
// its default.
namespace kestrovia::overlays {

inline constexpr std::string_view kCameraBubbleKey = "kestrovia_camera_bubble";
inline constexpr std::string_view kCameraWindowKey = "kestrovia_camera_window";
inline constexpr std::string_view kTeleprompterFramesKey = "kestrovia_teleprompter_frames";

// A window place in global logical points: {x, y} for the bubble, {x, y, width, height} for the others.
struct SavedPoint {
  double x = 0, y = 0;
  bool operator==(const SavedPoint&) const = default;
};

struct SavedFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const SavedFrame&) const = default;
};

// The store's answer for one key (an object holding the key and its value, or "{}" when the key is not
// stored); nullopt when the store is not open yet or cannot answer.
std::optional<std::string> load_stored_place(host::App& app, std::string_view key);
// The same for the bubble's key.
std::optional<std::string> load_bubble_state(host::App& app);

// Each reads the store's answer for its own key.
std::optional<SavedPoint> bubble_position_load(std::string_view text);
std::optional<SavedFrame> camera_window_frame_load(std::string_view text);
// By display name. An entry that is not a usable frame is left out; the other displays keep theirs.
std::map<std::string, SavedFrame> teleprompter_frames_load(std::string_view text);

}  // namespace kestrovia::overlays
