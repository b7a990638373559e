#pragma once

#include <cstdint>
#include <vector>

#include "capture/image_codec.h"
#include "core/app_error.h"
#include "host/app.h"
#include "platform/screen.h"

// One still picture of a filter, and its pixels in the one layout the rest of the application reads.
namespace kestrovia::capture {

struct RgbaImage {
  std::vector<std::uint8_t> pixels;  // red, green, blue, alpha; rows from the top, no padding
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Waited for under the label "the screenshot". Never call it on the main thread.
core::Result<platform::Bitmap> capture_still_image(host::App& app, const platform::ContentFilter& filter,
                                                   const platform::StreamConfig& config);

// The picture's pixels tightly packed in RGBA order, whatever its own channel layout and row padding. The
// alpha byte is copied as it stands and premultiplied colour is left as it is.
core::Result<RgbaImage> image_rgba_pixels(const platform::Bitmap& picture);

// The picture's own pixels as the PNG encoder reads them, when they need no conversion (RGBA, or BGRA
// as screens give them, alpha last); none when image_rgba_pixels must convert them first. The view
// borrows the picture's data.
std::optional<RgbaView> image_png_view(const platform::Bitmap& picture);

}  // namespace kestrovia::capture
