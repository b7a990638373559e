#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_error.h"
#include "scroll/strip_writer.h"

// Frame matching and stitching of a scrolling capture. Each frame is reduced to a grid of one-row cells
// (at most 24 a row) with a colour signature each; offsets are proposed by a vote on three sample
// columns, scored row by row over the whole width and accepted only by fixed thresholds, with the wheel
// hint narrowing or rescuing the choice. Elements that stay put while the content scrolls are learnt
// cell by cell, kept out of the search, painted over in the appended rows and repaired once the content
// under them shows (fixed_elements.h).
namespace kestrovia::scroll {

inline constexpr std::uint32_t kMaxColumns = 24;

struct FrameSummary {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t cell_width = 1;
  std::uint32_t columns = 0;
  std::uint32_t counted = 0;         // the columns left of the right margin, which take part in row comparisons
  std::vector<std::uint8_t> mean;    // 3 a cell: red, green, blue means, halved (0..127)
  std::vector<std::uint8_t> range;   // 6 a cell: minimum red, green, blue, then maximum red, green, blue
  std::vector<std::uint8_t> flat;    // 1 a cell: every pixel equals the first (and there are at least two)
  std::vector<std::uint8_t> detail;  // 1 a row: non-flat cells among the counted columns

  std::size_t cell(std::uint32_t row, std::uint32_t column) const {
    return static_cast<std::size_t>(row) * columns + column;
  }
  bool is_flat(std::uint32_t row, std::uint32_t column) const { return flat[cell(row, column)] != 0; }
  bool detailed(std::uint32_t row) const;
};

// Geometry of the cell grid for a frame width.
struct CellGrid {
  std::uint32_t cell_width = 1;
  std::uint32_t columns = 0;
  std::uint32_t counted = 0;
};
CellGrid cell_grid(std::uint32_t width);

// `pixels` holds at least width x height x 4 bytes, RGBA rows without padding.
FrameSummary summarize_frame(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height);

// Means within 1 and ranges within 6. Inline: the fixed-element pass calls it for every cell of every frame.
inline bool cell_equal(const FrameSummary& a, std::uint32_t row_a, const FrameSummary& b, std::uint32_t row_b,
                       std::uint32_t column) {
  const std::uint8_t* x = &a.mean[a.cell(row_a, column) * 3];
  const std::uint8_t* y = &b.mean[b.cell(row_b, column) * 3];
  for (int k = 0; k < 3; ++k) {
    if (x[k] - y[k] > 1 || y[k] - x[k] > 1) return false;
  }
  x = &a.range[a.cell(row_a, column) * 6];
  y = &b.range[b.cell(row_b, column) * 6];
  for (int k = 0; k < 6; ++k) {
    if (x[k] - y[k] > 6 || y[k] - x[k] > 6) return false;
  }
  return true;
}
// `ignore` is indexed by the cells of `a`; empty ignores nothing.
bool row_equal(const FrameSummary& a, std::uint32_t row_a, const FrameSummary& b, std::uint32_t row_b,
               const std::vector<std::uint8_t>& ignore);

struct OffsetCandidate {
  std::uint64_t offset = 0;
  std::uint64_t matches = 0;
  std::uint64_t compared = 0;
  bool operator==(const OffsetCandidate&) const = default;
};

struct FrameMatch {
  std::uint32_t offset = 0;
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
  bool operator==(const FrameMatch&) const = default;
};

struct OffsetSearch {
  std::vector<OffsetCandidate> candidates;  // ascending offsets
  std::vector<std::uint8_t> changed;        // per row of the new frame: detailed and changed in place
  std::vector<std::uint8_t> ignore;         // per cell of the new frame: unchanged in place, or static
};

// `static_mask` is the mask of fixed_elements.h; rows `band_start` to `band_end` - 1 scroll.
OffsetSearch find_offset_candidates(const FrameSummary& previous, const FrameSummary& next,
                                    const std::vector<std::uint8_t>& static_mask, std::uint32_t band_start,
                                    std::uint32_t band_end, std::optional<std::uint32_t> hint);
std::optional<FrameMatch> choose_offset(const OffsetSearch& search, const FrameSummary& previous,
                                        const FrameSummary& next, std::uint32_t band_start, std::uint32_t band_end,
                                        std::optional<std::uint32_t> hint);
bool frame_unchanged(const FrameSummary& previous, const FrameSummary& next, std::uint32_t band_start,
                     std::uint32_t band_end);

// What the stitcher tells the preview.
struct PreviewRows {
  std::uint32_t rows = 0;
  std::uint32_t width = 0;
  std::string_view bytes;
};
struct PreviewPatch {
  std::uint32_t strip_row = 0;
  std::uint32_t x = 0;
  std::string_view bytes;
};
using PreviewFeed = std::variant<PreviewRows, PreviewPatch>;
using PreviewSink = std::function<void(const PreviewFeed&)>;

struct KeptFrame {
  std::vector<std::uint8_t> pixels;
  FrameSummary summary;
};

struct Band {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const Band&) const = default;
};

// The stitcher's state, owned by the capture's worker and then by the finishing task. Destroying it
// deletes the strip file.
class StitchState {
 public:
  StitchState(std::filesystem::path strip_path, StripWriter writer, std::uint32_t limit, PreviewSink sink);
  ~StitchState();
  StitchState(const StitchState&) = delete;
  StitchState& operator=(const StitchState&) = delete;

  std::filesystem::path strip_path;
  StripWriter writer;
  std::vector<std::uint8_t> static_run;
  std::vector<std::uint8_t> near_static;
  std::vector<std::uint8_t> last_row;
  std::vector<std::uint32_t> holes;
  std::optional<KeptFrame> previous;
  // Before anything is stitched: the last frame that did not line up with the first, to tell a first
  // frame that was passing from a screen scrolled too far.
  std::optional<FrameSummary> unmatched;
  std::string note;
  PreviewSink preview_sink;
  std::optional<Band> band;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t committed = 0;
  std::uint32_t limit = 1;
  bool full = false;
  // Notes cost formatting on every frame: only written when debug logging of the stitcher is wanted.
  bool keep_notes = false;

  // Rows of the previous frame below the band (all of them before a band is set): what a stop now would
  // add as the footer.
  std::uint32_t pending_rows() const;
};

struct FrameOutcome {
  enum class Kind { Started, Added, Unchanged, Lost, Full };
  Kind kind = Kind::Started;
  std::uint32_t rows = 0;  // Added

  bool operator==(const FrameOutcome&) const = default;
  static FrameOutcome added(std::uint32_t n) { return {Kind::Added, n}; }
  static FrameOutcome of(Kind k) { return {k, 0}; }
};
// "Started", "Added(12)", "Unchanged", ...
std::string outcome_text(const FrameOutcome& outcome);

// `pixels` is moved into the state when the frame is kept.
core::Result<FrameOutcome> stitch_frame(StitchState& state, std::vector<std::uint8_t>&& pixels, FrameSummary&& summary,
                                        std::optional<std::uint32_t> hint);

core::VoidResult append_rows(StitchState& state, std::string_view bytes, std::uint32_t rows);

// A frame the stitcher can take: its pixels fill its size, and it has the size of the capture's first.
core::VoidResult check_frame(const StitchState& state, std::uint32_t width, std::uint32_t height, std::size_t bytes);

// At the end: the previous frame's rows below the band (the whole frame when no band was ever set) go
// into the strip, which is then flushed.
core::VoidResult append_footer(StitchState& state);

// "None" or "Some(h)".
std::string hint_text(std::optional<std::uint32_t> hint);

}  // namespace kestrovia::scroll
