#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture/request.h"
#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"
#include "platform/screen.h"

// What can be captured: the displays and windows of the shareable content, listed for the pages and
// resolved into a filter, a pixel size and a frame. Nothing is cached: a display unplugged or a window
// closed since the page last listed them is reported as such.
namespace kestrovia::capture {

// Titles of the application's floating panels and its worker windows: never offered as targets.
inline constexpr std::string_view kPanelTitle = "Kestrovia Panel";
inline constexpr std::string_view kOverlayTitle = "Kestrovia Overlay";
// Smaller windows are decorations, not things to capture.
inline constexpr double kMinWindowSide = 48;
// A display region clipped below this, in points, is refused.
inline constexpr double kMinRegionSide = 8;
// Every window reports this scale: measuring it would cost a query per window.
inline constexpr double kWindowListScale = 2;

using ScreenNames = std::map<std::uint32_t, std::string>;

struct CaptureTarget {
  TargetKind kind = TargetKind::Display;
  std::uint32_t id = 0;
  std::string title;
  std::optional<std::string> app_name;
  Rect frame;
  double scale = 1;
  std::optional<std::int32_t> pid;
  bool on_screen = true;

  Json to_json() const;
};

struct TargetInfo {
  std::uint32_t id = 0;
  std::string title;
  std::optional<std::string> app_name;
  Rect frame;

  Json to_json() const;
};

struct ResolvedTarget {
  platform::ContentFilter filter;
  std::optional<Rect> source_rect;  // a display region, clipped, relative to the display
  std::optional<Rect> region;       // the same value, kept by recordings as their geometry's region
  std::string surface;              // "monitor" or "window"
  std::uint64_t pixel_width = 2;    // even, at least 2
  std::uint64_t pixel_height = 2;
  Rect frame;  // what is captured, in global points
  double scale = 1;
};

Rect to_rect(const platform::CaptureRect& r);
platform::CaptureRect to_capture_rect(const Rect& r);

// One side in pixels: points times scale rounded half away from zero, then made even and at least 2
// (3 gives 2, 5 gives 4, 200.5 gives 200, 201.5 gives 202). Encoders need even sizes.
std::uint64_t pixel_extent(double points, double scale);

// The shareable content, waited for under the label "the list of screens and windows".
core::Result<platform::ShareableContent> capture_shareable_content(host::App& app);

// The displays' names, read on the main thread; empty when it does not answer in time. Never fails.
ScreenNames capture_screen_names(host::App& app);

// The listing rules on one snapshot: displays (titled by name, else "Display {n}"), then the windows
// worth offering. `display_scale` answers a display's point-to-pixel scale.
std::vector<CaptureTarget> list_targets(const platform::ShareableContent& content, const ScreenNames& names,
                                        std::int32_t own_pid, bool include_own_windows,
                                        const std::function<double(std::uint32_t display_id)>& display_scale);

core::Result<std::vector<CaptureTarget>> capture_list_targets(host::App& app, const ScreenNames& names,
                                                              bool include_own_windows);

// The listed target of that kind and id (the window picker relies on it answering exactly for what
// `capture_targets` lists with the same flag); an error only when the content cannot be fetched.
core::Result<std::optional<TargetInfo>> capture_find_target(host::App& app, TargetKind kind, std::uint32_t id,
                                                            bool include_own_windows);

// Where the target is, own windows included; every failure is none.
std::optional<Rect> capture_display_frame(host::App& app, TargetKind kind, std::uint32_t id);

// The resolution rules on one snapshot. `own_window_numbers` is asked only when the application's own
// windows are let into a display capture.
core::Result<ResolvedTarget> resolve_target(
    const platform::ShareableContent& content, const TargetRef& target, std::int32_t own_pid,
    const std::function<std::vector<std::int64_t>()>& own_window_numbers,
    const std::function<platform::FilterInfo(const platform::ContentFilter&)>& filter_info);

// Fresh content, the registry of own windows, the resolution rules.
core::Result<ResolvedTarget> capture_resolve_target(host::App& app, const TargetRef& target);

// The configuration every capture of a target starts from: its pixel size, not scaled to fit, and its
// source rectangle when it has one. Callers adjust it further.
platform::StreamConfig capture_stream_config(const ResolvedTarget& resolved);

}  // namespace kestrovia::capture
