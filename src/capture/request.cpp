/*
 * Turns rectangles into JSON, bounds frame rates, and reads targets and recording requests from
 * the pages' JSON. Each decoder reads required keys through JsonObjectReader and keys with
 * defaults through `present`, which refuses a null. The reader's error is reported before one from
 * `present`, and after any error the later keys are not read, so the first problem found is the
 * one returned.
 */
#include "capture/request.h"

#include <algorithm>

namespace kestrovia::capture {

Json rect_json(const Rect& rect) {
  Json j = Json::object();
  j["x"] = rect.x;
  j["y"] = rect.y;
  j["width"] = rect.width;
  j["height"] = rect.height;
  return j;
}

Json rect_json(const std::optional<Rect>& rect) {
  return rect ? rect_json(*rect) : Json(nullptr);
}

std::uint32_t effective_fps(std::uint32_t fps) {
  // Worked example: 0 becomes 1, 240 becomes 120, and 30 stays 30.
  return std::clamp<std::uint32_t>(fps, 1, 120);
}

}  // namespace kestrovia::capture

namespace kestrovia::core {

namespace {

using capture::RecordingRequest;
using capture::Rect;
using capture::TargetKind;
using capture::TargetRef;

// A key that may be absent, but when present must hold a value of its type: unlike the reader's
// `optional`, null is refused (only the fields that allow null read through `optional`).
template <class T>
std::optional<T> present(const Json& object, JsonObjectReader& reader, std::string_view key, std::string& error) {
  // After a reader or earlier `present` error the key is skipped, so the first error stays the one
  // reported.
  if (!reader.ok() || !error.empty()) return std::nullopt;
  auto it = object.find(key);
  // An absent key gives nullopt and the caller's default applies; a present key, null included,
  // must decode as T.
  if (it == object.end()) return std::nullopt;
  auto x = JsonDecode<T>::decode(*it);
  if (!x) {
    error = x.error();
    return std::nullopt;
  }
  return std::move(*x);
}

}  // namespace

std::expected<TargetKind, std::string> JsonDecode<TargetKind>::decode(const Json& v) {
  auto find = [](const std::string& name) -> std::expected<TargetKind, std::string> {
    if (auto kind = enum_from_name<TargetKind>(name)) return *kind;
    return std::unexpected(unknown_variant<TargetKind>(name));
  };
  // The text form is the kind's name, such as "window"; the object form is a map like {"window":
  // null}, and {"window": 1} is refused.
  if (v.is_string()) return find(v.get<std::string>());
  if (v.is_object() && v.size() == 1) {
    auto it = v.begin();
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
    return find(it.key());
  }
  return std::unexpected(invalid_type(v, "a string or a map with one key"));
}

std::expected<Rect, std::string> JsonDecode<Rect>::decode(const Json& v) {
  JsonObjectReader r(v, "Rect");
  Rect rect;
  rect.x = r.required<double>("x");
  rect.y = r.required<double>("y");
  rect.width = r.required<double>("width");
  rect.height = r.required<double>("height");
  // All four coordinates are required; a missing or mistyped one fails the whole rectangle.
  if (!r.ok()) return std::unexpected(r.error());
  return rect;
}

std::expected<TargetRef, std::string> JsonDecode<TargetRef>::decode(const Json& v) {
  JsonObjectReader r(v, "TargetRef");
  std::string error;
  TargetRef t;
  t.kind = r.required<TargetKind>("kind");
  t.id = r.required<std::uint32_t>("id");
  t.region = r.optional<Rect>("region");
  // includeOwnWindows defaults to false and is read only when the required fields were read.
  if (r.ok()) t.include_own_windows = present<bool>(v, r, "includeOwnWindows", error).value_or(false);
  if (!r.ok()) return std::unexpected(r.error());
  if (!error.empty()) return std::unexpected(error);
  return t;
}

std::expected<RecordingRequest, std::string> JsonDecode<RecordingRequest>::decode(const Json& v) {
  JsonObjectReader r(v, "RecordingRequest");
  std::string error;
  RecordingRequest q;
  q.id = r.required<std::string>("id");
  q.target = r.required<TargetRef>("target");
  // Returning here keeps a broken id or target from being hidden behind errors in the optional
  // keys.
  if (!r.ok()) return std::unexpected(r.error());
  // The frame rate is kept as given, with 60 when absent; effective_fps bounds it later.
  q.fps = present<std::uint32_t>(v, r, "fps", error).value_or(60);
  q.microphone = present<bool>(v, r, "microphone", error).value_or(false);
  // microphoneId goes through the reader's optional, so null is accepted there and means no chosen
  // input.
  if (error.empty()) q.microphone_id = r.optional<std::string>("microphoneId");
  q.system_audio = present<bool>(v, r, "systemAudio", error).value_or(false);
  q.shows_cursor = present<bool>(v, r, "showsCursor", error).value_or(true);
  q.telemetry = present<bool>(v, r, "telemetry", error).value_or(true);
  q.keyboard_timing = present<bool>(v, r, "keyboardTiming", error).value_or(false);
  q.standard = present<bool>(v, r, "standard", error).value_or(false);
  // Reader errors come first, then the first error from `present`.
  if (!r.ok()) return std::unexpected(r.error());
  if (!error.empty()) return std::unexpected(error);
  return q;
}

}  // namespace kestrovia::core
