#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/request.h"
#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"
#include "media/media_dir.h"

// Screenshots saved into the captures folder: one target (a display, a display region or a window), or
// an area of the desktop across displays, taken display by display and stitched into one picture.
namespace kestrovia::capture {

// The largest side of a stitched picture, in pixels (a canvas of at most 1 GiB).
inline constexpr std::uint32_t kMaxSpanSide = 16384;

struct SavedCapture {
  std::string name;  // as the page gave it
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Said to the person beside the saved picture (the application's own windows may show in it).
  std::optional<std::string> warning = std::nullopt;

  Json to_json() const;
};

// A display as the span sees it.
struct SpanDisplay {
  std::uint32_t id = 0;
  Rect frame;  // global points
  double scale = 1;
};

// The part of the area one display covers, and where its picture goes on the canvas.
struct SpanPiece {
  std::uint32_t display_id = 0;
  Rect covered;                                            // global points
  Rect local;                                              // relative to the display's top-left corner
  std::uint32_t left = 0, top = 0, width = 0, height = 0;  // canvas pixels
};

struct SpanLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;
  std::vector<SpanPiece> pieces;
};

// The geometry of a span, before anything is captured or allocated: the refusals for an area that is not
// a rectangle, lies on no display or would make a picture above 16384 pixels a side.
core::Result<SpanLayout> span_layout(const Rect& area, const std::vector<SpanDisplay>& displays);

// A unique temporary name beside `path` for one write: concurrent screenshots never share a file, and
// the ".partial" ending keeps leftovers swept when the captures folder is next prepared.
std::filesystem::path partial_path_for(const std::filesystem::path& path);

// The captures folder is checked and the name turned into its path first, on the command's task; the
// rest blocks (capture, encoding, file) and runs on the blocking pool.
core::Result<std::filesystem::path> screenshot_path(const media::MediaDir& dir, const std::string& name);

// A picture of one target, the pointer left out, saved as PNG.
core::Result<SavedCapture> capture_screenshot_to(host::App& app, const std::filesystem::path& path,
                                                 const TargetRef& target, const std::string& name);
core::Result<SavedCapture> capture_screenshot(host::App& app, const media::MediaDir& dir, const TargetRef& target,
                                              const std::string& name);

// A picture of an area across displays, stitched, saved as PNG.
core::Result<SavedCapture> capture_span_to(host::App& app, const std::filesystem::path& path, const Rect& area,
                                           bool include_own_windows, const std::string& name);

}  // namespace kestrovia::capture
