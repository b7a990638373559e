/*
 * Converts 4-byte RGB pixels (the fourth byte is never read) into planar 4:2:0 BT.709
 * limited-range YUV. One template does all the work, and the two public functions only choose
 * where red and blue sit in a pixel. Each luma sample comes from its own pixel, and each chroma
 * sample from the sum of a 2 x 2 block.
 */
#include "platform/media/bgra_yuv.h"

#include <cstddef>

namespace kestrovia::platform::media {

namespace {

// R and B are the byte offsets of red and blue in a pixel: 2 and 0 for BGRA, 0 and 2 for RGBA.
template <int R, int B>
void to_yuv420_bt709(const std::uint8_t* src, int stride, int width, int height, std::uint8_t* const planes[3],
                     const int linesizes[3]) {
  // 16-bit fixed point; each chroma row sums to 0 so that grey stays exactly neutral.
  constexpr std::int32_t kYr = 11966, kYg = 40254, kYb = 4064;
  constexpr std::int32_t kUr = -6596, kUg = -22188, kUb = 28784;
  constexpr std::int32_t kVr = 28784, kVg = -26145, kVb = -2639;
  // Rows are taken in pairs and the second row is always read and written, so the height must be
  // even; the same holds for columns and the width.
  for (int y = 0; y < height; y += 2) {
    const std::uint8_t* top = src + static_cast<std::ptrdiff_t>(y) * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* y0 = planes[0] + static_cast<std::ptrdiff_t>(y) * linesizes[0];
    std::uint8_t* y1 = y0 + linesizes[0];
    std::uint8_t* u = planes[1] + static_cast<std::ptrdiff_t>(y / 2) * linesizes[1];
    std::uint8_t* v = planes[2] + static_cast<std::ptrdiff_t>(y / 2) * linesizes[2];
    auto luma = [](const std::uint8_t* p) {
      // The offset and the half for rounding map black to 16 and white to 56284 * 255 + 1081344 >>
      // 16 = 235, the limited range.
      return static_cast<std::uint8_t>((kYr * p[R] + kYg * p[1] + kYb * p[B] + (16 << 16) + (1 << 15)) >> 16);
    };
    for (int x = 0; x < width; x += 2) {
      const std::uint8_t* a = top + x * 4;
      const std::uint8_t* b = bottom + x * 4;
      y0[x] = luma(a);
      y0[x + 1] = luma(a + 4);
      y1[x] = luma(b);
      y1[x + 1] = luma(b + 4);
      const std::int32_t r = a[R] + a[R + 4] + b[R] + b[R + 4];
      const std::int32_t g = a[1] + a[5] + b[1] + b[5];
      const std::int32_t bl = a[B] + a[B + 4] + b[B] + b[B + 4];
      // The shift of 18 also divides the four-pixel sum by 4, and 128 << 18 is the neutral chroma
      // scaled to match; for any grey, r = g = bl, so the result is exactly 128.
      u[x / 2] = static_cast<std::uint8_t>((kUr * r + kUg * g + kUb * bl + (128 << 18) + (1 << 17)) >> 18);
      v[x / 2] = static_cast<std::uint8_t>((kVr * r + kVg * g + kVb * bl + (128 << 18) + (1 << 17)) >> 18);
    }
  }
}

}  // namespace

void bgra_to_yuv420_bt709(const std::uint8_t* src, int stride, int width, int height, std::uint8_t* const planes[3],
                          const int linesizes[3]) {
  to_yuv420_bt709<2, 0>(src, stride, width, height, planes, linesizes);
}

void rgba_to_yuv420_bt709(const std::uint8_t* src, int stride, int width, int height, std::uint8_t* const planes[3],
                          const int linesizes[3]) {
  to_yuv420_bt709<0, 2>(src, stride, width, height, planes, linesizes);
}

}  // namespace kestrovia::platform::media
