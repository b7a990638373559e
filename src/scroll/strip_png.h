#pragma once

#include <cstdint>
#include <filesystem>

#include "core/app_error.h"

// The strip file turned into a PNG row by row: the picture is never held in memory, only fixed buffers,
// one row and the encoder's own state, whatever its height.
namespace kestrovia::scroll {

// Reads `rows` rows of `width` RGBA pixels from the start of `strip` and writes them as a PNG (colour
// type 6, 8 bits, zlib level 6, a filter chosen per row) into `out`, created anew (0666 before the
// umask). A strip shorter than that is the I/O error "failed to fill whole buffer"; an encoder failure
// is Invalid "png: {}".
core::VoidResult write_strip_png(const std::filesystem::path& strip, std::uint32_t width, std::uint32_t rows,
                                 const std::filesystem::path& out);

}  // namespace kestrovia::scroll
