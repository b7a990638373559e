/*
 * Turns a capture target into a small JPEG picture. preview_edge bounds the requested longest
 * edge, and preview_size shrinks the target's full pixel size to that edge. capture_preview asks
 * the capture facility for one still image already scaled to that size, then encodes its RGBA
 * pixels. Any failure comes back as an error.
 */
#include "capture/preview.h"

#include <algorithm>
#include <cmath>

#include "capture/image_codec.h"
#include "capture/still_image.h"
#include "capture/targets.h"

namespace kestrovia::capture {

std::uint32_t preview_edge(std::optional<std::uint32_t> max_edge) {
  if (!max_edge) return kPreviewEdgeDefault;
  return std::clamp(*max_edge, kPreviewEdgeMin, kPreviewEdgeDefault);
}

PreviewSize preview_size(std::uint64_t pixel_width, std::uint64_t pixel_height, std::uint32_t edge) {
  PreviewSize size{pixel_width, pixel_height};
  // Example: 3840x2160 with edge 1600 gives factor 1600/3840, so the size becomes 1600x900, while
  // a 1200x800 display stays as it is.
  const std::uint64_t longest = std::max(pixel_width, pixel_height);
  if (longest > edge) {
    const double factor = static_cast<double>(edge) / static_cast<double>(longest);
    size.width = static_cast<std::uint64_t>(std::round(static_cast<double>(pixel_width) * factor));
    size.height = static_cast<std::uint64_t>(std::round(static_cast<double>(pixel_height) * factor));
  }
  // A very thin target such as 4000x1 with edge 1600 rounds its short side from 0.4 to 0, so the
  // floor of 2 keeps the size usable.
  size.width = std::max<std::uint64_t>(size.width, 2);
  size.height = std::max<std::uint64_t>(size.height, 2);
  return size;
}

core::Result<std::string> capture_preview(host::App& app, const TargetRef& target, std::uint32_t edge) {
  auto resolved = capture_resolve_target(app, target);
  if (!resolved) return core::fail(resolved.error());
  auto size = preview_size(resolved->pixel_width, resolved->pixel_height, edge);
  auto config = capture_stream_config(*resolved);
  config.width = size.width;
  config.height = size.height;
  config.scales_to_fit = true;
  config.shows_cursor = false;
  auto picture = capture_still_image(app, resolved->filter, config);
  if (!picture) return core::fail(picture.error());
  auto pixels = image_rgba_pixels(*picture);
  if (!pixels) return core::fail(core::AppError::capture("the preview could not be encoded"));
  auto jpeg =
      jpeg_encode(RgbaView{pixels->pixels.data(), pixels->width, pixels->height, std::size_t{pixels->width} * 4});
  if (!jpeg || jpeg->empty()) return core::fail(core::AppError::capture("the preview could not be encoded"));
  return std::move(*jpeg);
}

}  // namespace kestrovia::capture
