#pragma once

#include <cstdint>
#include <vector>

#include "core/app_error.h"
#include "scroll/stitch.h"

// Elements that stay where they are on screen while the content scrolls under them (a sticky bar, a
// floating button): learnt cell by cell from matched frames, left out of the offset search, painted
// over with the surrounding background in appended rows (which become holes of the strip), and
// repaired in the strip file once the content that was under them scrolls into view.
namespace kestrovia::scroll {

struct CellRegion {
  std::uint32_t row_first = 0;
  std::uint32_t row_last = 0;  // inclusive
  std::uint32_t column_first = 0;
  std::uint32_t column_end = 0;  // exclusive
  bool operator==(const CellRegion&) const = default;
};

// 1 where a cell is static: identical in place for one matched frame, or colour-close for three.
std::vector<std::uint8_t> static_mask(const StitchState& state);
// Painting waits one frame longer than ignoring.
std::vector<std::uint8_t> paint_mask(const StitchState& state);

void update_static_counters(StitchState& state, const FrameSummary& previous, const FrameSummary& next,
                            std::uint32_t offset, std::uint32_t band_start, std::uint32_t band_end);

// Bounding boxes of the eight-connected groups of set cells, merged where they share columns and lie at
// most 64 rows apart.
std::vector<CellRegion> static_regions(const std::vector<std::uint8_t>& mask, std::uint32_t columns);

struct PaintedRow {
  std::uint32_t row = 0;  // of the block
  std::uint32_t mask = 0;
  bool operator==(const PaintedRow&) const = default;
};
// `block` holds `rows` rows of the new frame from frame row `first`; painted in place.
std::vector<PaintedRow> paint_static_regions(StitchState& state, std::uint8_t* block, std::uint32_t rows,
                                             std::uint32_t first, std::uint32_t columns, std::uint32_t cell_width);

core::VoidResult fill_holes(StitchState& state, const KeptFrame& previous, const FrameSummary& next,
                            const std::uint8_t* next_pixels, std::uint32_t offset, std::uint32_t band_start,
                            std::uint32_t band_end);

}  // namespace kestrovia::scroll
