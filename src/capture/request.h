#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_decode.h"

// What the pages ask the recording engine to capture: rectangles, targets and recording requests, read
// from the pages' JSON with their defaults and refusals.
namespace kestrovia::capture {

// A rectangle in points. Each use says what it is relative to: a region is relative to its display's
// top-left corner; frames of displays and windows are in global screen space (origin at the main
// display's top-left corner, y growing downwards).
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const Rect&) const = default;
};

Json rect_json(const Rect& rect);
// null when there is none.
Json rect_json(const std::optional<Rect>& rect);

enum class TargetKind { Display, Window, Camera };

inline constexpr std::array<std::string_view, 3> kTargetKindNames{"display", "window", "camera"};

struct TargetRef {
  TargetKind kind = TargetKind::Display;
  std::uint32_t id = 0;              // a display's or a window's identifier; unused for the camera
  std::optional<Rect> region;        // display targets only, relative to the display
  bool include_own_windows = false;  // the application's registered windows stay in a display capture

  bool operator==(const TargetRef&) const = default;
};

struct RecordingRequest {
  std::string id;
  TargetRef target;
  std::uint32_t fps = 60;
  bool microphone = false;
  std::optional<std::string> microphone_id;  // none: the system's default input
  bool system_audio = false;
  bool shows_cursor = true;
  bool telemetry = true;
  bool keyboard_timing = false;
  bool standard = false;  // one pixel per point on a display whose scale is above 1

  bool operator==(const RecordingRequest&) const = default;
};

// The frame rate a request is recorded at: 0 is taken as 1 and anything above 120 as 120.
std::uint32_t effective_fps(std::uint32_t fps);

}  // namespace kestrovia::capture

template <>
struct kestrovia::core::EnumNames<kestrovia::capture::TargetKind> {
  static constexpr const auto& names = kestrovia::capture::kTargetKindNames;
};

// A kind is the text "display", "window" or "camera", or an object with exactly one of those keys whose
// value is null.
template <>
struct kestrovia::core::JsonDecode<kestrovia::capture::TargetKind> {
  static std::expected<kestrovia::capture::TargetKind, std::string> decode(const Json& v);
};

template <>
struct kestrovia::core::JsonDecode<kestrovia::capture::Rect> {
  static std::expected<kestrovia::capture::Rect, std::string> decode(const Json& v);
};

template <>
struct kestrovia::core::JsonDecode<kestrovia::capture::TargetRef> {
  static std::expected<kestrovia::capture::TargetRef, std::string> decode(const Json& v);
};

template <>
struct kestrovia::core::JsonDecode<kestrovia::capture::RecordingRequest> {
  static std::expected<kestrovia::capture::RecordingRequest, std::string> decode(const Json& v);
};
