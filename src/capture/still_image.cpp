#include "capture/still_image.h"

#include "capture/watchdog.h"

namespace kestrovia::capture {

namespace {

constexpr std::uint32_t kByteOrderMask = 0x7000;
constexpr std::uint32_t kByteOrder32Little = 0x2000;
constexpr std::uint32_t kAlphaMask = 0x1F;

bool alpha_first(std::uint32_t info) {
  auto alpha = info & kAlphaMask;
  return alpha == 2 || alpha == 4 || alpha == 6;  // premultiplied-first, first, none-skip-first
}

// Fixed offsets of red, green, blue and alpha in the source pixel, so the compiler can turn each row
// into a plain shuffle: pictures are large and this runs for every screenshot.
template <size_t R, size_t G, size_t B, size_t A>
void copy_rows(const std::uint8_t* data, size_t stride, size_t width, size_t height, std::uint8_t* dst) {
  for (size_t row = 0; row < height; ++row) {
    const std::uint8_t* src = data + row * stride;
    for (size_t x = 0; x < width; ++x, src += 4, dst += 4) {
      dst[0] = src[R];
      dst[1] = src[G];
      dst[2] = src[B];
      dst[3] = src[A];
    }
  }
}

}  // namespace

core::Result<platform::Bitmap> capture_still_image(host::App& app, const platform::ContentFilter& filter,
                                                   const platform::StreamConfig& config) {
  if (!app.platform.capture) return core::fail(core::AppError::capture("screen capture is not available"));
  AnswerChannel<platform::Bitmap> channel;
  app.platform.capture->capture_image(filter, config, channel.completion());
  return capture_wait_value(channel, "the screenshot");
}

namespace {

std::optional<core::AppError> check_pixels(const platform::Bitmap& picture) {
  if (picture.bits_per_pixel != 32 || picture.width == 0 || picture.height == 0) {
    return core::AppError::capture("the frame is not 32-bit pixels");
  }
  if (!picture.data) return core::AppError::capture("the frame's pixels could not be read");
  const size_t size = picture.data->size();
  const size_t width = picture.width;
  const size_t height = picture.height;
  const size_t stride = picture.bytes_per_row;
  // The last row needs only its pixels, not its padding. Overflow-safe: each factor is bounded by the
  // data's own size before it is multiplied.
  if (height > 1 && stride > (size / (height - 1))) return core::AppError::capture("the frame's pixels are short");
  if (size < width * 4 + stride * (height - 1)) return core::AppError::capture("the frame's pixels are short");
  return std::nullopt;
}

}  // namespace

std::optional<RgbaView> image_png_view(const platform::Bitmap& picture) {
  if (check_pixels(picture) || picture.bytes_per_row < std::size_t{picture.width} * 4) return std::nullopt;
  const bool reversed = (picture.bitmap_info & kByteOrderMask) == kByteOrder32Little;
  const bool first = alpha_first(picture.bitmap_info);
  // Little-endian with alpha first is B, G, R, A in memory; big-endian (or none) with alpha last is RGBA.
  if (reversed != first) return std::nullopt;
  return RgbaView{picture.data->data(), picture.width, picture.height, picture.bytes_per_row, reversed};
}

core::Result<RgbaImage> image_rgba_pixels(const platform::Bitmap& picture) {
  if (auto refused = check_pixels(picture)) return core::fail(*refused);
  const auto& data = *picture.data;
  const size_t width = picture.width;
  const size_t height = picture.height;
  const size_t stride = picture.bytes_per_row;
  RgbaImage out;
  out.width = picture.width;
  out.height = picture.height;
  out.pixels.resize(width * height * 4);
  bool reversed = (picture.bitmap_info & kByteOrderMask) == kByteOrder32Little;
  bool first = alpha_first(picture.bitmap_info);
  std::uint8_t* dst = out.pixels.data();
  if (reversed && first)
    copy_rows<2, 1, 0, 3>(data.data(), stride, width, height, dst);
  else if (reversed)
    copy_rows<3, 2, 1, 0>(data.data(), stride, width, height, dst);
  else if (first)
    copy_rows<1, 2, 3, 0>(data.data(), stride, width, height, dst);
  else
    copy_rows<0, 1, 2, 3>(data.data(), stride, width, height, dst);
  return out;
}

}  // namespace kestrovia::capture
