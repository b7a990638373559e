#pragma once

#include <cstdint>

namespace kestrovia::platform::media {

// BGRA to 4:2:0 in BT.709 limited range, the matrix the encoders tag their streams with; each chroma
// sample from the mean of its 2 x 2 pixels. swscale takes its slow, one-pixel-at-a-time path for RGB
// input with a matrix other than BT.601, which cost as much processor time as x264 itself at 1080p30;
// these loops are plain enough for the compiler to vectorise. Width and height are even.
void bgra_to_yuv420_bt709(const std::uint8_t* src, int stride, int width, int height, std::uint8_t* const planes[3],
                          const int linesizes[3]);
// The same from RGBA pixels (a canvas's), with no pass over the pixels to reorder them first.
void rgba_to_yuv420_bt709(const std::uint8_t* src, int stride, int width, int height, std::uint8_t* const planes[3],
                          const int linesizes[3]);

}  // namespace kestrovia::platform::media
