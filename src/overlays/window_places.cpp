/*
 * Reads the places of the overlay windows out of the store's answers. load_stored_place fetches
 * the answer text for one key; each *_load function then picks that key's member with stored_value
 * and builds a point or frame only when every field is a finite number. A caller first loads the
 * text for a key, then hands it to the matching decoder.
 */
#include "overlays/window_places.h"

#include <cmath>
#include <vector>

#include "core/json_raw.h"
#include "services/store.h"

namespace kestrovia::overlays {

namespace {

// The value stored under `key` in the store's answer; nullopt when it is absent, null or does not read.
std::optional<Json> stored_value(std::string_view text, std::string_view key) {
  // An answer that repeats a key is refused as a whole, so no value is picked from among
  // duplicates.
  auto members = core::read_raw_object(text, core::DuplicateMembers::Refuse);
  if (!members) return std::nullopt;
  for (const auto& m : *members) {
    if (m.key != key) continue;
    // The first member with the key decides: its raw text must parse strictly, and a null value
    // counts as absent.
    auto value = core::parse_json_strict(m.value);
    if (!value || value->is_null()) return std::nullopt;
    return std::move(*value);
  }
  return std::nullopt;
}

std::optional<double> finite_number(const Json& record, const char* field) {
  auto it = record.find(field);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  // A field that is a number but not finite, such as infinity, counts as missing.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<SavedFrame> frame_of(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto x = finite_number(record, "x");
  auto y = finite_number(record, "y");
  auto width = finite_number(record, "width");
  auto height = finite_number(record, "height");
  // One missing field voids the frame: {"x":1,"y":2,"width":3} gives nullopt.
  if (!x || !y || !width || !height) return std::nullopt;
  return SavedFrame{*x, *y, *width, *height};
}

}  // namespace

std::optional<std::string> load_stored_place(host::App& app, std::string_view key) {
  auto store = app.states.try_get<services::Store>();
  if (!store) return std::nullopt;
  auto text = services::store_get_json(*store, std::vector<std::string>{std::string(key)});
  // A store that cannot answer and a closed store both give nullopt.
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> load_bubble_state(host::App& app) {
  return load_stored_place(app, kCameraBubbleKey);
}

std::optional<SavedPoint> bubble_position_load(std::string_view text) {
  auto record = stored_value(text, kCameraBubbleKey);
  if (!record || !record->is_object()) return std::nullopt;
  auto x = finite_number(*record, "x");
  auto y = finite_number(*record, "y");
  if (!x || !y) return std::nullopt;
  return SavedPoint{*x, *y};
}

std::optional<SavedFrame> camera_window_frame_load(std::string_view text) {
  auto record = stored_value(text, kCameraWindowKey);
  if (!record) return std::nullopt;
  return frame_of(*record);
}

std::map<std::string, SavedFrame> teleprompter_frames_load(std::string_view text) {
  std::map<std::string, SavedFrame> frames;
  auto map = stored_value(text, kTeleprompterFramesKey);
  if (!map || !map->is_object()) return frames;
  for (auto it = map->begin(); it != map->end(); ++it) {
    // Each display is checked alone; a display whose record lacks a field is skipped and the
    // others are still added.
    if (auto frame = frame_of(it.value())) frames.emplace(it.key(), *frame);
  }
  return frames;
}

}  // namespace kestrovia::overlays
