#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "host/app.h"
#include "services/store.h"

// The capture preferences: one store value that the pages write whole and the native side only reads,
// each reader through a view of its own that picks out one field and ignores the rest. The views here
// answer the camera bubble's questions: is the camera on, is the kind "recording", is the mode "camera".
// Each answer is false whenever its own field cannot be read, and a field that one view cannot read
// never spoils another view.
namespace kestrovia::capture {

inline constexpr std::string_view kCapturePrefsKey = "kestrovia_capture_prefs";

struct Camera {
  std::optional<bool> on;
};

namespace camera_view {
struct Prefs {
  std::optional<Camera> camera;
};
}  // namespace camera_view

namespace kind_view {
struct Prefs {
  std::optional<std::string> kind;
};
}  // namespace kind_view

namespace mode_view {
struct Prefs {
  std::optional<std::string> mode;
};
}  // namespace mode_view

// Each reads the store's answer for the preferences (an object holding the key with its value, or an
// empty object) into its view; nullopt when the text does not read as that view: not one JSON object,
// the key or the view's field given twice, or a value of the wrong type on the view's path. Absent and
// null fields read as none.
std::optional<services::Stored<camera_view::Prefs>> read_camera_view(std::string_view text);
std::optional<services::Stored<kind_view::Prefs>> read_kind_view(std::string_view text);
std::optional<services::Stored<mode_view::Prefs>> read_mode_view(std::string_view text);

// The answers, from the store's answer or its failure.
bool capture_prefs_camera_on(const core::Result<std::string>& text);
bool capture_prefs_kind_is_recording(const core::Result<std::string>& text);
bool capture_prefs_mode_is_camera(const core::Result<std::string>& text);

// The store's answer for the preferences, read once for all three answers. Fails when the store is not
// registered yet or cannot answer.
core::Result<std::string> capture_prefs_text(host::App& app);

}  // namespace kestrovia::capture
