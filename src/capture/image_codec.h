#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

// Picture files: PNG for screenshots and icons, JPEG for previews. Input pixels are 8-bit RGBA, rows
// from the top, `stride` bytes apart.
namespace kestrovia::capture {

struct RgbaView {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes from one row to the next, at least width x 4
  // Pixels lie in memory as blue, green, red, alpha (as the screen gives them); PNG files still hold RGBA.
  // Honoured by the PNG encoder only.
  bool bgra = false;
};

struct DecodedImage {
  std::vector<std::uint8_t> pixels;  // tightly packed RGBA
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// An 8-bit RGBA PNG, tuned for speed: screenshots are large and taken while the user waits. Errors are
// Capture "png: {}" with the encoder's message.
core::Result<std::string> png_encode(const RgbaView& image);
// The same, written straight to a file (created or truncated, 0666 before the umask; a link at the name
// is refused, not followed); the file is left for the caller to remove on failure. A file that cannot be
// created is an Io error.
core::VoidResult png_write_file(const std::filesystem::path& path, const RgbaView& image);
// A baseline JPEG at the given quality (1..100); alpha is dropped.
core::Result<std::string> jpeg_encode(const RgbaView& image, int quality = 75);

// Decoders, for reading back what was written (tests and benchmarks).
core::Result<DecodedImage> png_decode(std::string_view data);
core::Result<DecodedImage> jpeg_decode(std::string_view data);

}  // namespace kestrovia::capture
