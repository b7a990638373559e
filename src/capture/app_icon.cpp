/*
 * Answers pages with a running application's icon as PNG and with the display under the pointer.
 * The icon is fetched at kAppIconSize, drawn into RGBA pixels and PNG-encoded. The pointer's
 * location is matched against the frames of the listed displays.
 */
#include "capture/app_icon.h"

#include "capture/image_codec.h"
#include "capture/still_image.h"
#include "core/log.h"

namespace kestrovia::capture {

core::Result<std::string> capture_app_icon(host::App& app, std::int32_t pid) {
  // A missing capture facility answers "no such app" too, before anything is asked.
  if (pid < 1 || !app.platform.capture) return core::fail(core::AppError::invalid("no such app"));
  auto& capture = *app.platform.capture;
  if (!capture.application_running(pid)) return core::fail(core::AppError::invalid("no such app"));
  auto icon = capture.application_icon(pid, kAppIconSize);
  if (!icon) return core::fail(core::AppError::capture("the app has no icon"));
  auto pixels = image_rgba_pixels(*icon);
  if (!pixels) return core::fail(core::AppError::capture("the icon could not be drawn"));
  // Rows are tightly packed at 4 bytes a pixel: 64 pixels wide gives a stride of 256.
  auto png = png_encode(RgbaView{pixels->pixels.data(), pixels->width, pixels->height, std::size_t{pixels->width} * 4});
  if (!png || png->empty()) return core::fail(core::AppError::capture("the icon could not be encoded"));
  return std::move(*png);
}

std::optional<std::uint32_t> display_at(const platform::PointF& point, const std::vector<CaptureTarget>& targets) {
  for (const auto& t : targets) {
    if (t.kind != TargetKind::Display) continue;
    const Rect& f = t.frame;
    // The frame is half-open: for a display at x 0 that is 1920 wide, x 1919.5 is inside and x
    // 1920 belongs to the next display.
    if (point.x >= f.x && point.x < f.x + f.width && point.y >= f.y && point.y < f.y + f.height) return t.id;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> capture_pointer_display(host::App& app) {
  if (!app.platform.input) return std::nullopt;
  auto point = app.platform.input->pointer_location();
  if (!point) return std::nullopt;
  auto targets = capture_list_targets(app, capture_screen_names(app), false);
  // A failed listing gives no display instead of an error.
  if (!targets) return std::nullopt;
  return display_at(*point, *targets);
}

}  // namespace kestrovia::capture
