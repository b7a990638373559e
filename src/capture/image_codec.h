#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// The largest picture the decoders take. A header is a few bytes that may claim any size, and the pixels
// are allocated from it before a byte of them is read; past this a picture is refused, not decoded. Only the
// area counts: a long thin picture costs what its pixels cost, and the encoder writes such pictures too.
inline constexpr std::uint64_t kMaxDecodedPixels = 100'000'000;

// Nothing when a picture of that size may be decoded; otherwise Capture "{codec}: the picture is too
// large ...", naming the claimed size and the bound.
std::optional<core::AppError> picture_size_refusal(std::string_view codec, std::uint64_t width, std::uint64_t height);

// Decoders, for pictures written here and pictures from outside (subject masks): both read the header
// first and refuse a picture over the bound above before anything is allocated for its pixels.
core::Result<DecodedImage> png_decode(std::string_view data);
core::Result<DecodedImage> jpeg_decode(std::string_view data);

}  // namespace kestrovia::capture
