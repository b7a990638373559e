#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/screen.h"

// What the virtual desktop paints. Every colour is a function of a position in points, so a test can work
// out the pixel it should read back from any capture at any scale: the pixel (i, j) of a picture samples
// the point at its centre (see render_capture).
namespace kestrovia::platform {

struct Rgb8 {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb8&) const = default;
};

// The wallpaper at a global point: gentle diagonal gradients with soft, never-repeating blotches over
// them, like a blurred photograph. Depends on the position alone, never on the display it is seen on. It
// changes slowly (a level every few points), so a check of the area read from the wallpaper compares
// whole pictures (scene_colour), not a few pixels; windows change every point.
Rgb8 desktop_pattern(double x, double y);

// A window's content at a point relative to its top-left corner. The top kTitleBarHeight points are the
// title bar, one solid colour that spells the window's id: red, green and blue are its three low bytes
// (window_title_colour). Below it a light body tinted by the id, a darker sidebar on the left and ragged
// lines of small glyphs from a 64-letter alphabet, so that pictures carry the fine, repetitive detail of
// real text.
Rgb8 window_pattern(std::uint32_t id, double x, double y);
Rgb8 window_title_colour(std::uint32_t id);
inline constexpr double kTitleBarHeight = 28;

// The pointer is drawn, over everything, as a square of kPointerMarkSize points whose top-left corner
// is the pointer's location.
inline constexpr double kPointerMarkSize = 8;
inline constexpr Rgb8 kPointerColour{255, 0, 255};

// The colour of an application's icon when the configuration names none.
Rgb8 default_icon_colour(std::int32_t pid);

// Rows of every picture start on a multiple of this many bytes, so callers must honour the stride.
inline constexpr std::size_t kRowAlignment = 64;

// The desktop as one picture sees it: copied when a call is made, rendered when it is answered.
struct VirtualScene {
  struct Display {
    std::uint32_t id = 0;
    CaptureRect frame;  // global points
    double scale = 1;   // pixels per point
  };
  std::vector<Display> displays;
  std::vector<ShareableWindow> windows;  // front to back: an earlier window covers a later one
  std::optional<PointF> pointer;
  // How far a window's content (everything below its title bar) is scrolled, in points, by window id.
  std::map<std::uint32_t, double> scrolled;
};

// A window's colour at a point relative to its top-left corner, its content scrolled as the scene says.
Rgb8 scene_window_pattern(const VirtualScene& scene, std::uint32_t id, double x, double y);

// The scale and the area, in global points, of what the filter shows; none when it names a display or a
// window that the scene does not have. A window's scale is that of the display it overlaps most.
std::optional<FilterInfo> scene_filter_info(const VirtualScene& scene, const ContentFilter& filter);

// What the filter shows at a global point, the pointer left out: the colour, or none where it shows
// nothing (outside the display, or beside the window). Pixel (i, j) of render_capture is this at the
// pixel's sample point, for any point inside the picture's area.
std::optional<Rgb8> scene_colour(const VirtualScene& scene, const ContentFilter& filter, double x, double y);

// One picture of the filter, as the capture facility makes it, or the facility's error text.
//
// The source area is the display's frame (or the source rectangle moved onto the display) or the
// window's frame; k is its pixels per point: the filter's scale, or with scales_to_fit the largest
// factor that fits the whole area into width x height (aspect kept, anchored at the top-left corner).
// Output pixel (i, j) samples the global point (area.x + (i + 0.5) / k, area.y + (j + 0.5) / k) and is
// transparent black (all four bytes 0) when that point lies outside the area or, for a display, outside
// the display. A display shows the on-screen windows the filter keeps, front to back, over the wallpaper;
// a window filter shows that window alone. A width or height of 0 means the area's own pixel size.
// Pixels are BGRA in memory (little-endian, alpha first, premultiplied; alpha 255 where painted), rows
// kRowAlignment-aligned.
std::expected<Bitmap, std::string> render_capture(const VirtualScene& scene, const ContentFilter& filter,
                                                  const StreamConfig& config);

// Where a picture of the filter looks, as render_capture works it out: `area` is what the picture
// shows, `clip` what exists there to be shown (both in global points), `k` pixels per point, and the
// picture's size in pixels. The facility's error text when the filter names nothing in the scene.
struct CaptureGeometry {
  CaptureRect area;
  CaptureRect clip;
  double k = 1;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
std::expected<CaptureGeometry, std::string> capture_geometry(const VirtualScene& scene, const ContentFilter& filter,
                                                             const StreamConfig& config);

// Pixels [x0, x1) x [y0, y1) of a picture; empty when x0 == x1 or y0 == y1.
struct PixelRect {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Paints the pointer mark at `pointer` into a picture of `geometry` (rows `stride` bytes apart) exactly as
// render_capture draws it: only where its sample points lie inside both the area and the clip, and not
// at all when the pointer itself lies outside them. Answers the pixels it may have changed.
PixelRect paint_pointer(const CaptureGeometry& geometry, PointF pointer, std::uint8_t* data, std::size_t stride);

// A square of one colour, in the layout of render_capture.
Bitmap solid_bitmap(std::uint32_t size, Rgb8 colour);

}  // namespace kestrovia::platform
