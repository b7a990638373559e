/*
 * Finds the cells of the frame that stay put while the content scrolls, and keeps them out of the
 * stitched strip. update_static_counters keeps two per-cell counters in StitchState from each
 * matched pair of frames. static_mask and paint_mask read those counters, and static_regions
 * groups the set cells into boxes. paint_static_regions covers those boxes, in rows about to be
 * appended, with the commonest colour of the row above and reports the painted columns. fill_holes
 * later writes the real pixels into the strip file where the covered content shows. Cells are
 * indexed row by row: one frame row by one column of cell_width pixels.
 */
#include "scroll/fixed_elements.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace kestrovia::scroll {

namespace {

// A cell counts as static after one in-place match (run) or three colour-close matches (near).
// Indexes past either vector count as not static.
bool is_static(const std::vector<std::uint8_t>& run, const std::vector<std::uint8_t>& near, std::size_t u) {
  return (u < run.size() && run[u] >= 1) || (u < near.size() && near[u] >= 3);
}

bool mask_at(const std::vector<std::uint8_t>& mask, std::size_t u) {
  return u < mask.size() && mask[u] != 0;
}

// Saturating increment, so a long-lived element's counter stays at 255 instead of wrapping to 0.
std::uint8_t bump(std::uint8_t v) {
  return v == 255 ? 255 : static_cast<std::uint8_t>(v + 1);
}

// Compares the three stored channel means of cell ca in a with cell cb in b. limit applies per
// channel and is inclusive.
bool means_close(const FrameSummary& a, std::size_t ca, const FrameSummary& b, std::size_t cb, int limit) {
  for (int k = 0; k < 3; ++k) {
    const int d = static_cast<int>(a.mean[ca * 3 + k]) - static_cast<int>(b.mean[cb * 3 + k]);
    if (d > limit || d < -limit) return false;
  }
  return true;
}

// True only when all four bytes of the two pixels lie within 6 of each other.
bool pixel_close(const std::uint8_t* a, const std::uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    const int d = static_cast<int>(a[k]) - static_cast<int>(b[k]);
    if (d > 6 || d < -6) return false;
  }
  return true;
}

// Counts the rows from the upper region's last row to the lower region's first, or 0 when they
// overlap: rows 0–10 and 50–60 give 40.
std::uint32_t gap_between(const CellRegion& a, const CellRegion& b) {
  const CellRegion& upper = a.row_first <= b.row_first ? a : b;
  const CellRegion& lower = a.row_first <= b.row_first ? b : a;
  return lower.row_first > upper.row_last ? lower.row_first - upper.row_last : 0;
}

// A span [x_start, x_end) of new-frame row frame_row, to be written over strip row strip_row.
struct Repair {
  std::uint32_t frame_row = 0;
  std::uint32_t strip_row = 0;
  std::uint32_t x_start = 0;
  std::uint32_t x_end = 0;
};

}  // namespace

std::vector<std::uint8_t> static_mask(const StitchState& state) {
  std::vector<std::uint8_t> mask(state.static_run.size(), 0);
  for (std::size_t u = 0; u < mask.size(); ++u) mask[u] = is_static(state.static_run, state.near_static, u) ? 1 : 0;
  return mask;
}

std::vector<std::uint8_t> paint_mask(const StitchState& state) {
  std::vector<std::uint8_t> mask(state.static_run.size(), 0);
  for (std::size_t u = 0; u < mask.size(); ++u) {
    // Same as static_mask, except that an in-place run needs two matches. Painting therefore
    // starts one frame after a cell is left out of the search.
    mask[u] = state.static_run[u] >= 2 || (u < state.near_static.size() && state.near_static[u] >= 3) ? 1 : 0;
  }
  return mask;
}

void update_static_counters(StitchState& state, const FrameSummary& P, const FrameSummary& N, std::uint32_t o,
                            std::uint32_t s, std::uint32_t e) {
  // Decisions use the mask as it was before this frame, so counters updated earlier in the loop do
  // not sway later comparisons.
  const auto before = static_mask(state);
  auto& run = state.static_run;
  auto& near = state.near_static;
  const std::uint32_t columns = N.columns;
  // Rows past the band or past either frame's height are not looked at.
  const std::uint32_t end = std::min({e, N.height, P.height});
  for (std::uint32_t r = s; r < end; ++r) {
    for (std::uint32_t c = 0; c < columns; ++c) {
      const std::size_t u = N.cell(r, c);
      // A flat cell cannot tell scrolling from standing still, so its counters are left as they
      // are.
      if (N.is_flat(r, c)) continue;
      std::optional<bool> scrolled;
      // First try: the content now at row r was at r+o in the previous frame, used only if r+o is
      // inside the band and not itself static. Otherwise try the reverse: previous row r is now at
      // r-o.
      if (static_cast<std::uint64_t>(r) + o < e && !mask_at(before, N.cell(r + o, c))) {
        scrolled = cell_equal(N, r, P, r + o, c);
      } else if (r >= static_cast<std::uint64_t>(s) + o && !mask_at(before, N.cell(r - o, c))) {
        scrolled = cell_equal(P, r, N, r - o, c);
      }
      // With no usable comparison, an existing run is only carried on or cut by an in-place check;
      // a new one is never started here.
      if (!scrolled) {
        if (u < run.size() && run[u] > 0) run[u] = cell_equal(N, r, P, r, c) ? bump(run[u]) : 0;
        continue;
      }
      if (u >= run.size() || u >= near.size()) continue;
      // Content that moved with the scroll is not fixed, so both counts restart.
      if (*scrolled) {
        run[u] = 0;
        near[u] = 0;
      } else {
        // Content that did not move with the scroll: an in-place match extends the run, and means
        // within 4 per channel extend near. Means further apart leave near as it is.
        run[u] = cell_equal(N, r, P, r, c) ? bump(run[u]) : 0;
        if (means_close(N, u, P, P.cell(r, c), 4)) near[u] = bump(near[u]);
      }
    }
  }
}

std::vector<CellRegion> static_regions(const std::vector<std::uint8_t>& mask, std::uint32_t columns) {
  std::vector<CellRegion> regions;
  if (columns == 0) return regions;
  const std::size_t cells = mask.size();
  const std::uint32_t rows = static_cast<std::uint32_t>(cells / columns);
  std::vector<std::uint8_t> seen(cells, 0);
  std::vector<std::size_t> stack;
  // Only whole rows are scanned; cells past rows*columns are ignored.
  for (std::size_t start = 0; start < static_cast<std::size_t>(rows) * columns; ++start) {
    if (!mask[start] || seen[start]) continue;
    CellRegion box{static_cast<std::uint32_t>(start / columns), static_cast<std::uint32_t>(start / columns),
                   static_cast<std::uint32_t>(start % columns), static_cast<std::uint32_t>(start % columns) + 1};
    seen[start] = 1;
    // Iterative flood fill over the eight neighbours, growing the bounding box of the group.
    stack.assign(1, start);
    while (!stack.empty()) {
      const std::size_t u = stack.back();
      stack.pop_back();
      const auto r = static_cast<std::int64_t>(u / columns);
      const auto c = static_cast<std::int64_t>(u % columns);
      box.row_first = std::min(box.row_first, static_cast<std::uint32_t>(r));
      box.row_last = std::max(box.row_last, static_cast<std::uint32_t>(r));
      box.column_first = std::min(box.column_first, static_cast<std::uint32_t>(c));
      box.column_end = std::max(box.column_end, static_cast<std::uint32_t>(c) + 1);
      for (std::int64_t dr = -1; dr <= 1; ++dr) {
        for (std::int64_t dc = -1; dc <= 1; ++dc) {
          const std::int64_t nr = r + dr, nc = c + dc;
          if (nr < 0 || nc < 0 || nr >= rows || nc >= columns) continue;
          const auto v = static_cast<std::size_t>(nr) * columns + static_cast<std::size_t>(nc);
          if (mask[v] && !seen[v]) {
            seen[v] = 1;
            stack.push_back(v);
          }
        }
      }
    }
    regions.push_back(box);
  }
  // Merging starts over after every merge, because a grown box may now reach others. Each merge
  // removes one region, so the loop ends. Example: rows 0–2 over columns 0–4 and rows 40–42 over
  // columns 2–6 share columns and lie 38 rows apart, so they become rows 0–42, columns 0–6.
  bool merged = true;
  while (merged) {
    merged = false;
    for (std::size_t i = 0; i < regions.size() && !merged; ++i) {
      for (std::size_t j = i + 1; j < regions.size() && !merged; ++j) {
        const auto& a = regions[i];
        const auto& b = regions[j];
        if (a.column_first < b.column_end && b.column_first < a.column_end && gap_between(a, b) <= 64) {
          regions[i] = CellRegion{std::min(a.row_first, b.row_first), std::max(a.row_last, b.row_last),
                                  std::min(a.column_first, b.column_first), std::max(a.column_end, b.column_end)};
          // Swap-remove, so the order of regions is not kept.
          regions[j] = regions.back();
          regions.pop_back();
          merged = true;
        }
      }
    }
  }
  return regions;
}

std::vector<PaintedRow> paint_static_regions(StitchState& state, std::uint8_t* block, std::uint32_t rows,
                                             std::uint32_t a, std::uint32_t columns, std::uint32_t cell_width) {
  const std::uint32_t W = state.width;
  const std::size_t row_bytes = static_cast<std::size_t>(W) * 4;
  std::vector<PaintedRow> out;
  // Nothing is painted without a full-width last_row to take colours from.
  if (rows < 1 || state.last_row.size() != row_bytes) return out;
  std::vector<std::uint32_t> masks(rows, 0);
  for (const auto& region : static_regions(paint_mask(state), columns)) {
    // Regions that miss block rows a..a+rows-1 are skipped; the others are clipped to them.
    if (region.row_last < a || region.row_first > a + rows - 1) continue;
    const std::uint32_t lo = std::max(region.row_first, a);
    const std::uint32_t hi = std::min(region.row_last, a + rows - 1);
    const std::uint32_t x0 = region.column_first * cell_width;
    const std::uint32_t x1 = std::min(W, region.column_end * cell_width);
    // The colour comes from the row just above the region. That is the block row before it when
    // the region starts inside the block, otherwise state.last_row.
    const std::uint8_t* ref = region.row_first > a ? block + (lo - a - 1) * row_bytes : state.last_row.data();

    // The most frequent value of the span; 64 distinct values at most are counted, and on equal counts
    // the one met later wins.
    std::array<std::uint32_t, 64> values{};
    std::array<std::uint32_t, 64> counts{};
    std::size_t distinct = 0;
    for (std::uint32_t x = x0; x < x1; ++x) {
      std::uint32_t v;
      std::memcpy(&v, ref + static_cast<std::size_t>(x) * 4, 4);
      std::size_t k = 0;
      while (k < distinct && values[k] != v) ++k;
      if (k < distinct) {
        ++counts[k];
      } else if (distinct < values.size()) {
        values[distinct] = v;
        counts[distinct++] = 1;
      }
    }
    std::uint32_t fill;
    const std::uint8_t black[4] = {0, 0, 0, 255};
    std::memcpy(&fill, black, 4);
    std::uint32_t most = 0;
    // Stays black if the span is empty. Pixels A A B B A give A, 3 to 2. With A B A B the counts
    // tie at 2, and the later B wins through >=.
    for (std::size_t k = 0; k < distinct; ++k) {
      if (counts[k] >= most) {
        most = counts[k];
        fill = values[k];
      }
    }

    std::uint32_t bits = 0;
    // Column bits wrap at 32: column 33 sets the same bit as column 1.
    for (std::uint32_t c = region.column_first; c < region.column_end; ++c) bits |= 1u << (c % 32);
    for (std::uint32_t i = lo - a; i <= hi - a; ++i) {
      std::uint8_t* row = block + i * row_bytes;
      for (std::uint32_t x = x0; x < x1; ++x) std::memcpy(row + static_cast<std::size_t>(x) * 4, &fill, 4);
      masks[i] |= bits;
    }
  }
  for (std::uint32_t i = 0; i < rows; ++i) {
    // Only rows with at least one painted region are reported, numbered within the block.
    if (masks[i]) out.push_back({i, masks[i]});
  }
  return out;
}

core::VoidResult fill_holes(StitchState& state, const KeptFrame& previous, const FrameSummary& N,
                            const std::uint8_t* next_pixels, std::uint32_t o, std::uint32_t s, std::uint32_t e) {
  const FrameSummary& P = previous.summary;
  const std::uint8_t* prev_pixels = previous.pixels.data();
  const std::uint32_t W = state.width;
  const std::size_t row_bytes = static_cast<std::size_t>(W) * 4;
  const std::uint32_t C = state.committed;
  const std::uint32_t columns = N.columns;
  // When e<=o, no row meets g+o<e. The strip row C-e+g also needs C>=e. In either case nothing
  // changes.
  if (e < o + 1 || C < e) return {};

  const auto mask = static_mask(state);
  // covered marks each region's whole bounding box, including unset cells inside it, so it reaches
  // further than the mask.
  std::vector<std::uint8_t> covered(mask.size(), 0);
  for (const auto& region : static_regions(mask, columns)) {
    for (std::uint32_t r = region.row_first; r <= region.row_last; ++r) {
      for (std::uint32_t c = region.column_first; c < std::min(region.column_end, columns); ++c) {
        const std::size_t u = static_cast<std::size_t>(r) * columns + c;
        if (u < covered.size()) covered[u] = 1;
      }
    }
  }
  auto at = [&](const std::vector<std::uint8_t>& m, std::uint32_t r, std::uint32_t c) {
    const std::size_t u = static_cast<std::size_t>(r) * columns + c;
    return u < m.size() && m[u] != 0;
  };
  auto pix = [&](const std::uint8_t* base, std::uint32_t row, std::uint32_t x) {
    return base + row * row_bytes + static_cast<std::size_t>(x) * 4;
  };

  // Rows without a fixed element or a hole anywhere near, whose summary moved unchanged with the content
  // (the common case), decide nothing in their counted columns: only the margin is looked at there.
  auto row_has = [&](const std::vector<std::uint8_t>& m, std::uint32_t r) {
    const std::size_t from = static_cast<std::size_t>(r) * columns;
    if (from >= m.size()) return false;
    const auto* p = m.data() + from;
    return std::any_of(p, p + std::min<std::size_t>(columns, m.size() - from), [](std::uint8_t v) { return v != 0; });
  };
  auto same_summary = [&](std::uint32_t g) {
    const std::size_t n = N.cell(g, 0), q = P.cell(g + o, 0);
    return std::memcmp(&N.mean[n * 3], &P.mean[q * 3], columns * 3) == 0 &&
           std::memcmp(&N.range[n * 6], &P.range[q * 6], columns * 6) == 0 &&
           std::memcmp(&N.flat[n], &P.flat[q], columns) == 0;
  };

  std::vector<Repair> repairs;
  for (std::uint32_t g = s; g + o < e; ++g) {
    // The band's end lines up with the strip's committed end: with C=1000 and e=600, frame row 100
    // is strip row 500.
    const std::uint32_t strip_row = C - e + g;
    // In a settled row the counted columns moved with the content and no hole or fixed cell is
    // near, so only the margin columns are checked.
    const bool settled = state.holes[strip_row] == 0 && !row_has(mask, g) && !row_has(mask, g + o) &&
                         !row_has(covered, g) && same_summary(g);
    for (std::uint32_t c = settled ? N.counted : 0; c < columns; ++c) {
      const std::uint32_t x0 = c * N.cell_width;
      const std::uint32_t x1 = std::min(W, (c + 1) * N.cell_width);
      // Holes are kept as one 32-bit mask per strip row, with a bit per column modulo 32.
      const std::uint32_t bit = 1u << (c % 32);
      std::uint32_t& hole = state.holes[strip_row];
      // The common case first: content that scrolled as a whole, away from any fixed element, needs
      // one comparison; the others are made only where they decide something.
      const bool scrolled = cell_equal(N, g, P, g + o, c);
      const bool is_covered = at(covered, g, c);
      const bool margin = c >= N.counted;
      bool in_place_known = false, in_place = false;
      auto in_place_equal = [&] {
        if (!in_place_known) {
          in_place = cell_equal(N, g, P, g, c);
          in_place_known = true;
        }
        return in_place;
      };
      const bool probe = [&] {
        if (scrolled) {
          // A scrolled match settles the cell unless a fixed cell is at row g or g+o, or, in the
          // margin, the cell also matches in place. Two flat cells outside every box settle it
          // anyway.
          const bool static_here =
              at(mask, g, c) || at(mask, g + o, c) || (margin && !N.is_flat(g, c) && in_place_equal());
          // Settled: a set hole bit is cleared and the whole cell span is queued for rewriting.
          if (!static_here || (!is_covered && N.is_flat(g, c) && P.is_flat(g + o, c))) {
            if (hole & bit) {
              hole &= ~bit;
              repairs.push_back({g, strip_row, x0, x1});
            }
            return false;
          }
          return true;
        }
        // Not scrolled: the cell at g is rewritten whole when it changed in place while the
        // previous frame's row g+o is unchanged in the new frame. In the margin, that row's cell
        // must also not be flat.
        if (!in_place_equal() && !is_covered && cell_equal(P, g + o, N, g + o, c) &&
            (!margin || !P.is_flat(g + o, c))) {
          hole &= ~bit;
          repairs.push_back({g, strip_row, x0, x1});
          return false;
        }
        return true;
      }();
      if (probe) {
        // An undecided cell keeps its hole bit. Inside a region's box, nothing more is tried this
        // frame.
        hole |= bit;
        if (is_covered) continue;
        // A pixel counts as revealed when it differs from both its scrolled copy and the pixel in
        // place, while the previous frame's pixel at g+o still stands there in the new frame.
        auto revealed = [&](std::uint32_t x) {
          if (margin && P.is_flat(g + o, c)) return false;
          const std::uint8_t* p = pix(next_pixels, g, x);
          const std::uint8_t* q = pix(prev_pixels, g + o, x);
          const std::uint8_t* r = pix(prev_pixels, g, x);
          const std::uint8_t* t = pix(next_pixels, g + o, x);
          return !pixel_close(p, q) && !pixel_close(p, r) && pixel_close(q, t);
        };
        bool any = false, whole = true;
        std::vector<std::uint8_t> shown(x1 - x0, 0);
        for (std::uint32_t x = x0; x < x1; ++x) {
          shown[x - x0] = revealed(x) ? 1 : 0;
          any = any || shown[x - x0];
          if (!shown[x - x0] && !pixel_close(pix(next_pixels, g, x), pix(prev_pixels, g + o, x))) whole = false;
        }
        // If every pixel is either revealed or already equal to its scrolled copy, the whole cell
        // is rewritten and the hole is closed. Otherwise only the revealed runs are written and
        // the bit stays set.
        if (any && whole) {
          hole &= ~bit;
          repairs.push_back({g, strip_row, x0, x1});
        } else {
          for (std::uint32_t x = x0; x < x1;) {
            if (!shown[x - x0]) {
              ++x;
              continue;
            }
            std::uint32_t end = x;
            while (end < x1 && shown[end - x0]) ++end;
            repairs.push_back({g, strip_row, x, end});
            x = end;
          }
        }
      }
    }
  }
  if (repairs.empty()) return {};
  // Flushed before the positioned writes, so the rows the writer still holds are in the file
  // before they are patched.
  if (auto flushed = state.writer.flush(); !flushed) return flushed;
  std::vector<Repair> joined;
  for (const auto& r : repairs) {
    // Neighbouring spans of the same row are joined: cells 0 and 1 of width 16 give x 0–16 and
    // 16–32, written as one span 0–32.
    if (!joined.empty() && joined.back().frame_row == r.frame_row && joined.back().strip_row == r.strip_row &&
        joined.back().x_end == r.x_start) {
      joined.back().x_end = r.x_end;
    } else {
      joined.push_back(r);
    }
  }
  for (const auto& r : joined) {
    std::string_view bytes(reinterpret_cast<const char*>(pix(next_pixels, r.frame_row, r.x_start)),
                           static_cast<std::size_t>(r.x_end - r.x_start) * 4);
    // With W=800 a row is 3200 bytes, so strip row 500 from x 16 starts at byte 500*3200+64 =
    // 1600064.
    const std::uint64_t offset = static_cast<std::uint64_t>(r.strip_row) * row_bytes + std::uint64_t{r.x_start} * 4;
    if (auto written = state.writer.write_at(offset, bytes); !written) return written;
    // The preview gets the same bytes, so it shows the repaired pixels too.
    if (state.preview_sink) state.preview_sink(PreviewPatch{r.strip_row, r.x_start, bytes});
  }
  return {};
}

}  // namespace kestrovia::scroll
